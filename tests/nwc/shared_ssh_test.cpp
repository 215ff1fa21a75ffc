/*
 * Checks when a shared ssh master connection may be used: which host a repository URL yields, and
 * when none is started.
 */
#include "nwc/shared_ssh.h"

#include <gtest/gtest.h>

namespace vantle::nwc {
namespace {

TEST(NwcSharedSSH, TheMasterConnectsOnlyToAPlainHostOfAnSvnSshURL) {
  // An empty target means no master. A leading "-" is refused because ssh would read it as an
  // option. The port and the IPv6 brackets are not part of the target.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"svn+ssh://host.example/repo", "host.example"},
      {"SVN+SSH://user@host/repo", "user@host"},
      {"svn+ssh://user@host:2222/repo", "user@host"},
      {"svn+ssh://[::1]/repo", "::1"},
      {"svn+ssh://host", "host"},
      {"file:///srv/repo", ""},
      {"svn+ssh://-oProxyCommand=touch_x/repo", ""},
      {"svn+ssh://-l@host/repo", ""},
      {"svn+ssh://a%20b@host/repo", ""},
      {"svn+ssh:///repo", ""},
  };
  for (const auto& [url, target] : cases) EXPECT_EQ(sshTargetOf(url), target) << url;
}

TEST(NwcSharedSSH, NoMasterForOtherRootsOrWithoutAnSshCommand) {
  // SVN_SSH is set here, so the first refusal is due to the file URL alone.
  const std::vector<std::string> env = {"LC_ALL=C.UTF-8", "SVN_SSH=ssh -F /dev/null -T"};
  EXPECT_EQ(nwcSharedSSH::start(Context::Background(), "file:///srv/repo", env, "/tmp"), nullptr);
  EXPECT_EQ(nwcSharedSSH::start(Context::Background(), "svn+ssh://host/r", {"LC_ALL=C.UTF-8"},
                                "/tmp"),
            nullptr);
}

}  // namespace
}  // namespace vantle::nwc
