// A repository made with svnadmin in a temporary directory, a configuration naming one working
// copy of it, and the means to run the program's checkout and sync against them.
#pragma once

#include <string>
#include <vector>

#include "support/cli_runner.h"

namespace vantle::testing {

class SvnFixture {
 public:
  // `url` empty: file:// to the fixture's repository.
  explicit SvnFixture(const std::string& extraRealm = {}, const std::string& url = {});

  const std::string& root() const { return dir_.path(); }
  std::string repoURL() const { return "file://" + dir_.path() + "/repo"; }
  std::string wc() const { return dir_.path() + "/wc"; }
  std::string logDir() const { return dir_.path() + "/log"; }
  std::string config() const { return dir_.path() + "/client.conf"; }
  std::string wcPath(const std::string& rel) const { return wc() + "/" + rel; }

  CliRun checkout(const std::vector<std::string>& env = {}) const;
  CliRun sync(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {}) const;

  // svn on the repository itself, to check what the program did.
  std::string svn(const std::vector<std::string>& args) const { return mustRun("svn", args); }
  std::string headRevision() const;

  // Replaces the first `from` in the configuration with `to`.
  void configure(const std::string& from, const std::string& to) const;
  // An executable shell script in the fixture's directory.
  std::string script(const std::string& name, const std::string& body) const;
  // Puts a script in front of svn that appends every run's subcommand to subcommandRecord().
  void recordSvnSubcommands() const;
  std::string subcommandRecord() const { return dir_.path() + "/svn-subcommands"; }
  // How many runs of the svn subcommand the record holds.
  long svnRuns(const std::string& subcommand) const;

 private:
  TempDir dir_;
};

}  // namespace vantle::testing
