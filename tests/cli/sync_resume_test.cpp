// A sync cut short as an unlucky operator meets it (the program killed outright, a full disk) must
// leave nothing that the next sync refuses: that run finishes the work and ends clean.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "support/small_disk.h"
#include "support/svn_fixture.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string randomBytes(std::mt19937& random, std::size_t n) {
  std::string bytes(n, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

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

// Every file of the repository's head with its content.
std::map<std::string, std::string> headFiles(const SvnFixture& fx) {
  std::map<std::string, std::string> files;
  std::string list = fx.svn({"list", "-R", fx.repoURL()});
  for (std::size_t start = 0; start < list.size();) {
    std::size_t end = list.find('\n', start);
    std::string rel = list.substr(start, end - start);
    start = end + 1;
    if (!rel.empty() && !rel.ends_with('/')) files[rel] = fx.svn({"cat", fx.repoURL() + "/" + rel});
  }
  return files;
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

TEST(SyncResume, CommitThatReachedTheRepositoryIsTakenNotRepeated) {
  SvnFixture fx;
  ASSERT_EQ(fx.checkout().status, 0);
  std::mt19937 random(11);
  writeFile(fx.wcPath("a.txt"), "a v1\n");
  writeFile(fx.wcPath("gone.txt"), "gone\n");
  writeFile(fx.wcPath("image.bin"), randomBytes(random, 5000));
  ASSERT_EQ(fx.sync().status, 0);

  writeFile(fx.wcPath("a.txt"), "a v2\n");
  writeFile(fx.wcPath("image.bin"), randomBytes(random, 5000));
  writeFile(fx.wcPath("big.bin"), randomBytes(random, 100000));
  writeFile(fx.wcPath("nd/deep/d.txt"), "deep\n");
  fs::remove(fx.wcPath("gone.txt"));
  // The repository takes the commit; the program dies before the copy records it.
  std::string side = fx.root() + "/side";
  wrapSvn(fx, "commit",
          "  cp -a . " + side + " && cd " + side +
              " && /usr/bin/svn \"$@\"\n  kill -9 $PPID\n  exit 1");
  CliRun killed = fx.sync();
  ASSERT_EQ(killed.status, -1) << killed.err;
  ASSERT_EQ(fx.headRevision(), "2");
  auto landed = headFiles(fx);

  CliRun next = syncOnceFree(fx);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(next.out.ends_with("clean\n")) << next.out;
  EXPECT_EQ(fx.headRevision(), "2");
  EXPECT_EQ(fx.svn({"status", fx.wc()}), "");
  EXPECT_EQ(fx.svn({"info", "--show-item", "revision", fx.wc()}), "2\n");
  EXPECT_EQ(headFiles(fx), landed);
  EXPECT_EQ(readFile(fx.wcPath("a.txt")), "a v2\n");
  EXPECT_FALSE(fs::exists(fx.wcPath("gone.txt")));

  // Contents that differ from what the head holds stay a conflict, refused as before.
  writeFile(fx.wcPath("clash.txt"), "mine\n");
  fx.svn({"add", "-q", fx.wcPath("clash.txt")});
  std::string other = fx.root() + "/other";
  fx.svn({"checkout", "-q", fx.repoURL(), other});
  writeFile(other + "/clash.txt", "theirs\n");
  fx.svn({"add", "-q", other + "/clash.txt"});
  fx.svn({"commit", "-q", "-m", "theirs", other});
  writeFile(
      fx.logDir() + "/wc-01.jsonl",
      readFile(fx.logDir() + "/wc-01.jsonl") +
          R"({"time":"2026-01-01T00:00:00Z","copy":"wc-01","operation":"sync","stage":"started","success":false})"
          "\n");
  CliRun clash = fx.sync();
  EXPECT_EQ(clash.status, 1);
  EXPECT_EQ(clash.err, "sync: clash.txt is conflicted\n");
  EXPECT_EQ(fx.headRevision(), "3");
  EXPECT_EQ(readFile(fx.wcPath("clash.txt")), "mine\n");
}

TEST(SyncResume, UpdateCutShortByAFullDiskIsFinishedNotTakenForRemovals) {
  SvnFixture fx;
  SmallDisk disk(fx.wc(), 4);
  if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
  ASSERT_EQ(fx.checkout().status, 0);
  std::mt19937 random(5);
  std::string seed = fx.root() + "/seed";
  writeFile(seed + "/big.bin", randomBytes(random, 6 << 20));
  for (int i = 0; i < 5; i++) writeFile(seed + "/d/s" + std::to_string(i) + ".txt", "s\n");
  fx.svn({"import", "-q", "-m", "theirs", seed, fx.repoURL()});
  writeFile(fx.wcPath("local.txt"), "mine\n");

  CliRun full = fx.sync();
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;

  disk.resize(64);
  CliRun next = fx.sync();
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(next.out.ends_with("committed 1\n")) << next.out;
  EXPECT_EQ(fx.headRevision(), "2");
  EXPECT_EQ(fx.svn({"log", "-q", "-v", "-r", "2", fx.repoURL()}).find("   D "), std::string::npos);
  EXPECT_EQ(headFiles(fx).size(), 7u);
  EXPECT_EQ(fx.svn({"status", fx.wc()}), "");
  EXPECT_EQ(fs::file_size(fx.wcPath("big.bin")), 6u << 20);
}

// The disk fills when svn installs the updated files from its own copies: the pristine copy
// fits, the working file does not, and svn keeps the install in its work queue. Once there is room
// again, the next sync installs them instead of taking them for local removals, whether the
// interrupted update was sync's own (its journal tells) or one run by hand (only svn tells), and
// still publishes the files that the user did delete.
TEST(SyncResume, InstallLeftInSvnsWorkQueueIsFinishedNotTakenForRemovals) {
  struct Case {
    std::string name;
    // Deletes gone.txt at its own moment and runs the update that fails; returns svn's words.
    std::function<std::string(const SvnFixture&)> failedUpdate;
  };
  const std::vector<Case> cases = {
      {"sync's own update",
       [](const SvnFixture& fx) {
         fs::remove(fx.wcPath("gone.txt"));
         CliRun r = fx.sync();
         return r.status == 1 ? r.err : "exit status " + std::to_string(r.status);
       }},
      {"an update run by hand",
       [](const SvnFixture& fx) {
         std::string said = "update succeeded";
         try {
           fx.svn({"update", "-q", fx.wc()});
         } catch (const std::exception& e) {
           said = e.what();
         }
         fs::remove(fx.wcPath("gone.txt"));
         return said;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SvnFixture fx;
    SmallDisk disk(fx.wc(), 4);
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    ASSERT_EQ(fx.checkout().status, 0);
    for (const char* name : {"keep.txt", "gone.txt", "later.txt"}) writeFile(fx.wcPath(name), name);
    ASSERT_EQ(fx.sync().status, 0);
    std::mt19937 random(7);
    const std::string big = randomBytes(random, 3 << 20);
    std::string other = fx.root() + "/other";
    fx.svn({"checkout", "-q", fx.repoURL(), other});
    writeFile(other + "/big.bin", big);
    fx.svn({"add", "-q", other + "/big.bin"});
    fx.svn({"commit", "-q", "-m", "theirs", other});
    writeFile(fx.wcPath("local.txt"), "mine\n");

    std::string failure = c.failedUpdate(fx);
    EXPECT_NE(failure.find("svn: E155009: Failed to run the WC DB work queue"), std::string::npos)
        << failure;
    EXPECT_NE(failure.find("(file-install big.bin "), std::string::npos) << failure;

    disk.resize(64);
    fs::remove(fx.wcPath("later.txt"));
    CliRun next = fx.sync();
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(next.out.ends_with("committed 3\n")) << next.out;
    EXPECT_EQ(fx.headRevision(), "3");
    std::string log = fx.svn({"log", "-q", "-v", "-r", "3", fx.repoURL()});
    for (const char* line : {"   D /gone.txt\n", "   D /later.txt\n", "   A /local.txt\n"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
    EXPECT_EQ(log.find("big.bin"), std::string::npos) << log;
    EXPECT_EQ(fx.svn({"list", fx.repoURL()}), "big.bin\nkeep.txt\nlocal.txt\n");
    EXPECT_EQ(fx.svn({"cat", fx.repoURL() + "/big.bin"}), big);
    EXPECT_EQ(fx.svn({"cat", fx.repoURL() + "/keep.txt"}), "keep.txt");
    EXPECT_EQ(readFile(fx.wcPath("big.bin")), big);
    EXPECT_EQ(fx.svn({"status", fx.wc()}), "");
  }
}

// Killed at a random moment of its update or commit, a few rounds over: each next run completes
// with a clean copy, and the repository holds every file exactly once with the latest content.
TEST(SyncResume, KilledAtRandomMomentsTheNextRunCompletes) {
  SvnFixture fx;
  ASSERT_EQ(fx.checkout().status, 0);
  std::string other = fx.root() + "/other";
  fx.svn({"checkout", "-q", fx.repoURL(), other});
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::map<std::string, std::string> expected;
  for (int round = 0; round < 4; round++) {
    std::string r = std::to_string(round);
    // Someone else's commit for the update to bring in.
    for (int i = 0; i < 8; i++) {
      std::string rel = "theirs" + r + "/t" + std::to_string(i) + ".bin";
      expected[rel] = randomBytes(random, 150000);
      writeFile(other + "/" + rel, expected[rel]);
    }
    fx.svn({"add", "-q", other + "/theirs" + r});
    fx.svn({"commit", "-q", "-m", "theirs " + r, other});
    // Local work for the commit: new files, a changed one, a removed one.
    for (int i = 0; i < 8; i++) {
      std::string rel = "mine" + r + "/m" + std::to_string(i) + ".bin";
      expected[rel] = randomBytes(random, 150000);
      writeFile(fx.wcPath(rel), expected[rel]);
    }
    if (round > 0) {
      std::string changed = "mine" + std::to_string(round - 1) + "/m0.bin";
      expected[changed] = randomBytes(random, 1000);
      writeFile(fx.wcPath(changed), expected[changed]);
      std::string removed = "mine" + std::to_string(round - 1) + "/m1.bin";
      expected.erase(removed);
      fs::remove(fx.wcPath(removed));
    }

    BackgroundCli run({"sync", "-config", fx.config(), "-wc", "wc-01"});
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 1500)(random)));
    run.kill();

    CliRun next = syncOnceFree(fx);
    ASSERT_EQ(next.status, 0) << "round " << round << ": " << next.err;
    EXPECT_EQ(fx.svn({"status", fx.wc()}), "") << "round " << round;
    EXPECT_EQ(headFiles(fx), expected) << "round " << round;
    fx.svn({"update", "-q", other});
  }
}

}  // namespace
}  // namespace vantle::testing
