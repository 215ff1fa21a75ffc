// The client configuration file that drives checkout and sync: tool paths, the realm's ssh
// transport settings, the journal directory, the configured working copies and an allow list.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "svn/runner.h"

namespace vantle::sync {

inline constexpr std::string_view kDefaultLogDir = "/var/log/vantle-client";

struct workingCopySpec {
  std::string ID;
  std::string Path;
  std::string URL;
};

struct Config {
  std::string SVN = "/usr/local/bin/svn";
  std::string SVNMucc = "/usr/local/bin/svnmucc";
  std::string SSH = "/usr/bin/ssh";
  std::string Identity;
  std::string KnownHosts;
  std::string Host;
  long long Port = 22;
  std::string LogDir = std::string(kDefaultLogDir);
  std::map<std::string, workingCopySpec> Copies;
  std::vector<std::string> Only;

  Error validate() const;
  Outcome<workingCopySpec> selectCopy(std::string_view id) const;
  std::string effectiveLogDir() const;
  // The Subversion client settings of this configuration with the per-run time limit.
  svn::Options svnClient(Duration timeout) const;
};

// Non-empty, ASCII letters, digits, '-' and '_' only: safe as a file name and a journal key.
bool safeCopyID(std::string_view id);

Outcome<Config> loadConfig(const std::string& path);
// Parses configuration text as loadConfig does after reading the file.
Outcome<Config> parseConfig(std::string_view text);

}  // namespace vantle::sync
