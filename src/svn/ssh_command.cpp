/*
 * Builds the ssh command line that svn uses for svn+ssh URLs and the environment that carries it.
 * buildSSHCommand returns an empty string for unusable input; svnProcessEnvironment then leaves
 * SVN_SSH as inherited, whereas PinnedSSHEnvironment turns the empty string into an error.
 */
#include "svn/ssh_command.h"

#include <optional>
#include <string_view>

#include "base/host_port.h"
#include "base/text.h"

namespace vantle::svn {
namespace {

bool hasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// The words of the command are joined by blanks without quoting, so white space in a path would
// split it in two. An absolute path stays valid whatever directory svn runs in.
bool usableFile(const std::string& path) {
  return !path.empty() && path[0] == '/' && !hasAny(path, std::string_view(" \t\r\n"));
}

bool sameNameIgnoringCase(std::string_view entry, std::string_view name) {
  std::string_view entryName = entry.substr(0, entry.find('='));
  if (entryName.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(entryName[i]) != lower(name[i])) return false;
  }
  return true;
}

}  // namespace

std::string buildSSHCommand(const std::string& identityFile, const std::string& knownHostsFile,
                            int port, const std::string& host) {
  if (!usableFile(identityFile) || !usableFile(knownHostsFile)) return "";
  if (port < 0 || port > 65535) return "";
  std::string hostName(trimSpace(host));
  if (!hostName.empty()) {
    // A port inside the host text is dropped; the `port` argument alone decides. Brackets go too,
    // so "[::1]" becomes "::1".
    if (auto h = hostOfHostPort(hostName)) hostName = std::string(*h);
    hostName = std::string(trimChars(hostName, "[]"));
    // The explicit length 5 keeps the NUL in the set; without it the literal would end there.
    if (hostName.empty() || hasAny(hostName, std::string_view(" \t\r\n\0", 5))) return "";
  }

  // "-F /dev/null" keeps ssh configuration files from changing these options, and batch mode makes
  // ssh fail instead of asking. With a probe every 15 seconds and 3 allowed to go unanswered, a
  // dead connection ends after about 45 seconds.
  std::vector<std::string> words = {
      "ssh",       "-F",
      "/dev/null", "-T",
      "-o",        "BatchMode=yes",
      "-o",        "IdentitiesOnly=yes",
      "-o",        "IdentityAgent=none",
      "-o",        "PasswordAuthentication=no",
      "-o",        "KbdInteractiveAuthentication=no",
      "-o",        "StrictHostKeyChecking=yes",
      "-o",        "UserKnownHostsFile=" + knownHostsFile,
      "-o",        "HostKeyAlgorithms=ssh-ed25519",
      "-i",        identityFile,
      "-o",        "ServerAliveInterval=15",
      "-o",        "ServerAliveCountMax=3",
  };
  if (port > 0) {
    words.push_back("-p");
    words.push_back(std::to_string(port));
  }
  if (!hostName.empty()) {
    // The alias must have the form that known_hosts uses: host "example" with port 2222 is looked
    // up as "[example]:2222", with port 22 or 0 as "example".
    std::string alias =
        (port > 0 && port != 22) ? fmt::format("[{}]:{}", hostName, port) : hostName;
    words.push_back("-o");
    words.push_back("HostName=" + hostName);
    words.push_back("-o");
    words.push_back("HostKeyAlias=" + alias);
  }
  return fmt::format("{}", fmt::join(words, " "));
}

std::vector<std::string> svnProcessEnvironment(const std::vector<std::string>& env,
                                               const std::string& sshCommand) {
  std::vector<std::string> out;
  out.reserve(env.size() + 2);
  for (const auto& entry : env) {
    // Inherited entries are removed, not just followed by new ones, because with duplicates it is
    // unclear which one a program reads.
    if (sameNameIgnoringCase(entry, "LC_ALL")) continue;
    if (!sshCommand.empty() && sameNameIgnoringCase(entry, "SVN_SSH")) continue;
    out.push_back(entry);
  }
  // LC_ALL overrides the other locale variables, which keeps svn's messages in the wording that
  // reportedRevision matches.
  out.push_back("LC_ALL=C.UTF-8");
  if (!sshCommand.empty()) out.push_back("SVN_SSH=" + sshCommand);
  return out;
}

Outcome<std::vector<std::string>> PinnedSSHEnvironment(const std::vector<std::string>& parentEnv,
                                                       const std::string& identityFile,
                                                       const std::string& knownHostsFile, int port,
                                                       const std::string& host) {
  std::string command = buildSSHCommand(identityFile, knownHostsFile, port, host);
  if (command.empty()) {
    return fail(
        Error::New("SVN SSH transport requires a valid identity and pinned known_hosts profile"));
  }
  return svnProcessEnvironment(parentEnv, command);
}

}  // namespace vantle::svn
