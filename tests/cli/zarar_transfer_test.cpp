// The Zarar commands end to end against the reference realm: a multi-window upload checked in
// the repository, its quote, confirmation and download, and runs killed at the moments that
// matter, each finished by the next command without sending anything twice beyond the window
// that was in flight.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/cli_runner.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"
#include "zarar/manager.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// The commands get this window through the environment and expectWindowsOnce steps by it, so both
// sides agree on the offsets. With kSize at 9539584 bytes the windows start at 0, 2, 4, 6 and 8
// MiB, and the last holds 1150976 bytes.
constexpr std::int64_t kWindow = 2 << 20;
// More than two capture blocks of 4 MiB, and five windows of which the last is short.
constexpr std::int64_t kSize = 9 * (1 << 20) + 100 * 1024;

// The fixed seed gives the same bytes on each run. Since the content does not repeat in a pattern,
// two swapped or misplaced windows would show up when the whole file is compared.
std::string randomBytes(std::int64_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(static_cast<size_t>(n), '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

struct Logged {
  std::string operation;
  std::int64_t offset = 0;
  std::int64_t size = 0;
};

class ZararTransferTest : public ::testing::Test {
 protected:
  // The realm and the content are made once and shared by the tests of this suite. The realm's
  // request log therefore keeps growing, which is why requests() filters by generation and SetUp
  // makes a new repository.
  static void SetUpTestSuite() {
    realm = new RealmFixture;
    content = new std::string(randomBytes(kSize, 7));
  }
  static void TearDownTestSuite() {
    delete realm;
    delete content;
  }

  // Takes the new repository's id from the first word the tool prints. The kill tests call this
  // again for each case, because they expect the upload to become revision 1 of an empty
  // repository.
  void SetUp() override {
    std::istringstream out(RealmFixture::realmTool({"create-repository", realm->dir()}));
    out >> repo;
    writeFile(source, *content);
  }

  // Runs one command in a process of its own against the fixture's state directory, so a later
  // command finds the record an earlier or killed one left there. A non-empty crash names the
  // point where the run is to die; without it the variable is not set at all.
  CliRun zarar(const std::string& word, std::vector<std::string> more,
               const std::string& crash = {}) {
    std::vector<std::string> a = {word, "-profile", realm->dir() + "/client-profile.json", "-state",
                                  state};
    a.insert(a.end(), more.begin(), more.end());
    std::vector<std::string> env = {"VANTLE_TEST_ZARAR_WINDOW=" + std::to_string(kWindow)};
    if (!crash.empty()) env.push_back("VANTLE_TEST_CRASH=" + crash);
    return runCli(a, env);
  }

  // "operation_id=" is 13 characters and the id 36, so anything shorter than 49 yields an empty
  // string instead of a truncated id. The tests compare or assert on that result.
  static std::string idOf(const CliRun& r) {
    if (!r.out.starts_with("operation_id=") || r.out.size() < 13 + 36) return "";
    return r.out.substr(13, 36);
  }

  // Reads the record from the state directory inside the test process, so the state a killed run
  // left can be checked without running another command that might change it.
  zarar::Operation record(const std::string& id) {
    auto m = zarar::NewManager(state, {});
    auto op = (*m)->Get(id);
    if (!op) throw std::runtime_error(op.error().message());
    return *op;
  }

  // What the realm was asked for the operation's content generation, in order.
  std::vector<Logged> requests(const std::string& generation) {
    // A log line is four words separated by blanks. The numbers follow prefixes of 7 and 13
    // characters, so "offset=2097152" gives 2097152. Lines of other generations are skipped, since
    // the log is shared by the suite.
    std::vector<Logged> out;
    std::ifstream log(realm->dir() + "/zarar/requests.log");
    std::string op, gen, offset, size;
    while (log >> op >> gen >> offset >> size) {
      if (gen != "generation=" + generation) continue;
      out.push_back({op, std::stoll(offset.substr(7)), std::stoll(size.substr(13))});
    }
    return out;
  }

  // The windows of one direction: every window of the file sent in order, and at most one of
  // them (the one in flight when the run was killed) sent twice.
  static void expectWindowsOnce(const std::vector<Logged>& log, const std::string& operation,
                                int resent) {
    std::vector<std::int64_t> offsets;
    for (const auto& l : log) {
      if (l.operation == operation) offsets.push_back(l.offset);
    }
    std::vector<std::int64_t> distinct = offsets;
    // std::unique drops only neighbouring repeats, and the list is deliberately left unsorted.
    // Offsets 0, 2 MiB, 2 MiB, 4 MiB collapse to three, but 0, 2 MiB, 0 stays as it is and fails
    // the comparison, so a restart from the beginning is caught.
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::int64_t> want;
    for (std::int64_t at = 0; at < kSize; at += kWindow) want.push_back(at);
    EXPECT_EQ(distinct, want) << operation;
    // The total must match exactly: five windows plus the resent ones. The comparison above cannot
    // see repeats, because they were removed before it.
    EXPECT_EQ(offsets.size(), want.size() + resent) << operation;
  }

  static int count(const std::vector<Logged>& log, const std::string& operation) {
    return static_cast<int>(std::count_if(
        log.begin(), log.end(), [&](const Logged& l) { return l.operation == operation; }));
  }

  // A file URL opens the repository on disk, so what the tests read back does not pass through the
  // commands under test.
  std::string url() const { return "file://" + realm->dir() + "/repos/" + repo; }
  std::string youngest() const {
    std::string y = mustRun("svnlook", {"youngest", realm->dir() + "/repos/" + repo});
    return y.substr(0, y.find('\n'));
  }

  // A file of the repository put there directly, to be downloaded.
  std::string publishDirectly() {
    // svnmucc makes the directory and the file in one commit, so a fresh repository goes straight
    // to revision 1.
    mustRun("svnmucc",
            {"-m", "big file", "mkdir", url() + "/big", "put", source, url() + "/big/data.bin"});
    return youngest();
  }

  static inline RealmFixture* realm = nullptr;
  static inline std::string* content = nullptr;
  // dir has to stay declared before source, state and dest, because their initialisers build paths
  // from it and members are initialised in declaration order.
  TempDir dir;
  std::string repo;
  std::string source = dir / "data.bin";
  std::string state = dir / "state";
  std::string dest = dir / "downloads/copy.bin";
};

TEST_F(ZararTransferTest, UploadQuoteConfirmAndStatus) {
  CliRun put = zarar("zarar-put", {"-repo", repo, "-path", "big/data.bin", "-source", source});
  ASSERT_EQ(put.status, 0) << put.err << realm->log();
  std::string id = idOf(put);
  const std::string size = std::to_string(kSize);
  // The id comes out twice: first on a line of its own, then with the final state. The kill tests
  // depend on that first line, which must be out before the run dies.
  EXPECT_EQ(put.out, "operation_id=" + id + "\noperation_id=" + id +
                         " state=published bytes=" + size + " revision=1\n");
  EXPECT_EQ(put.err, "");
  EXPECT_EQ(youngest(), "1");
  EXPECT_EQ(mustRun("svn", {"cat", url() + "/big/data.bin"}), *content);
  std::vector<Logged> sent = requests(record(id).GenerationID);
  expectWindowsOnce(sent, "PUT_WINDOW", 0);
  EXPECT_EQ(count(sent, "PUT_COMMIT"), 1);

  CliRun quote = zarar("zarar-get-quote",
                       {"-repo", repo, "-path", "big/data.bin", "-revision", "1", "-dest", dest});
  ASSERT_EQ(quote.status, 0) << quote.err;
  std::string get = idOf(quote);
  // The quote reports the size but leaves bytes=0, and the check below makes sure that dest does
  // not exist yet. The id printed here is what the confirmation needs.
  EXPECT_EQ(quote.out, "operation_id=" + get + "\noperation_id=" + get +
                           " state=awaiting_confirmation bytes=0 revision=0\nquote_bytes=" + size +
                           "; run zarar-get-confirm --id " + get + " after review\n");
  EXPECT_FALSE(fs::exists(dest)) << "nothing is fetched before the confirmation";

  CliRun confirm = zarar("zarar-get-confirm", {"-id", get});
  ASSERT_EQ(confirm.status, 0) << confirm.err;
  EXPECT_EQ(confirm.out, "operation_id=" + get + "\noperation_id=" + get +
                             " state=local bytes=" + size + " revision=0\n");
  EXPECT_EQ(readFile(dest), *content);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "downloads")) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<std::string>{dest}) << "a partial file was left beside it";

  CliRun status = zarar("zarar-status", {"-id", get});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "operation_id=" + get + " state=local bytes=" + size + " revision=0\n");
  // The upload has already been published, so a retry must be refused with exit status 1 and must
  // not start a second transfer.
  CliRun again = zarar("zarar-retry", {"-id", id});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "zarar-retry: Zarar operation is not retryable\n");
}

// An upload killed during the capture, between two windows, and after the server published it
// but before the answer was recorded; zarar-resume finishes each as one revision.
TEST_F(ZararTransferTest, KilledUploadsAreResumed) {
  // leftIn is the state recorded at the kill; the counts cover the killed and the resumed run
  // together. The last case expects two PUT_COMMIT requests, because the answer to the first was
  // never recorded and the resume has to ask again, yet the repository must still end at revision
  // 1.
  struct Case {
    std::string crash;
    std::string leftIn;
    int resentWindows;
    int commits;
  } cases[] = {
      {"payload.ready:after-write:1", "preparing", 0, 1},
      {"payload.ready:after-window:2", "transferring", 0, 1},
      {"payload.ready:after-commit", "committing", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crash);
    SetUp();  // a repository of its own
    // Removes the previous case's records and spool, so the search for leftover capture files at
    // the end sees this case alone.
    fs::remove_all(state);
    CliRun killed =
        zarar("zarar-put", {"-repo", repo, "-path", "big/data.bin", "-source", source}, c.crash);
    // A run that missed its crash point would exit with 0 and fail here, before the resume could
    // pass without having tested anything.
    ASSERT_EQ(killed.status, -1) << killed.out << killed.err;
    std::string id = idOf(killed);
    ASSERT_FALSE(id.empty()) << killed.out;
    EXPECT_EQ(record(id).State, c.leftIn);

    CliRun resumed = zarar("zarar-resume", {"-id", id});
    ASSERT_EQ(resumed.status, 0) << resumed.err << realm->log();
    EXPECT_EQ(resumed.out, "operation_id=" + id + "\noperation_id=" + id +
                               " state=published bytes=" + std::to_string(kSize) + " revision=1\n");
    EXPECT_EQ(youngest(), "1") << "exactly one new revision";
    EXPECT_EQ(mustRun("svn", {"cat", url() + "/big/data.bin"}), *content);
    // The resumed run keeps the generation of the killed one, so this list holds the requests of
    // both.
    std::vector<Logged> sent = requests(record(id).GenerationID);
    expectWindowsOnce(sent, "PUT_WINDOW", c.resentWindows);
    EXPECT_EQ(count(sent, "PUT_COMMIT"), c.commits);
    // The killed capture's temporary copy does not hold spool space for good.
    for (const auto& e : fs::recursive_directory_iterator(state)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".capture-")) << e.path();
    }
  }
}

// A download killed between two windows, and after the verified file was put in place but
// before the server heard of it; zarar-resume finishes each without fetching a window again.
TEST_F(ZararTransferTest, KilledDownloadsAreResumed) {
  struct Case {
    std::string crash;
    std::string leftIn;
    int releases;
  } cases[] = {
      {"state.json:after-rename:3", "materializing", 1},
      {"copy.bin:after-rename", "verifying", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crash);
    SetUp();
    fs::remove_all(state);
    // The content is the same in both cases, so a copy left by the first would satisfy the final
    // comparison even if the second wrote nothing.
    fs::remove_all(dir / "downloads");
    std::string revision = publishDirectly();
    CliRun quote = zarar("zarar-get-quote", {"-repo", repo, "-path", "big/data.bin", "-revision",
                                             revision, "-dest", dest});
    ASSERT_EQ(quote.status, 0) << quote.err;
    std::string id = idOf(quote);

    // The crash is set on the confirmation, not the quote, because this is the run that fetches
    // the windows and puts the file in place.
    CliRun killed = zarar("zarar-get-confirm", {"-id", id}, c.crash);
    ASSERT_EQ(killed.status, -1) << killed.out << killed.err;
    EXPECT_EQ(record(id).State, c.leftIn);

    CliRun resumed = zarar("zarar-resume", {"-id", id});
    ASSERT_EQ(resumed.status, 0) << resumed.err << realm->log();
    EXPECT_EQ(resumed.out, "operation_id=" + id + "\noperation_id=" + id +
                               " state=local bytes=" + std::to_string(kSize) + " revision=0\n");
    EXPECT_EQ(readFile(dest), *content);
    std::vector<Logged> asked = requests(record(id).GenerationID);
    // Zero resent windows means five GET_WINDOW requests over both runs: the resume continues from
    // what the killed run had stored.
    expectWindowsOnce(asked, "GET_WINDOW", 0);
    EXPECT_EQ(count(asked, "GET_RELEASE"), c.releases);
  }
}

TEST(ZararTransferFailureTest, AFailedUploadPrintsItsRecordThenTheStop) {
  // This test needs a realm of its own that refuses PUT_COMMIT; the shared one accepts it. That is
  // also why the arguments are put together by hand below.
  RealmFixture refusing({"--zarar-refuse", "--zarar-operation", "PUT_COMMIT"});
  std::istringstream created(RealmFixture::realmTool({"create-repository", refusing.dir()}));
  std::string repo;
  created >> repo;
  TempDir dir;
  writeFile(dir / "data.bin", randomBytes(300 * 1024, 3));
  std::vector<std::string> args = {
      "zarar-put", "-profile",      refusing.dir() + "/client-profile.json",
      "-state",    dir / "state",   "-repo",
      repo,        "-path",         "a.bin",
      "-source",   dir / "data.bin"};
  // The 307200 bytes make three windows of 131072, 131072 and 45056. They are sent before the
  // commit is refused, so the failed record shows the full byte count together with revision=0.
  CliRun put = runCli(args, {"VANTLE_TEST_ZARAR_WINDOW=131072"});
  EXPECT_EQ(put.status, 1);
  ASSERT_TRUE(put.out.starts_with("operation_id=")) << put.out << put.err;
  std::string id = put.out.substr(13, 36);
  EXPECT_EQ(put.out, "operation_id=" + id + "\noperation_id=" + id +
                         " state=failed bytes=307200 revision=0\n");
  EXPECT_EQ(put.err,
            "zarar-put: Zarar operation stopped in state failed; inspect status and retry "
            "deliberately\n");
}

}  // namespace
}  // namespace vantle::testing
