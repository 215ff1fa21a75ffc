// The working-copy operations the initial import needs, as a seam: the svn-backed client in
// production, a fake in tests where real Subversion cannot produce the fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "svn/client.h"
#include "svn/runner.h"

namespace vantle::provisioning {

class InitialSVN {
 public:
  virtual ~InitialSVN() = default;
  virtual svn::Output Add(const Context& ctx, const std::string& root,
                          const std::vector<std::string>& paths) = 0;
  virtual svn::Output Checkout(const Context& ctx, const std::string& url,
                               const std::string& path) = 0;
  virtual svn::Output Commit(const Context& ctx, const std::string& root,
                             const std::vector<std::string>& paths, const std::string& message) = 0;
  virtual Outcome<std::int64_t> Revision(const Context& ctx, const std::string& target) = 0;
  virtual Outcome<std::vector<svn::StatusEntry>> Status(const Context& ctx, const std::string& root,
                                                       const std::vector<std::string>& paths) = 0;
};

// Offered besides InitialSVN by implementations that can revert; the import needs it only to
// bring back paths that went missing from an interrupted import's working copy.
class InitialSVNReverter {
 public:
  virtual ~InitialSVNReverter() = default;
  virtual svn::Output Revert(const Context& ctx, const std::string& root,
                             const std::vector<std::string>& paths) = 0;
};

// The svn program's client seen through both seams.
class ExecInitialSVN final : public InitialSVN, public InitialSVNReverter {
 public:
  explicit ExecInitialSVN(svn::execClient& client) : client_(client) {}

  svn::Output Add(const Context& ctx, const std::string& root,
                  const std::vector<std::string>& paths) override {
    return client_.Add(ctx, root, paths);
  }
  svn::Output Checkout(const Context& ctx, const std::string& url,
                       const std::string& path) override {
    return client_.Checkout(ctx, url, path);
  }
  svn::Output Commit(const Context& ctx, const std::string& root,
                     const std::vector<std::string>& paths, const std::string& message) override {
    return client_.Commit(ctx, root, paths, message);
  }
  Outcome<std::int64_t> Revision(const Context& ctx, const std::string& target) override {
    return client_.Revision(ctx, target);
  }
  Outcome<std::vector<svn::StatusEntry>> Status(const Context& ctx, const std::string& root,
                                               const std::vector<std::string>& paths) override {
    return client_.Status(ctx, root, paths);
  }
  svn::Output Revert(const Context& ctx, const std::string& root,
                     const std::vector<std::string>& paths) override {
    return client_.Revert(ctx, root, paths);
  }

 private:
  svn::execClient& client_;
};

}  // namespace vantle::provisioning
