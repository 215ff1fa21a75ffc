/*
 * Drives checkout and sync through svn+ssh URLs in place of the fixture's own repository URL. The
 * server fixture comes first, its realm lines go into SvnFixture, and the configured url is then
 * rewritten to point at the server. Checks on the repository still use fx.repoURL(), so they see
 * what arrived without passing through the configured URL.
 */
#include <gtest/gtest.h>

#include "support/sshd_fixture.h"
#include "support/svn_fixture.h"

namespace vantle::testing {
namespace {

// The repository lives in a directory that the svn+ssh URL names by its absolute path.
struct SshSetup {
  // Declared before fx because the constructor reads its realm lines; members are destroyed in
  // reverse order, so the copy's fixture goes before the server.
  SshdFixture sshd;
  std::unique_ptr<SvnFixture> fx;
  explicit SshSetup(const std::string& realmOverride = {}) {
    fx = std::make_unique<SvnFixture>(sshd.realmLines() + realmOverride, "");
    writeFile(fx->config(), replaceURL(readFile(fx->config()), fx->repoURL(), sshd.url(fx->root() + "/repo")));
  }
  static std::string replaceURL(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find("url = " + from);
    // The 6 skips "url = ", so the key stays and only the URL behind it is replaced.
    return text.replace(at + 6, from.size(), to);
  }
};

TEST(SyncOverSsh, CheckoutAndSyncThroughAPinnedServer) {
  SshSetup s;
  CliRun co = s.fx->checkout();
  ASSERT_EQ(co.status, 0) << co.err;
  writeFile(s.fx->wcPath("a/b.txt"), "over ssh\n");
  CliRun r = s.fx->sync({"-message", "ssh commit"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Two items: a/b.txt and the directory a, which had to be added as its parent.
  EXPECT_TRUE(r.out.ends_with("committed 2\n")) << r.out;
  EXPECT_EQ(s.fx->svn({"cat", s.fx->repoURL() + "/a/b.txt"}), "over ssh\n");
  EXPECT_NE(s.fx->svn({"log", "-v", s.fx->repoURL()}).find("   A /a/b.txt"), std::string::npos);
}

TEST(SyncOverSsh, AnotherPinnedKeyIsRefusedBySsh) {
  SshdFixture sshd;
  SvnFixture fx(sshd.realmLines() + "known_hosts = " + sshd.wrongKnownHosts() + "\n", "");
  writeFile(fx.config(), SshSetup::replaceURL(readFile(fx.config()), fx.repoURL(), sshd.url(fx.root() + "/repo")));
  CliRun r = fx.checkout();
  EXPECT_EQ(r.status, 1);
  // svn's innermost code is the dropped connection; ssh's own words reach the user too.
  EXPECT_TRUE(r.err.starts_with("checkout: [NET-4008] net.connection_dropped: command 'checkout' failed: "
                                "exit status 1\n"))
      << r.err;
  EXPECT_NE(r.err.find("Host key verification failed"), std::string::npos) << r.err;
}

TEST(SyncOverSsh, UnusableIdentityRefusesBeforeSvnStarts) {
  SshdFixture sshd;
  SvnFixture fx(sshd.realmLines() + "identity = /keys with blanks/id_ed25519\n", "");
  writeFile(fx.config(), SshSetup::replaceURL(readFile(fx.config()), fx.repoURL(), sshd.url(fx.root() + "/repo")));
  CliRun r = fx.checkout({"VANTLE_LOG=trace"});
  EXPECT_EQ(r.status, 1);
  // The whole of standard error is compared while tracing is on, so the trace of an svn run would
  // break the match.
  EXPECT_EQ(r.err, "checkout: svn+ssh transport requires an installation identity and pinned known_hosts\n");
}

}  // namespace
}  // namespace vantle::testing
