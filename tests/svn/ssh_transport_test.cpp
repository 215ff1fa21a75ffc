/*
 * Drives the svn client over ssh against a server fixture, with the identity, known-hosts file,
 * port and host passed through Options. One test checks out, adds and commits, then reads the
 * result back from the repository. The other changes one pinned file at a time and looks at the
 * error that comes back.
 */
#include <gtest/gtest.h>

#include "foundation/fault.h"
#include "support/background.h"
#include "support/ok.h"
#include "support/sshd_fixture.h"
#include "support/svn_repo.h"
#include "svn/runner.h"

namespace vantle::svn {
namespace {

using testing::bg;

class SSHTransportTest : public ::testing::Test {
 protected:
  // Port and host come from the running fixture, so a test varies just the two files.
  Options pinned(const std::string& identity, const std::string& knownHosts) const {
    Options o;
    o.SSHIdentityFile = identity;
    o.SSHKnownHosts = knownHosts;
    o.SSHPort = sshd.port();
    o.SSHHostName = sshd.host();
    return o;
  }

  // Declaration order matters: url and wc are initialised from repo and sshd, which must already
  // be constructed.
  testing::SvnRepo repo;
  testing::SshdFixture sshd;
  std::string url = sshd.url(repo.path("repo"));
  std::string wc = repo.path("wc");
};

TEST_F(SSHTransportTest, ChecksOutAndCommitsThroughThePinnedCommand) {
  auto client = New(pinned(sshd.identity(), sshd.knownHosts()));
  // The URL's user part carries an "@" that svn must not take for a peg revision.
  Output co = client->Checkout(bg, url, wc);
  ASSERT_FALSE(co.error) << co.error.message() << "\n" << sshd.log();
  testing::writeFile(wc + "/hello.txt", "hello\n");
  ASSERT_OK(client->Add(bg, wc, {"hello.txt"}).error);
  Output ci = client->Commit(bg, wc, {"hello.txt"}, "over ssh");
  ASSERT_FALSE(ci.error) << ci.error.message();
  // A failed lookup becomes -1, which shows up as a plain mismatch with revision 1.
  EXPECT_EQ(client->Revision(bg, url).value_or(-1), 1);
  // These reads go through the repository fixture, not the client under test, so a commit that was
  // merely reported would be noticed.
  EXPECT_EQ(repo.svn({"cat", repo.url() + "/hello.txt"}), "hello\n");
  EXPECT_EQ(repo.svn({"propget", "--revprop", "-r", "1", "svn:author", repo.url()}),
            sshd.user() + "\n");
}

TEST_F(SSHTransportTest, RefusesAnotherHostKeyAndMapsARefusedIdentity) {
  Output wrongPin = New(pinned(sshd.identity(), sshd.wrongKnownHosts()))->Checkout(bg, url, wc);
  ASSERT_TRUE(wrongPin.error);
  EXPECT_NE(wrongPin.error.message().find("Host key verification failed"), std::string::npos)
      << wrongPin.error.message();

  Output stranger = New(pinned(sshd.strangerIdentity(), sshd.knownHosts()))->GetInfo(bg, url);
  // The cast gives null when the error carries no Fault, so the check has to come before
  // fault->key is read.
  const foundation::Fault* fault = stranger.error.as<foundation::Fault>();
  ASSERT_NE(fault, nullptr) << stranger.error.message();
  EXPECT_EQ(fault->key, "auth.failed");
  EXPECT_TRUE(
      stranger.error.message().starts_with("[AUTH-4102] auth.failed: command 'info' failed"))
      << stranger.error.message();
}

}  // namespace
}  // namespace vantle::svn
