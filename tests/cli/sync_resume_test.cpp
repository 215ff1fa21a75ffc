// A sync cut short as an unlucky operator meets it (the program killed outright) must leave
// nothing that the next sync refuses or that runs on beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/svn_fixture.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture's copy with a wrapper in place of svn for one subcommand: the first run of it does
// what `body` says (in the copy's root, with svn's arguments in "$@"), every later one is svn.
void wrapSvn(const SvnFixture& fx, const std::string& subcommand, const std::string& body) {
  std::string wrapper = fx.root() + "/svn-wrapper";
  std::string mark = fx.root() + "/wrapper-used";
  writeFile(wrapper, "#!/bin/sh\nif [ \"$3\" = " + subcommand + " ] && [ ! -e " + mark +
                         " ]; then\n  : > " + mark + "\n" + body +
                         "\nfi\nexec /usr/bin/svn \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  std::string config = readFile(fx.config());
  config.replace(config.find("svn = /usr/bin/svn"), 18, "svn = " + wrapper);
  writeFile(fx.config(), config);
}

bool waitFor(const std::string& path, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int readPid(const std::string& path) { return std::stoi(readFile(path)); }

// A sync right after a killed one may still meet the lock while the killed run's children end;
// it is run again until the lock is free.
CliRun syncOnceFree(const SvnFixture& fx) {
  auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    CliRun r = fx.sync();
    if (r.err.find("working-copy already active") == std::string::npos ||
        std::chrono::steady_clock::now() > until) {
      return r;
    }
    std::this_thread::sleep_for(50ms);
  }
}

TEST(SyncResume, ChildrenDieWithTheProgramAndHoldItsLockUntilTheyEnd) {
  SvnFixture fx;
  ASSERT_EQ(fx.checkout().status, 0);
  writeFile(fx.wcPath("big.bin"), "payload\n");
  std::string child = fx.root() + "/child.pid", grandchild = fx.root() + "/grandchild.pid";
  // The commit's svn, and below it a helper such as ssh that has not ended yet.
  wrapSvn(fx, "commit",
          "  sleep 120 & echo $! > " + grandchild + "\n  echo $$ > " + child + ".tmp && mv " +
              child + ".tmp " + child + "\n  exec sleep 120");

  BackgroundCli run({"sync", "-config", fx.config(), "-wc", "wc-01"});
  ASSERT_TRUE(waitFor(child, 120s));
  run.kill();
  EXPECT_TRUE(processEnds(readPid(child), 10)) << "svn outlived the program";

  int helper = readPid(grandchild);
  CliRun beside = fx.sync();
  EXPECT_EQ(beside.status, 1);
  EXPECT_EQ(beside.err,
            "sync: working-copy already active or lock unavailable: resource temporarily "
            "unavailable\n");
  ::kill(helper, SIGKILL);
  ASSERT_TRUE(processEnds(helper, 10));

  CliRun next = syncOnceFree(fx);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(next.out.ends_with("committed 1\n")) << next.out;
  EXPECT_EQ(fx.svn({"status", fx.wc()}), "");
  EXPECT_EQ(fx.svn({"cat", fx.repoURL() + "/big.bin"}), "payload\n");
}

}  // namespace
}  // namespace vantle::testing
