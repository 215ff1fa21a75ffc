/*
 * Exercises the client's configuration reader: parsing from a string, loading from a file,
 * selecting a working copy and judging its identifier. Text that passes gives a config from which
 * selectCopy hands out permitted copies; other text gives one error. The table of refusals goes
 * through the checkout command, so it fixes the exit status and printed form too. A named pipe
 * that stays open shows that loading stops at a bad line without waiting for the end of input.
 */
#include "sync/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/cli_runner.h"

namespace vantle::sync {
namespace {

const std::string kTools = "[realm]\nidentity = /k/id\nknown_hosts = /k/kh\n";
const std::string kCopy = "[wc wc-01]\nurl = file:///r\npath = /w\n";

TEST(Config, ParsesTheExampleAndSelectsAllowedCopies) {
  auto cfg = parseConfig(R"(# comment
[tools]
svn = /usr/local/bin/svn
svnmucc = /usr/local/bin/svnmucc
ssh = /usr/bin/ssh
log_dir = /var/log/vantle-client

[realm]
host = 192.0.2.10
port = 22
identity = /etc/vantle-client/id_ed25519
known_hosts = /etc/vantle-client/known_hosts
only = !wc-01

[wc "wc-01"]
url = svn+ssh://192.0.2.10/repo-01
path = /srv/wc-01

[wc "wc-02"]
url = svn+ssh://192.0.2.10/repo-02
path = /srv/wc-02
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Host, "192.0.2.10");
  EXPECT_EQ(cfg->Port, 22);
  // The identifier is trimmed before the lookup.
  auto wc = cfg->selectCopy(" wc-01 ");
  ASSERT_TRUE(wc);
  EXPECT_EQ(wc->Path, "/srv/wc-01");
  // wc-02 is defined in the file, but the only line lists just wc-01, so being configured is not
  // enough.
  EXPECT_EQ(cfg->selectCopy("wc-02").error().message(),
            "working copy \"wc-02\" is not allowed by config");
  EXPECT_EQ(cfg->selectCopy("").error().message(), "working copy \"\" is not allowed by config");
}

// A fault in a single line wins over the checks on the whole file: "only = wc-01" by itself also
// lacks an identity, yet the only entry is what gets reported. That key is accepted ahead of any
// section, where svn is an unknown key.
TEST(Config, RefusesWithTheFirstFailingRule) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"# only comments\n", "svn, svnmucc, ssh, identity and known_hosts must be absolute"},
      {"svn = /x\n", "unknown key \"svn\""},
      {"[tools]\nsvn\n", "bad config line \"svn\""},
      {"[tools]\nsvn2 = /x\n", "unknown tools key \"svn2\""},
      {"[realm]\nuser = x\n", "unknown realm key \"user\""},
      {"[wc wc-01]\nrev = 1\n", "unknown wc key \"rev\""},
      {"[WC wc-01]\n", "unknown section \"WC wc-01\""},
      {"[wc]\n", "unknown section \"wc\""},
      {"[ ]\n", "unknown section \"\""},
      {"[wc ../x]\n", "bad working-copy id \"../x\""},
      {"[wc \"a b\"]\n", "bad working-copy id \"a b\""},
      {"[realm]\nport = 22x\n", "realm.port: strconv.Atoi: parsing \"22x\": invalid syntax"},
      {kTools + "port = 0\n" + kCopy, "port must be 1-65535"},
      {kTools + "port = 65536\n" + kCopy, "port must be 1-65535"},
      {kTools + "[tools]\nlog_dir = var/log\n" + kCopy, "tools.log_dir must be absolute"},
      {kTools, "at least one working copy is required"},
      {kTools + "[wc wc-01]\nurl = file:///r\npath = /w\n[wc \"wc-01\"]\npath = /w\n",
       "working copy wc-01 needs an absolute path and a url"},
      {kTools + "[wc wc-01]\nurl =  \npath = /w\n",
       "working copy wc-01 needs an absolute path and a url"},
      {"only = wc-01\n", "only entry \"wc-01\" must look like !wc-01"},
      {"only = !\n", "only entry \"!\" must look like !wc-01"},
      {"only =  \n", "only is empty"},
      {"only = !wc-01 !wc-01\n", "duplicate only entry !wc-01"},
      {kTools + "only = !wc-09\n" + kCopy, "only names unknown working copy wc-09"},
      {std::string(65536, '#') + "\n", "bufio.Scanner: token too long"},
      {std::string(65536, '#'), "bufio.Scanner: token too long"},
      // A NUL byte would cut every path short at the system call: the file is unusable.
      {kTools + "[wc wc-01]\nurl = file:///r\npath = /srv/src" + std::string(1, '\0') +
           "/elsewhere\n",
       "config line 6 contains a NUL byte"},
      {std::string("# a comment\0\n", 14) + kTools + kCopy, "config line 1 contains a NUL byte"},
      {kTools + kCopy + std::string("\0", 1), "config line 7 contains a NUL byte"},
  };
  // As a user meets them: one line after the command's prefix, exit 2, nothing on stdout.
  testing::TempDir dir;
  const std::string path = dir / "client.conf";
  for (const auto& c : cases) {
    testing::writeFile(path, c.text);
    testing::CliRun r = testing::runCli({"checkout", "-config", path, "-wc", "wc-01"});
    EXPECT_EQ(r.status, 2) << c.want;
    EXPECT_EQ(r.err, "checkout: " + c.want + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Config, AcceptsTheLenientForms) {
  // CR LF line ends, quoted and bare identifiers naming one copy, values kept literally,
  // an empty log_dir meaning the default, a long line just under the limit.
  auto cfg = parseConfig(
      kTools + "[tools]\r\nlog_dir =\r\n[wc \"wc-01\"]\r\nurl = \"svn://h/r#x=1\"\r\n" +
      "[wc wc-01]\npath = /w\nurl = \"svn://h/r#x=1\"\n" + std::string(65535, '#') + "\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->effectiveLogDir(), "/var/log/vantle-client");
  // The first section gives just the url and the second adds the path, so the two spellings must
  // have been merged into one entry to pass the checks.
  ASSERT_EQ(cfg->Copies.size(), 1u);
  // The quotes stay part of the value, and a # inside it does not start a comment.
  EXPECT_EQ(cfg->Copies.at("wc-01").URL, "\"svn://h/r#x=1\"");
  EXPECT_TRUE(cfg->selectCopy("wc-01"));
}

TEST(Config, LoadRefusesRelativeAndMissingFiles) {
  // The path is judged by its form first, so the answer is not an error from opening it.
  EXPECT_EQ(loadConfig("etc/x.conf").error().message(), "config path must be absolute");
  EXPECT_EQ(loadConfig("/nonexistent/x.conf").error().message(),
            "open /nonexistent/x.conf: no such file or directory");
}

// A configuration path may name something that never ends (/dev/zero, /dev/urandom, a pipe):
// the first bad or overlong line must end the load without reading on.
TEST(Config, LoadStopsAtTheFirstBadLineOfAnEndlessFile) {
  // No text here is followed by an end of file. The 65536 characters have no newline either, so
  // the limit must act on what has been read so far. The NUL text is just as long but reports the
  // NUL, so that check takes precedence over the length.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"[tools]\nbogus\n# more follows\n", "bad config line \"bogus\""},
      {std::string(65536, '#'), "bufio.Scanner: token too long"},
      {std::string(65536, '\0'), "config line 1 contains a NUL byte"},
  };
  testing::TempDir dir;
  const std::string fifo = dir / "client.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& c : cases) {
    // Declared ahead of the writer thread, which uses them by reference, so they are destroyed
    // after it.
    std::mutex mu;
    std::condition_variable cv;
    bool loaded = false, writerGaveUp = false;
    // Keeps the pipe open, as an endless source would, until the load has returned.
    std::jthread writer([&] {
      // Opening a FIFO for writing blocks until a reader opens it, so the writer waits here for
      // loadConfig.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      // A pipe may take fewer bytes than offered, so the remainder is sent in further rounds.
      for (std::string_view rest = c.text; !rest.empty();) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      std::unique_lock lock(mu);
      // wait_for returns the value of loaded, so the flag turns true if 20 seconds pass without
      // the load returning. Closing the descriptor then gives the reader its end of file, and the
      // test fails instead of hanging.
      writerGaveUp = !cv.wait_for(lock, std::chrono::seconds(20), [&] { return loaded; });
      lock.unlock();
      ::close(fd);
    });
    auto cfg = loadConfig(fifo);
    {
      // Setting the flag under the mutex keeps the writer from testing it, missing the
      // notification and then sleeping through the timeout.
      std::lock_guard lock(mu);
      loaded = true;
    }
    cv.notify_all();
    // The writer sets writerGaveUp, so it must have finished before the flag is read below.
    writer.join();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), c.want);
    EXPECT_FALSE(writerGaveUp) << "the load waited for the end of the input";
  }
}

// A dot is refused anywhere, in wc.01 as well as in "..", and so are letters outside ASCII.
TEST(Config, SafeCopyID) {
  for (const char* ok : {"wc-01", "A_b9"}) EXPECT_TRUE(safeCopyID(ok)) << ok;
  for (const char* bad : {"", ".", "..", "wc.01", "a/b", "a\\b", "a b", "żółw"})
    EXPECT_FALSE(safeCopyID(bad)) << bad;
}

}  // namespace
}  // namespace vantle::sync
