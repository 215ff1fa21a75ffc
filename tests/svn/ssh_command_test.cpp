/*
 * Pins down the ssh command line built from an identity, a known-hosts file, a port and a host,
 * and the way it reaches svn through SVN_SSH in a child environment. Commands are compared as
 * whole strings, so the order of the options counts as much as their presence. The last test
 * covers both halves together: the result is either an environment holding the command or an
 * error.
 */
#include "svn/ssh_command.h"

#include <gtest/gtest.h>

namespace vantle::svn {
namespace {

// Contains /id/key and /etc/kh, so a case that expects a command has to pass exactly these two
// paths.
const std::string kFixedWords =
    "ssh -F /dev/null -T -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none -o "
    "PasswordAuthentication=no -o KbdInteractiveAuthentication=no -o StrictHostKeyChecking=yes -o "
    "UserKnownHostsFile=/etc/kh -o HostKeyAlgorithms=ssh-ed25519 -i /id/key -o "
    "ServerAliveInterval=15 -o ServerAliveCountMax=3";

// Port 0 leaves out -p, and the alias is the bare host for ports 0 and 22 but [host]:port
// otherwise, so h with 222 gives [h]:222. A port written in the host gives way to the port
// argument: " h.example:2200 " with 2222 ends up on 2222. A blank host is no refusal; it just adds
// no host options.
TEST(BuildSSHCommand, PinsIdentityKnownHostsPortAndHost) {
  struct Case {
    std::string identity, knownHosts;
    int port;
    std::string host, wantTail;  // after the fixed words; "refused" for an empty result
  };
  const Case cases[] = {
      {"/id/key", "/etc/kh", 22, "192.0.2.10",
       " -p 22 -o HostName=192.0.2.10 -o HostKeyAlias=192.0.2.10"},
      {"/id/key", "/etc/kh", 222, "h", " -p 222 -o HostName=h -o HostKeyAlias=[h]:222"},
      {"/id/key", "/etc/kh", 0, "h", " -o HostName=h -o HostKeyAlias=h"},
      {"/id/key", "/etc/kh", 0, "", ""},
      {"/id/key", "/etc/kh", 0, " \t", ""},
      {"/id/key", "/etc/kh", 2222, " h.example:2200 ",
       " -p 2222 -o HostName=h.example -o HostKeyAlias=[h.example]:2222"},
      {"/id/key", "/etc/kh", 22, "[2001:db8::1]:22",
       " -p 22 -o HostName=2001:db8::1 -o HostKeyAlias=2001:db8::1"},
      {"/id/key", "/etc/kh", 22, "[2001:db8::1]",
       " -p 22 -o HostName=2001:db8::1 -o HostKeyAlias=2001:db8::1"},
      {"/id/key", "/etc/kh", 2200, "2001:db8::1",
       " -p 2200 -o HostName=2001:db8::1 -o HostKeyAlias=[2001:db8::1]:2200"},
      {"/id/key", "/etc/kh", 65535, "h", " -p 65535 -o HostName=h -o HostKeyAlias=[h]:65535"},
      {"", "/etc/kh", 22, "h", "refused"},
      {"/id/key", "", 22, "h", "refused"},
      {"id/key", "/etc/kh", 22, "h", "refused"},
      {"/id/my key", "/etc/kh", 22, "h", "refused"},
      {"/id/key", "/etc/k\th", 22, "h", "refused"},
      {"/id/key", "/etc/kh\n", 22, "h", "refused"},
      {"/id/key", "/etc/kh", -1, "h", "refused"},
      {"/id/key", "/etc/kh", 65536, "h", "refused"},
      {"/id/key", "/etc/kh", 22, "[]", "refused"},
      {"/id/key", "/etc/kh", 22, "two words", "refused"},
      {"/id/key", "/etc/kh", 22, std::string("h\0x", 3), "refused"},
  };
  for (const auto& c : cases) {
    std::string got = buildSSHCommand(c.identity, c.knownHosts, c.port, c.host);
    // An empty wantTail stands for the fixed words alone, so a refusal needs its own marker.
    std::string want = c.wantTail == "refused" ? "" : kFixedWords + c.wantTail;
    EXPECT_EQ(got, want) << c.identity << " " << c.knownHosts << " " << c.port << " " << c.host;
  }
}

// Names are compared whole, so LC_ALLX stays while lc_all goes. Kept variables hold their order
// and the forced ones follow them.
TEST(SvnProcessEnvironment, ForcesTheLocaleAndReplacesTheSSHCommandIgnoringCase) {
  const std::vector<std::string> parent = {"PATH=/bin", "lc_all=X", "Svn_Ssh=Y", "LC_ALLX=keep",
                                           "HOME=/h"};
  EXPECT_EQ(svnProcessEnvironment(parent, "ssh -T"),
            (std::vector<std::string>{"PATH=/bin", "LC_ALLX=keep", "HOME=/h", "LC_ALL=C.UTF-8",
                                      "SVN_SSH=ssh -T"}));
  // Without a command the parent's own Svn_Ssh entry survives, while the locale is still forced.
  EXPECT_EQ(svnProcessEnvironment(parent, ""),
            (std::vector<std::string>{"PATH=/bin", "Svn_Ssh=Y", "LC_ALLX=keep", "HOME=/h",
                                      "LC_ALL=C.UTF-8"}));
}

TEST(PinnedSSHEnvironment, RefusesWhatCannotBePinned) {
  // Port 0 and an empty host are accepted, which leaves just the fixed words.
  auto env = PinnedSSHEnvironment({"A=1"}, "/id/key", "/etc/kh", 0, "");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, (std::vector<std::string>{"A=1", "LC_ALL=C.UTF-8", "SVN_SSH=" + kFixedWords}));

  auto refused = PinnedSSHEnvironment({"A=1"}, "relative", "/etc/kh", 22, "h");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "SVN SSH transport requires a valid identity and pinned known_hosts profile");
}

}  // namespace
}  // namespace vantle::svn
