// Runs the built program as a user would and keeps what it printed.
#pragma once

#include <string>
#include <vector>

namespace vantle::testing {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs build/vantle-client with these arguments; `env` entries are added to this process's
// environment ("NAME=value").
CliRun runCli(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::string& input = {});

// A fresh directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
// Runs a tool (svn, svnadmin, ...) found on PATH and returns its standard output; a failure
// throws with the tool's standard error, so a broken fixture stops the test loudly.
std::string mustRun(const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir = {});
std::string readFile(const std::string& path);

}  // namespace vantle::testing
