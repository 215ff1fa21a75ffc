/*
 * Builds and tears down the object that ties the Zarar pieces together. NewManager checks and
 * prepares the root before construction, and the workers then reach the transfers through
 * callbacks into the same object, which is why the destructor joins them first.
 */
#include "zarar/manager.h"

#include "foundation/portable_path.h"
#include "foundation/private_file.h"

namespace vantle::zarar {

// Members initialise in declaration order, so Root and store_ exist before the pieces that take
// them. The three callbacks name upload_ and download_, which are built after workers_, so no run
// may start during construction. The upload gets copies of the window settings because the
// download, built last, moves them away.
Manager::Manager(std::string root, const std::vector<foundation::Profile>& profiles,
                 Dependencies deps)
    : Root(std::move(root)),
      store_(Root, std::move(deps.now), std::move(deps.OnChange)),
      servers_(profiles, std::move(deps.TransportFor)),
      spool_(store_, std::move(deps.SpoolCandidates), std::move(deps.SpoolSourceIdentity)),
      workers_(
          store_, std::move(deps.Admission),
          Workers::Runs{
              .put = [this](const Context& ctx, const std::string& id) { upload_.runPut(ctx, id); },
              .quote = [this](const Context& ctx,
                              const std::string& id) { download_.runQuote(ctx, id); },
              .get = [this](const Context& ctx,
                            const std::string& id) { download_.runGet(ctx, id); },
          }),
      upload_(store_, servers_, spool_, workers_,
              Windows{WindowSize, deps.windows, deps.windowProgress},
              std::move(deps.captureProgress)),
      download_(store_, servers_, workers_,
                Windows{WindowSize, std::move(deps.windows), std::move(deps.windowProgress)}) {}

// Every worker ends before the upload and the download that its run uses are destroyed.
Manager::~Manager() { workers_.joinAll(); }

Outcome<std::unique_ptr<Manager>> NewManager(const std::string& root,
                                             const std::vector<foundation::Profile>& profiles,
                                             Dependencies deps) {
  if (!root.starts_with('/')) return fail(Error::New("Zarar operation root must be absolute"));
  std::string clean = foundation::cleanPath(root);
  if (Error err = foundation::EnsureDir(clean)) return fail(err);
  // The constructor is private and open to this friend function, so std::make_unique could not
  // call it.
  return std::unique_ptr<Manager>(new Manager(std::move(clean), profiles, std::move(deps)));
}

}  // namespace vantle::zarar
