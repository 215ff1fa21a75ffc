// The Subversion operations that commands and provisioning program against. The real client runs
// the svn program (runner.h); tests may substitute their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantle::svn {

// One row of svn's status report.
struct StatusEntry {
  std::string Path;   // relative to the working-copy root when it can be made so; the root is "."
  std::string Item;   // svn's item status word: "normal", "modified", "unversioned", ...
  std::string Props;  // svn's property status word: "none", "normal", "modified", "conflicted"
  bool Conflicted = false;  // tree conflict, or a conflicted item or property

  friend bool operator==(const StatusEntry&, const StatusEntry&) = default;
};

// What svn printed, and the run's error. The text is kept on failure too, so that callers can
// show what svn said.
struct Output {
  std::string text;
  Error error;
};

class Client {
 public:
  virtual ~Client() = default;

  // A new copy into `localPath` (created when missing), or cleanup and update of the copy that
  // is already there; the URL of an existing copy is not compared.
  virtual Output Checkout(const Context& ctx, const std::string& url,
                          const std::string& localPath) = 0;
  virtual Output Cleanup(const Context& ctx, const std::string& localPath) = 0;
  virtual Output Update(const Context& ctx, const std::string& localPath) = 0;
  // The given paths at depth empty, or the whole copy (the root included) when none are given.
  virtual Outcome<std::vector<StatusEntry>> Status(const Context& ctx, const std::string& root,
                                                  const std::vector<std::string>& paths) = 0;
  virtual Output Add(const Context& ctx, const std::string& root,
                     const std::vector<std::string>& paths) = 0;
  virtual Output Delete(const Context& ctx, const std::string& root,
                        const std::vector<std::string>& paths) = 0;
  // Refuses an empty path list before svn runs.
  virtual Output Commit(const Context& ctx, const std::string& root,
                        const std::vector<std::string>& paths, const std::string& message) = 0;
  virtual Outcome<std::int64_t> Revision(const Context& ctx, const std::string& target) = 0;
  virtual Output GetInfo(const Context& ctx, const std::string& target) = 0;
};

// What finishing an interrupted run needs beyond the everyday operations: looking at the
// repository's head, and taking a change that already reached it back into the copy.
class RecoveryClient {
 public:
  virtual ~RecoveryClient() = default;

  // The repository URL of a working-copy path.
  virtual Outcome<std::string> URL(const Context& ctx, const std::string& target) = 0;
  // "file", "dir", or "none" when the URL names nothing at the head.
  virtual Outcome<std::string> HeadKind(const Context& ctx, const std::string& url) = 0;
  // The content of a file at the head, handed over as it arrives.
  virtual Error HeadContent(const Context& ctx, const std::string& url,
                            const std::function<void(std::string_view)>& sink) = 0;
  // The properties of a working-copy path or, for a URL, of the head, as svn lists them with
  // their values after a first line naming the target.
  virtual Output PropList(const Context& ctx, const std::string& root,
                          const std::string& target) = 0;
  // Undoes the scheduled changes at and below the paths; the files of undone adds stay, as
  // unversioned files.
  virtual Output RevertTree(const Context& ctx, const std::string& root,
                            const std::vector<std::string>& paths) = 0;
  // Brings only these paths to the head, taking unversioned files in the way as the incoming
  // items (a differing content then shows as a local modification).
  virtual Output UpdateOver(const Context& ctx, const std::string& root,
                            const std::vector<std::string>& paths) = 0;
};

}  // namespace vantle::svn
