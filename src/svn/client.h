// The Subversion operations that commands and provisioning program against. The real client runs
// the svn program (runner.h); tests may substitute their own.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace vantle::svn
