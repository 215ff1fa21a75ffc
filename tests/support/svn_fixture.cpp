/*
 * Sets up a scratch Subversion repository and a configuration file that points one working copy at
 * it, then runs the program's commands with that file. The configuration on disk is the shared
 * state: configure rewrites it, so a change affects the runs that follow. Counting svn runs needs
 * recordSvnSubcommands first, because it swaps the configured svn for a script that logs before
 * handing over.
 */
#include "support/svn_fixture.h"

#include <sys/stat.h>

#include <filesystem>

namespace vantle::testing {

SvnFixture::SvnFixture(const std::string& extraRealm, const std::string& url) {
  mustRun("svnadmin", {"create", dir_ / "repo"});
  std::filesystem::create_directories(logDir());
  writeFile(config(), "[tools]\nsvn = /usr/bin/svn\nsvnmucc = /usr/bin/svnmucc\nssh = /usr/bin/ssh\n"
                      "log_dir = " + logDir() + "\n" +
                      "[realm]\nidentity = " + (dir_ / "id_ed25519") + "\nknown_hosts = " +
                      (dir_ / "known_hosts") + "\n" + extraRealm + "\n[wc \"wc-01\"]\nurl = " +
                      (url.empty() ? repoURL() : url) + "\npath = " + wc() + "\n");
}

CliRun SvnFixture::checkout(const std::vector<std::string>& env) const {
  return runCli({"checkout", "-config", config(), "-wc", "wc-01"}, env);
}

CliRun SvnFixture::sync(const std::vector<std::string>& extra, const std::vector<std::string>& env) const {
  std::vector<std::string> args = {"sync", "-config", config(), "-wc", "wc-01"};
  args.insert(args.end(), extra.begin(), extra.end());
  return runCli(args, env);
}

std::string SvnFixture::headRevision() const {
  std::string out = svn({"info", "--show-item", "revision", repoURL()});
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void SvnFixture::configure(const std::string& from, const std::string& to) const {
  std::string text = readFile(config());
  // If `from` is absent, find gives npos and replace throws std::out_of_range, so a mistyped
  // setting stops the test instead of leaving the file unchanged.
  text.replace(text.find(from), from.size(), to);
  writeFile(config(), text);
}

std::string SvnFixture::script(const std::string& name, const std::string& body) const {
  std::string path = root() + "/" + name;
  writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

void SvnFixture::recordSvnSubcommands() const {
  // The subcommand is the script's third argument, after --non-interactive and --no-auth-cache.
  configure("svn = /usr/bin/svn",
            "svn = " + script("svn", "echo \"$3\" >> " + subcommandRecord() +
                                         "\nexec /usr/bin/svn \"$@\"\n"));
}

long SvnFixture::svnRuns(const std::string& subcommand) const {
  std::string r = std::filesystem::exists(subcommandRecord())
                      ? "\n" + readFile(subcommandRecord())
                      : "";
  long n = 0;
  const std::string line = "\n" + subcommand + "\n";
  // Advancing by one lets the newline that ends one match begin the next: "\nupdate\nupdate\n"
  // matches at 0 and at 7, which counts two.
  for (auto at = r.find(line); at != std::string::npos; at = r.find(line, at + 1)) ++n;
  return n;
}

}  // namespace vantle::testing
