// A real Subversion repository in a temporary directory, reached by file://, for tests that check
// what a command did to a repository with svn itself.
#pragma once

#include <string>
#include <vector>

#include "support/cli_runner.h"

namespace vantle::testing {

class SvnRepo {
 public:
  SvnRepo();  // an empty repository at revision 0

  const std::string& url() const { return url_; }
  // A path inside the scratch directory that holds the repository.
  std::string path(const std::string& rel) const { return dir_ / rel; }

  // Runs the real svn with these arguments in `workingDir` (empty: the current directory) and
  // returns its standard output; throws with svn's standard error when it fails.
  std::string svn(const std::vector<std::string>& args, const std::string& workingDir = "") const;

 private:
  TempDir dir_;
  std::string url_;
};

}  // namespace vantle::testing
