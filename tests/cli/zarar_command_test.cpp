// The Zarar commands without a server that answers: their flags, checks and exit codes, the
// printed records, the waiting and its progress line. The transfers against the reference realm
// are in zarar_transfer_test.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/sha256.h"
#include "base/timestamp.h"
#include "base/uuid.h"
#include "cli/zarar.h"
#include "support/cli_runner.h"
#include "support/client_profile.h"
#include "support/eventually.h"
#include "support/ok.h"
#include "support/test_hooks.h"
#include "zarar/manager.h"

namespace vantle::testing {
namespace {

using namespace std::chrono_literals;
using zarar::Operation;

// These fixed UUIDs keep the expected texts predictable. The third doubles as a well-formed
// operation ID that no test saves, and later as a confirmation token.
constexpr const char* kRepo = "0b8c4d36-4a1f-4f0e-9d52-7a4c1e2b9f10";
constexpr const char* kGen = "5f2e8a71-3c9d-4b6e-8f1a-2d7c9e0b4a63";
constexpr const char* kUnknownRepo = "3d0c7e52-9b1a-4c8f-a6e2-5f4b3a2d1c0e";

// A TCP server on 127.0.0.1 that takes connections and never says a word: an SSH exchange with
// it waits until the client gives up.
class SilentServer {
 public:
  // Nothing here calls accept: the kernel completes handshakes for up to the listen backlog, so a
  // client sees a connection that opens and then stays quiet.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialising the address leaves the port at 0, which asks the kernel for a free one, so
    // tests running side by side do not compete for a fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters: getsockname runs after bind and overwrites addr, which is how the port
    // the kernel picked reaches port_. Any failing step ends the chain and throws.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether an exclusive lock on the directory can be taken now, as zarar-cancel takes it.
bool lockable(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes the probe answer at once instead of queueing behind the holder. The lock belongs
  // to this open description, so the close below gives it up again and the probe leaves nothing
  // held.
  bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return taken;
}

// Each test gets its own silent server, temporary directory and state path. Records are written
// straight to the state directory through the store, and the commands then find them there as they
// would find those of an earlier run.
class ZararCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A pin that the silent server never gets to be checked by.
    profile = writeClientProfile(dir, server.port());
  }

  // Puts the flags that every Zarar command requires before the caller's own: args("zarar-status",
  // {"-id", x}) gives zarar-status -profile P -state S -id x. Tests of a missing required flag
  // build their list by hand instead.
  std::vector<std::string> args(const std::string& word, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {word, "-profile", profile, "-state", state};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  // Saves a record under the state directory as an earlier run would have left it.
  Operation save(Operation op) {
    // A manager is opened for this one save and dropped on return. Failures throw because the
    // fatal gtest assertions cannot be used in a function that returns a value.
    auto m = zarar::NewManager(state, {});
    if (!m) throw std::runtime_error(m.error().message());
    if (Error err = (*m)->store().save(op)) throw std::runtime_error(err.message());
    return op;
  }

  // An upload whose payload was captured and whose first window is still to be sent.
  Operation capturedUpload(std::string_view st, std::int64_t bytesHave = 0) {
    // 300 * 1024 is 307200, the size that the expected outputs below spell out. Identity and
    // ReservedBytes are computed from this string, so the size and hash in the record match the
    // bytes on disk.
    std::string payload(300 * 1024, 'z');
    Operation op{
        .Schema = std::string(zarar::OperationSchema),
        .OperationID = Uuid::random().str(),
        .ServerID = "realm-a",
        .Direction = std::string(zarar::DirectionPut),
        .LogicalRepoID = kRepo,
        .LogicalPath = "big/data.bin",
        .GenerationID = kGen,
        .Identity = zarar::Identity{kRepo, "big/data.bin", kGen,
                                    static_cast<std::int64_t>(payload.size()), sha256Hex(payload)},
        .SourcePath = dir / "data.bin",
        .SpoolRoot = state,
        .SpoolVolumeID = "vol",
        .SpoolDeviceID = "dev",
        .ReservedBytes = static_cast<std::int64_t>(payload.size()),
        .State = std::string(st),
        .BytesHave = bytesHave,
        .CreatedAt = formatRFC3339(systemNow()),
    };
    // The spool path is derived from the record, so the operation must be filled in before the
    // payload can be written to its place.
    auto m = zarar::NewManager(state, {});
    writeFile((*m)->store().spoolPath(op), payload);
    return save(op);
  }

  // A download that has its quote of 4096 bytes and waits for confirmation. It has no confirmation
  // token yet, and neither the partial file nor the destination exists on disk.
  Operation quotedDownload() {
    Operation op{
        .Schema = std::string(zarar::OperationSchema),
        .OperationID = Uuid::random().str(),
        .ServerID = "realm-a",
        .Direction = std::string(zarar::DirectionGet),
        .LogicalRepoID = kRepo,
        .LogicalPath = "big/data.bin",
        .GenerationID = kGen,
        .Identity = zarar::Identity{kRepo, "big/data.bin", kGen, 4096, std::string(64, 'e')},
        .Revision = 5,
        .DestinationPath = dir / "copy.bin",
        .State = std::string(zarar::state::AwaitingConfirmation),
        .CreatedAt = formatRFC3339(systemNow()),
    };
    // Set after the initialiser because it is derived from two of its fields. A record whose
    // partial path differs from this derivation is refused, as a test further down shows, so tests
    // that change the destination or the ID must compute it again.
    op.PartialPath = zarar::partialPathFor(op.DestinationPath, op.OperationID);
    return save(op);
  }

  // Declaration order counts: state is initialised from dir, so dir has to come first. The profile
  // is filled in later, by SetUp, once the server's port is known.
  SilentServer server;
  TempDir dir;
  std::string profile;
  std::string state = dir / "state";
};

// The exit codes split by stage: 2 for a command line that is refused as it stands, 1 for a
// failure found once the flags have been accepted, which includes an operation ID of the wrong
// form.
TEST_F(ZararCommandTest, FlagsChecksAndExitCodes) {
  // One message covers all the required flags, so a missing profile, a relative one, a missing
  // state directory and a timeout of zero or less give the same text after the command's name.
  const std::string required = "absolute --profile, --state and positive --timeout are required\n";
  // An empty err means that the command says nothing at all: a stray positional argument ends with
  // status 2 and silence. The operation ID in capitals is refused because the check asks for the
  // canonical lower-case form, not just for a valid UUID.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"zarar-put", "-profile", profile}, 2, "zarar-put: " + required},
      {{"zarar-put", "-profile", "client-profile.json", "-state", state},
       2,
       "zarar-put: " + required},
      {args("zarar-status", {"-timeout", "0"}), 2, "zarar-status: " + required},
      {args("zarar-status", {"-timeout", "-5s"}), 2, "zarar-status: " + required},
      {args("zarar-status", {"-id", kUnknownRepo, "stray"}), 2, ""},
      {args("zarar-put"), 2, "zarar-put: --source must be absolute\n"},
      {args("zarar-put", {"--source", "data.bin"}), 2, "zarar-put: --source must be absolute\n"},
      {args("zarar-get-quote", {"-repo", kRepo, "-path", "a"}), 2,
       "zarar-get-quote: --dest must be absolute\n"},
      {args("zarar-resume"), 2, "zarar-resume: --id is required\n"},
      {args("zarar-cancel"), 2, "zarar-cancel: --id is required\n"},
      {{"zarar-list", "-profile", profile}, 2, "zarar-list: " + required},
      {{"zarar-cancel", "-state", state, "-id", kUnknownRepo}, 2, "zarar-cancel: " + required},
      {args("zarar-list", {"stray"}), 2, ""},
      {args("zarar-status", {"-id", "3D0C7E52-9B1A-4C8F-A6E2-5F4B3A2D1C0E"}), 1,
       "zarar-status: Zarar operation ID must be a canonical UUID\n"},
      {args("zarar-retry", {"-id", "nope"}), 1,
       "zarar-retry: Zarar operation ID must be a canonical UUID\n"},
      {args("zarar-cancel", {"-id", "../state"}), 1,
       "zarar-cancel: Zarar operation ID must be a canonical UUID\n"},
  };
  for (const auto& c : cases) {
    CliRun r = runCli(c.args);
    // The first and last arguments are enough to tell from a failure message which case it was.
    std::string name = c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.status, c.status) << name;
    // A refused command leaves standard output empty, so a script reading it never sees a partial
    // result.
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, c.err) << name;
  }

  // The checks that come after the profile is read: a missing profile, an unknown operation.
  CliRun missing = runCli({"zarar-status", "-profile", dir / "none.json", "-state", state});
  // The flags themselves are well formed here, so the failure is a runtime one with status 1 and
  // not a usage error.
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("zarar-status: ")) << missing.err;
  EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos) << missing.err;
  // This ID passes the canonical form check that its capitalised twin fails above, so the command
  // gets as far as looking for the record and names the ID in its error.
  CliRun unknown = runCli(args("zarar-status", {"-id", kUnknownRepo}));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.starts_with("zarar-status: ")) << unknown.err;
  EXPECT_NE(unknown.err.find(kUnknownRepo), std::string::npos) << unknown.err;
  EXPECT_TRUE(unknown.err.ends_with("no such file or directory\n")) << unknown.err;

  // A test window that is no number is refused rather than read as far as it goes.
  for (std::string window : {"64k", "0x100", "99999999999999999999"}) {
    CliRun r =
        runCli(args("zarar-status", {"-id", kUnknownRepo}), {"VANTLE_TEST_ZARAR_WINDOW=" + window});
    // The same arguments without the variable gave status 1 for the unknown operation. Status 2
    // here shows that the window is checked before the record is looked up.
    EXPECT_EQ(r.status, 2) << window;
    EXPECT_TRUE(
        r.err.starts_with("zarar-status: VANTLE_TEST_ZARAR_WINDOW: strconv.ParseInt: "
                          "parsing \"" +
                          window + "\": "))
        << r.err;
  }
}

TEST_F(ZararCommandTest, FlagListingAndParseErrors) {
  // Asking for help counts as a usage exit: status 2, with the text on standard error, so standard
  // output stays free for results.
  CliRun help = runCli({"zarar-put", "-h"});
  EXPECT_EQ(help.status, 2);
  EXPECT_EQ(help.out, "");
  // The whole text is pinned, in alphabetical order of the flags. The listing for zarar-put also
  // carries flags meant for get, confirm and retry, so adding a flag to the shared set changes
  // this expectation.
  EXPECT_EQ(help.err,
            "Usage of zarar-put:\n"
            "  -dest string\n    \tabsolute new destination for get\n"
            "  -id string\n    \tZarar operation ID for confirm/status/retry/resume\n"
            "  -json\n    \tprint results and failures as JSON lines on stdout\n"
            "  -path string\n    \tlogical path inside repository\n"
            "  -profile string\n    \tabsolute activated client-profile.json\n"
            "  -progress duration\n    \tinterval of plain progress lines when stderr is not a "
            "terminal\n"
            "  -repo string\n    \tlogical repository UUID\n"
            "  -revision int\n    \tsnapshot revision for get quote\n"
            "  -source string\n    \tabsolute source file for put\n"
            "  -state string\n    \tabsolute private Zarar operation directory\n"
            "  -timeout duration\n    \tmaximum one-shot transfer time (default 24h0m0s)\n");

  // None of the required flags is given, yet the complaint is about -revision: parsing fails
  // before the required flags are checked.
  CliRun bad = runCli({"zarar-get-quote", "-revision", "r5"});
  EXPECT_EQ(bad.status, 2);
  // A parse error comes without the command's name in front, unlike the other failures, and is
  // followed by the usage text.
  EXPECT_TRUE(
      bad.err.starts_with("invalid value \"r5\" for flag -revision: parse error\n"
                          "Usage of zarar-get-quote:\n"))
      << bad.err;
  // The flag is typed with two dashes and reported with one: both spellings mean the same flag.
  CliRun unknown = runCli({"zarar-resume", "--window", "5"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(unknown.err.starts_with("flag provided but not defined: -window\n")) << unknown.err;
}

TEST_F(ZararCommandTest, StatusPrintsTheRecordAndRetryRefusesFinishedOperations) {
  // The helper saves the record in its first state. Saving again after the edits replaces it,
  // because the operation ID, and with it the directory, stays the same.
  Operation published = capturedUpload(zarar::state::Ready);
  published.State = zarar::state::Published;
  published.BytesHave = published.Identity->ExpectedSize;
  published.PublishedRevision = 7;
  save(published);
  Operation failed = capturedUpload(zarar::state::Failed, 102400);
  // Quotes, a line break and a control character in one error: status has to escape them all, so
  // that last_error still takes exactly one line and cannot be mistaken for further fields.
  failed.LastError = "send window: \"zarar.offset_conflict\"\n\x01";
  save(failed);
  Operation paused = capturedUpload(zarar::state::Paused);
  paused.LastError = "Zarar spool payload unavailable";
  save(paused);
  Operation quoted = quotedDownload();

  // The first line has the same four fields in every state. A second line follows where there is
  // something to explain: the last error of a failed or paused operation, or the quoted size and
  // the next command for one awaiting confirmation.
  struct Case {
    std::string id;
    std::string out;
  } cases[] = {
      {published.OperationID,
       "operation_id=" + published.OperationID + " state=published bytes=307200 revision=7\n"},
      {failed.OperationID, "operation_id=" + failed.OperationID +
                               " state=failed bytes=102400 revision=0\n"
                               R"(last_error="send window: \"zarar.offset_conflict\"\n\x01")"
                               "\n"},
      {paused.OperationID, "operation_id=" + paused.OperationID +
                               " state=paused bytes=0 revision=0\n"
                               "last_error=\"Zarar spool payload unavailable\"\n"},
      {quoted.OperationID, "operation_id=" + quoted.OperationID +
                               " state=awaiting_confirmation bytes=0 revision=0\n"
                               "quote_bytes=4096; run zarar-get-confirm --id " +
                               quoted.OperationID + " after review\n"},
  };
  for (const auto& c : cases) {
    CliRun r = runCli(args("zarar-status", {"-id", c.id}));
    // Status 0 even for a failed or paused operation: the exit code tells whether the record could
    // be read, not how the operation went.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }

  // One operation is finished and the other waits for a decision that a retry must not take in the
  // user's place. Comparing the file before and after catches a retry that saves first and refuses
  // afterwards.
  for (const std::string& id : {published.OperationID, quoted.OperationID}) {
    std::string before = readFile(state + "/" + id + "/state.json");
    CliRun r = runCli(args("zarar-retry", {"-id", id}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zarar-retry: Zarar operation is not retryable\n");
    EXPECT_EQ(readFile(state + "/" + id + "/state.json"), before) << "saved by a refused retry";
  }
}

TEST_F(ZararCommandTest, ListPrintsEveryRecordOldestFirstWithWhyItStopped) {
  // Nothing has been saved at this point, so this is the first run on a new machine: no operations
  // is an empty listing and a success, not an error.
  CliRun empty = runCli(args("zarar-list"));
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");

  // Saved in another order than they were created; the whole second is the oldest of them.
  auto createdAt = [&](Operation op, const std::string& created) {
    op.CreatedAt = created;
    return save(op);
  };
  // The fractions differ in length on purpose. Compared as text, "00.125Z" sorts before "00Z",
  // since '.' comes before 'Z', and the oldest record would land last. Compared as times the order
  // is 0, 0.125, 0.25 and 0.5 seconds.
  Operation quoted = createdAt(quotedDownload(), "2026-03-01T10:00:00.25Z");
  Operation failed = capturedUpload(zarar::state::Failed, 102400);
  failed.LastError = "window refused\tby the server";
  createdAt(failed, "2026-03-01T10:00:00Z");
  Operation published = capturedUpload(zarar::state::Published, 307200);
  published.PublishedRevision = 3;
  createdAt(published, "2026-03-01T10:00:00.5Z");
  Operation paused = capturedUpload(zarar::state::Paused);
  paused.LastError = "spool gone";
  createdAt(paused, "2026-03-01T10:00:00.125Z");

  // The listing takes -timeout like the other commands.
  CliRun r = runCli(args("zarar-list", {"-timeout", "5s"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Expected order by time: failed, paused, quoted, published. Each record has the form that
  // zarar-status prints, and the tab in the failed one's error appears as a backslash and a t.
  EXPECT_EQ(r.out, "operation_id=" + failed.OperationID +
                       " state=failed bytes=102400 revision=0\n"
                       "last_error=\"window refused\\tby the server\"\n"
                       "operation_id=" +
                       paused.OperationID +
                       " state=paused bytes=0 revision=0\n"
                       "last_error=\"spool gone\"\n"
                       "operation_id=" +
                       quoted.OperationID +
                       " state=awaiting_confirmation bytes=0 revision=0\n"
                       "quote_bytes=4096; run zarar-get-confirm --id " +
                       quoted.OperationID +
                       " after review\n"
                       "operation_id=" +
                       published.OperationID + " state=published bytes=307200 revision=3\n");

  // A directory that holds no record is not an operation: the listing says so and fails.
  std::filesystem::create_directory(state + "/notes");
  CliRun broken = runCli(args("zarar-list"));
  EXPECT_EQ(broken.status, 1);
  // The four good records are not printed either: one bad entry fails the whole listing, so a
  // reader cannot take a partial list for the full one.
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, "zarar-list: Zarar operation ID must be a canonical UUID\n");
}

// zarar-cancel frees what an operation holds on this machine, under the lock that every worker
// of the operation holds while it runs, whichever process that worker is in.
TEST_F(ZararCommandTest, CancelFreesTheSpoolAndRefusesAnOperationAnotherProcessHolds) {
  Operation upload = capturedUpload(zarar::state::Transferring, 102400);
  // The paths are spelled out instead of being asked of the store, so the test also pins the
  // layout on disk: one directory for each operation, holding payload.ready and state.json.
  const std::string spool = state + "/" + upload.OperationID + "/payload.ready";
  const std::string record = state + "/" + upload.OperationID + "/state.json";
  // A worker saves its record before every window; what a refused cancel must leave is the state.
  const auto transferring = [&] {
    // The search depends on the exact spacing of the saved JSON, one space after the colon. A
    // change of formatting would fail here without any change of state.
    return readFile(record).find("\"state\": \"transferring\"") != std::string::npos;
  };
  const std::string held =
      "zarar-cancel: Zarar operation " + upload.OperationID + " is held by another process\n";

  // A worker of another run: blocked on the silent server with the operation in hand.
  {
    // The minute of timeout is far longer than the cancel attempt below needs, so the worker still
    // holds its lock when that attempt is made.
    BackgroundCli worker(args("zarar-resume", {"-id", upload.OperationID, "-timeout", "60s"}));
    // Waiting for the lock is what makes the next step meaningful: a cancel run before the worker
    // has taken it would simply succeed. The directory exists since the save above, so not
    // lockable here means held.
    ASSERT_TRUE(eventually([&] { return !lockable(state + "/" + upload.OperationID); }))
        << "the worker never took its operation's lock";
    CliRun r = runCli(args("zarar-cancel", {"-id", upload.OperationID}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The refusal comes at once with its own message, instead of waiting for the holder until a
    // timeout.
    EXPECT_EQ(r.err, held);
    EXPECT_TRUE(transferring());
    EXPECT_TRUE(std::filesystem::exists(spool));
    // The kernel drops the lock together with the process's descriptors, which the next block
    // needs, as it takes the same lock without waiting.
    worker.kill();
  }
  // The lock itself, held by the test.
  {
    // This time there is no worker at all, which shows that the lock alone decides and not some
    // trace of a running command. The descriptor stays open across the cancel, since closing it
    // would release the lock.
    int fd = ::open((state + "/" + upload.OperationID).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    CliRun r = runCli(args("zarar-cancel", {"-id", upload.OperationID}));
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, held);
    EXPECT_TRUE(transferring());
  }

  // Both holders are gone, so the same command that was refused twice now goes through.
  CliRun cancelled = runCli(args("zarar-cancel", {"-id", upload.OperationID}));
  EXPECT_EQ(cancelled.status, 0) << cancelled.err;
  EXPECT_EQ(cancelled.err, "");
  // The byte count stays at 102400: cancelling changes the state and removes the local copy, but
  // keeps the record and how far the transfer had come.
  const std::string line =
      "operation_id=" + upload.OperationID + " state=cancelled bytes=102400 revision=0\n";
  EXPECT_EQ(cancelled.out, line);
  EXPECT_FALSE(std::filesystem::exists(spool)) << "the spool copy stayed";
  // Reading it back through a separate command proves that the cancelled state was saved and not
  // just printed.
  EXPECT_EQ(runCli(args("zarar-status", {"-id", upload.OperationID})).out, line);

  // A cancelled operation has its own refusal text, different from the general "not retryable", as
  // its spool copy is gone for good.
  CliRun retried = runCli(args("zarar-retry", {"-id", upload.OperationID}));
  EXPECT_EQ(retried.status, 1);
  EXPECT_EQ(retried.out, "");
  EXPECT_EQ(retried.err, "zarar-retry: Zarar operation was cancelled and cannot be retried\n");
  // Cancelling twice is harmless: the second run succeeds and prints the same line, so a script
  // may repeat it.
  CliRun again = runCli(args("zarar-cancel", {"-id", upload.OperationID}));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, line);

  // A download loses its partial file; a finished operation is not cancelled.
  Operation download = quotedDownload();
  // Moves the quoted download on to the stage at which bytes are being written to the partial
  // file. The token is filled in because a quote that still awaits confirmation has none.
  download.State = zarar::state::Materializing;
  download.ConfirmationToken = Uuid::random().str();
  save(download);
  writeFile(download.PartialPath, "half");
  CliRun dropped = runCli(args("zarar-cancel", {"-id", download.OperationID}));
  EXPECT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_FALSE(std::filesystem::exists(download.PartialPath)) << "the partial file stayed";
  // Cancelling must not promote the half-written partial file to the destination either.
  EXPECT_FALSE(std::filesystem::exists(download.DestinationPath));

  // Published content is out of this machine's hands, so the cancel is refused with status 1 and
  // the state is named in the message.
  Operation published = capturedUpload(zarar::state::Published, 307200);
  CliRun refused = runCli(args("zarar-cancel", {"-id", published.OperationID}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "zarar-cancel: Zarar operation in state published cannot be cancelled\n");
}

TEST_F(ZararCommandTest, ResumeWithoutIdentifierStartsNothing) {
  // The pending upload is one that zarar-resume could continue if it were named, so an unchanged
  // record shows that the command does not pick up work by itself.
  Operation pending = capturedUpload(zarar::state::Transferring, 102400);
  std::string before = readFile(state + "/" + pending.OperationID + "/state.json");
  CliRun r = runCli(args("zarar-resume", {"-timeout", "2s"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zarar-resume: --id is required\n");
  EXPECT_EQ(readFile(state + "/" + pending.OperationID + "/state.json"), before);
}

// An upload whose spool copy is gone pauses, on resume and on every retry: the copy is never made
// again for content whose identity the server may already hold.
TEST_F(ZararCommandTest, AMissingSpoolCopyPausesTheUpload) {
  // The record says ready while its payload is about to be removed, so the loss shows up when the
  // worker opens the spool.
  Operation op = capturedUpload(zarar::state::Ready);
  auto m = zarar::NewManager(state, {});
  ASSERT_EQ(::unlink((*m)->store().spoolPath(op).c_str()), 0);
  const std::string stopped =
      "Zarar operation stopped in state paused; inspect status and retry deliberately\n";
  // The order of the words matters: resume meets the ready record and pauses it, then retry starts
  // from the paused one and must end in the same place.
  for (const std::string word : {"zarar-resume", "zarar-retry"}) {
    CliRun r = runCli(args(word, {"-id", op.OperationID}));
    EXPECT_EQ(r.status, 1) << word;
    // The ID is printed twice: alone when the command starts, so the user has it whatever happens
    // next, and again in the record line once the operation has stopped.
    EXPECT_EQ(r.out, "operation_id=" + op.OperationID + "\noperation_id=" + op.OperationID +
                         " state=paused bytes=0 revision=0\n")
        << word;
    EXPECT_EQ(r.err, word + ": " + stopped);
  }
  auto paused = (*m)->Get(op.OperationID);
  ASSERT_TRUE(paused);
  // Only the prefix is pinned, because the underlying reason follows the colon.
  EXPECT_TRUE(paused->LastError.starts_with("Zarar spool payload unavailable: "))
      << paused->LastError;
}

// The timeout ends the command while a window waits on the server. The record stays where the
// worker left it (a cancellation is not recorded), so that zarar-resume continues it.
TEST_F(ZararCommandTest, TimeoutEndsTheWaitAndLeavesTheRecordResumable) {
  // Starting from failed shows that the retry did move the record: after the timeout it must be
  // found in a state that a worker set, not back in failed.
  Operation op = capturedUpload(zarar::state::Failed, 0);
  CliRun r = runCli(args("zarar-retry", {"-id", op.OperationID, "-timeout", "1500ms"}));
  EXPECT_EQ(r.status, 1);
  // The ID line stands alone. Unlike an operation that stops by itself, a timeout prints no record
  // line, since the operation has not reached an end.
  EXPECT_EQ(r.out, "operation_id=" + op.OperationID + "\n");
  EXPECT_EQ(r.err, "zarar-retry: context deadline exceeded\n") << "no progress line off a terminal";

  CliRun status = runCli(args("zarar-status", {"-id", op.OperationID}));
  EXPECT_EQ(status.status, 0);
  // Either state is right: it depends on how far the worker had come when the time ran out.
  EXPECT_TRUE(status.out.starts_with("operation_id=" + op.OperationID + " state=ready ") ||
              status.out.starts_with("operation_id=" + op.OperationID + " state=transferring "))
      << status.out;
}

TEST_F(ZararCommandTest, ProgressLineOnlyOnATerminal) {
  Operation op = capturedUpload(zarar::state::Transferring, 102400);
  // At 44 columns the whole line would wrap and each redraw would add a row.
  struct Case {
    // Width 0 stands for a terminal that reports no size, where the whole line is written. That
    // line is 49 characters long, too many for 44 columns, while the part after the command's name
    // takes 35 and fits.
    unsigned short columns;
    std::string line;
  } cases[] = {
      {0, "zarar-resume: transferring 100.0 KiB of 300.0 KiB"},
      {44, "transferring 100.0 KiB of 300.0 KiB"},
  };
  // Both cases resume the same operation. That works because a timeout leaves the record as it
  // was, so the second run again starts at 102400 bytes, which is 100.0 KiB.
  for (const auto& c : cases) {
    TerminalRun r = runCliOnTerminal(
        args("zarar-resume", {"-id", op.OperationID, "-timeout", "2s"}), c.columns);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "operation_id=" + op.OperationID + "\n")
        << "standard output stays as documented";
    // One line, rewritten in place and cleared before the failure line.
    EXPECT_TRUE(r.terminal.starts_with("\r\033[K" + c.line)) << r.terminal;
    // The carriage return before the final line feed is the terminal's own doing: it turns each
    // line feed of the program into the pair.
    EXPECT_TRUE(r.terminal.ends_with("\r\033[Kzarar-resume: context deadline exceeded\r\n"))
        << r.terminal;
    // The first line feed found is the last character of the output, so none was written while the
    // progress line was being redrawn.
    EXPECT_EQ(r.terminal.find('\n'), r.terminal.size() - 1) << "more than one line: " << r.terminal;
  }
}

// Off a terminal, -progress writes one plain line per interval for a log, here while a window
// waits on a server that never answers; the result and failure lines stay as they were.
TEST_F(ZararCommandTest, PlainProgressLinesAtTheIntervalOffATerminal) {
  Operation op = capturedUpload(zarar::state::Failed, 0);
  // At most about thirty intervals of 50ms fit into 1500ms. The check below asks for three, which
  // leaves room for a slow machine and still tells repeated lines from a single one.
  CliRun r = runCli(
      args("zarar-retry", {"-id", op.OperationID, "-timeout", "1500ms", "-progress", "50ms"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "operation_id=" + op.OperationID + "\n");
  std::vector<std::string> lines = linesOf(r.err);
  // This has to stop the test, since back and pop_back on an empty vector are undefined.
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_EQ(lines.back(), "zarar-retry: context deadline exceeded");
  lines.pop_back();
  EXPECT_GE(lines.size(), 3u) << "a second and a half at 50ms: " << r.err;
  // Rate and time left may be a dash instead of a number. The total is fixed at 307200 because the
  // record's identity already gives the size.
  const std::regex shape(
      "zarar-retry: progress phase=(ready|transferring) done=[0-9]+ total=307200 "
      "rate=([0-9]+|-) left=([0-9]+|-) elapsed=[0-9]+");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  // A log file must not receive the carriage returns and escape sequences that redraw a line on a
  // terminal.
  EXPECT_EQ(r.err.find_first_of("\r\033"), std::string::npos);
}

// Whatever a worker is blocked in, the command ends within its timeout with one line: here an
// interrupted capture whose source has become a FIFO, whose opening waits for a writer.
TEST_F(ZararCommandTest, ACommandEndsWithinItsTimeoutWhateverItsWorkerIsBlockedIn) {
  // The helper builds a captured upload, which is then turned back into one whose capture was cut
  // short: preparing, and with no identity, as size and hash are known once the source has been
  // read.
  Operation op = capturedUpload(zarar::state::Ready);
  op.Identity.reset();
  op.State = zarar::state::Preparing;
  op.SourcePath = dir / "data.fifo";
  save(op);
  // Nobody opens the other end for writing, so the worker's open blocks inside the kernel, where
  // checking a context between steps cannot reach it.
  ASSERT_EQ(::mkfifo(op.SourcePath.c_str(), 0600), 0);

  const auto start = std::chrono::steady_clock::now();
  // The 30s handed to runCli is far above the 6s checked below, so a command that hangs fails on
  // the measured time.
  CliRun r = runCli(args("zarar-resume", {"-id", op.OperationID, "-timeout", "2s"}), {}, {}, 30s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_LT(took, 6s) << "the timeout and a second for the workers to stop";
  EXPECT_TRUE(r.out.starts_with("operation_id=" + op.OperationID + "\n")) << r.out;
  EXPECT_TRUE(r.err.starts_with("zarar-resume: ")) << r.err;
  // One line feed in all: the blocked worker adds no message of its own to the command's failure
  // line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// An operation that nothing moves any more ends the wait at once with why, after its record.
TEST_F(ZararCommandTest, AnOperationThatNothingMovesEndsTheWait) {
  Operation unsaved = capturedUpload(zarar::state::Transferring, 102400);
  // Resume passes over an operation whose directory is a link, so no worker runs it.
  Operation linked = capturedUpload(zarar::state::Transferring, 102400);
  // The directory is moved away and linked back under its old name. The record can still be read
  // through the usual path, so the command can print it, but no worker will take it up.
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::rename(state + "/" + linked.OperationID,
                          dir / "elsewhere/" + linked.OperationID);
  std::filesystem::create_directory_symlink(dir / "elsewhere/" + linked.OperationID,
                                            state + "/" + linked.OperationID);
  struct Case {
    std::string name;
    std::string id;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {"the state volume is full",
       unsaved.OperationID,
       {"VANTLE_TEST_CRASH=state.json:fail-write=ENOSPC"},
       "write " + state + "/" + unsaved.OperationID + "/state.json: no space left on device"},
      {"nothing runs it",
       linked.OperationID,
       {},
       "Zarar operation " + linked.OperationID + " is not running"},
  };
  for (const auto& c : cases) {
    // The full disk is simulated by a hook, which exists in builds with test hooks only. Without
    // them the write would succeed and the case would wait on the server instead, so it is passed
    // over.
    if (!c.env.empty() && !kTestHooks) continue;
    const auto start = std::chrono::steady_clock::now();
    CliRun r = runCli(args("zarar-resume", {"-id", c.id, "-timeout", "20s"}), c.env, {}, 60s);
    // Half of the 20s timeout: ending sooner shows that the command noticed the standstill and did
    // not merely run out of time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    // The record line shows what is on disk, still transferring at 102400 bytes: in the first case
    // the new state could not be written, and in the second nobody touched it.
    EXPECT_EQ(r.out, "operation_id=" + c.id + "\noperation_id=" + c.id +
                         " state=transferring bytes=102400 revision=0\n")
        << c.name;
    EXPECT_EQ(r.err, "zarar-resume: " + c.err + "\n") << c.name;
  }
}

// A record whose partial file is another file of the user's: no command deletes, truncates or
// replaces that file, and the record does not stop unrelated uploads.
TEST_F(ZararCommandTest, ARecordNamingAnotherFileTouchesNothingAndBlocksNothing) {
  const std::string victim = dir.file("victim", "precious");
  // Plants a record that names the victim as its partial file. It is saved in its valid form first
  // and the path is then swapped in the JSON text, so the wrong path does not go through the
  // store's save.
  auto planted = [&](std::string_view st) {
    Operation op = quotedDownload();
    op.State = st;
    save(op);
    const std::string path = state + "/" + op.OperationID + "/state.json";
    std::string text = readFile(path);
    // This relies on the path standing in the JSON letter for letter. Were it not found, replace
    // would throw and the test would fail here, not go on with an untouched record.
    text.replace(text.find(op.PartialPath), op.PartialPath.size(), victim);
    writeFile(path, text);
    return op.OperationID;
  };
  const std::string local = planted(zarar::state::Local);
  const std::string quoted = planted(zarar::state::AwaitingConfirmation);
  const std::string refused = "invalid Zarar partial path\n";

  CliRun resumed = runCli(args("zarar-resume", {"-id", local}));
  EXPECT_EQ(resumed.status, 1);
  EXPECT_EQ(resumed.out, "");
  EXPECT_TRUE(resumed.err.ends_with("\nzarar-resume: " + refused)) << resumed.err;
  // Just one ID was asked for, yet both records are reported as skipped: resuming looks through
  // all the records and passes over those it refuses, while the one asked for also becomes the
  // command's failure.
  for (const std::string& id : {local, quoted}) {
    EXPECT_NE(resumed.err.find(" skipping Zarar operation " + id + ": " + refused),
              std::string::npos)
        << resumed.err;
  }

  CliRun confirmed = runCli(args("zarar-get-confirm", {"-id", quoted}));
  EXPECT_EQ(confirmed.status, 1);
  EXPECT_EQ(confirmed.out, "");
  EXPECT_EQ(confirmed.err, "zarar-get-confirm: " + refused);
  // The victim is read after both commands that could have written, truncated or renamed over it.
  EXPECT_EQ(readFile(victim), "precious");

  writeFile(dir / "data.bin", std::string(4096, 'd'));
  CliRun put = runCli(args("zarar-put", {"-repo", kRepo, "-path", "big/new.bin", "-source",
                                         dir / "data.bin", "-timeout", "1500ms"}));
  // The upload fails on the timeout, as any would against the silent server, and not on the
  // planted records. Its ID on standard output shows that it was started.
  EXPECT_EQ(put.status, 1);
  EXPECT_TRUE(put.out.starts_with("operation_id=")) << put.out;
  EXPECT_TRUE(put.err.ends_with("\nzarar-put: context deadline exceeded\n")) << put.err;
}

// Calls the waiting function directly, with a manager in this process and workers launched by
// hand, so that whether a worker runs and what the record says can be set independently.
TEST(ZararWaitTest, StopsAtTheAwaitedAndStoppedStatesAndWhenNothingMovesTheRecord) {
  TempDir dir;
  auto m = zarar::NewManager(dir / "state", {});
  ASSERT_TRUE(m) << m.error().message();
  Operation op{
      .Schema = std::string(zarar::OperationSchema),
      .OperationID = Uuid::random().str(),
      .ServerID = "realm-a",
      .Direction = std::string(zarar::DirectionGet),
      .LogicalRepoID = kRepo,
      .LogicalPath = "a.bin",
      .DestinationPath = dir / "a.bin",
      .CreatedAt = formatRFC3339(systemNow()),
  };
  op.PartialPath = zarar::partialPathFor(op.DestinationPath, op.OperationID);
  // The cancelled case has a running worker on purpose: a stopped state ends the wait even while
  // something still runs. The two quoting cases differ in the worker alone, and so in the verdict.
  struct Case {
    std::string_view state;
    bool moving;  // a worker of the manager runs the operation
    std::string err;
  } cases[] = {
      {zarar::state::Quoting, true, "context deadline exceeded"},
      {zarar::state::Quoting, false, "Zarar operation " + op.OperationID + " is not running"},
      {zarar::state::Failed, false,
       "Zarar operation stopped in state failed; inspect status and retry deliberately"},
      {zarar::state::Cancelled, true,
       "Zarar operation stopped in state cancelled; inspect status and retry deliberately"},
  };
  for (const auto& c : cases) {
    op.State = c.state;
    ASSERT_OK((*m)->store().save(op));
    // Each case has its own stop context. The launched worker does nothing but wait for it, which
    // makes the manager report the operation as running for as long as the case lasts.
    Context stop = Context::Background().withCancel();
    if (c.moving) {
      (*m)->workers().launch(stop, op.OperationID,
                             [](const Context& ctx, const std::string&) { ctx.wait(); });
    }
    int polls = 0;
    // With 700ms and a poll every 300ms, the record is read at about 0, 300 and 600ms, so three
    // polls are expected. The bounds of two and four allow for uneven timing.
    Error err = cli::waitZarar(Context::Background().withTimeout(700ms), **m, op.OperationID,
                               [&](const Operation&) { polls++; });
    EXPECT_EQ(err ? err.message() : "ok", c.err) << c.state << (c.moving ? " moving" : "");
    if (c.moving && c.state == zarar::state::Quoting) {
      EXPECT_GE(polls, 2) << "polled once at the start and then every 300 ms";
      EXPECT_LE(polls, 4);
    } else {
      // In the other cases the first reading settles the matter, so the callback sees the record
      // once and the wait does not sleep.
      EXPECT_EQ(polls, 1);
    }
    stop.cancel();
    // The cases share one operation ID, so a worker left over from this one would make the next
    // look as if it were running.
    ASSERT_TRUE(eventually([&] { return !(*m)->running(op.OperationID); }));
  }

  // A worker that saves the awaited state and ends while the record is being read: the verdict
  // is the record's, never "not running".
  op.OperationID = Uuid::random().str();
  // The new ID changes the derived partial path, so it has to be computed again before the save.
  op.PartialPath = zarar::partialPathFor(op.DestinationPath, op.OperationID);
  op.State = zarar::state::Materializing;
  op.GenerationID = kGen;
  op.ConfirmationToken = kUnknownRepo;
  op.Identity = zarar::Identity{kRepo, "a.bin", kGen, 10, std::string(64, 'e')};
  ASSERT_OK((*m)->store().save(op));
  // Lets the callback below decide when the worker may finish. It is atomic because the worker's
  // thread polls it while the test's thread sets it.
  std::atomic<bool> finish{false};
  (*m)->workers().launch(Context::Background(), op.OperationID,
                         [&](const Context&, const std::string&) {
                           while (!finish) std::this_thread::sleep_for(1ms);
                           // The worker edits a copy, as op is also read by the test's thread. It
                           // saves before it returns, so once it no longer counts as running the
                           // final state is on disk.
                           Operation done = op;
                           done.State = zarar::state::Local;
                           done.BytesHave = 10;
                           (void)(*m)->store().save(done);
                         });
  Error err = cli::waitZarar(
      Context::Background().withTimeout(30s), **m, op.OperationID, [&](const Operation&) {
        // The callback is handed a record that still says materializing, then holds the wait back
        // until the worker has saved and gone. A wait that judged by that stale record and the
        // missing worker would report "not running"; it has to read the record again.
        finish = true;
        ASSERT_TRUE(eventually([&] { return !(*m)->running(op.OperationID); }));
      });
  EXPECT_FALSE(err) << err.message();
}

// What the progress line is told of a record: the capture's and the window's own counts where the
// record lags behind them, and no movement where the server or the disk works.
TEST(ZararOutputTest, ProgressOfARecord) {
  // No identity yet: while the source is being captured, the total has to come from ReservedBytes,
  // here 3 * 1024 * 1024 = 3145728.
  Operation put{.Direction = "put", .ReservedBytes = 3 * 1024 * 1024, .State = "preparing"};
  Operation moving = put;
  moving.State = "transferring";
  moving.Identity = zarar::Identity{.ExpectedSize = 1073741824};
  // 201326592 is 192 MiB of a 1 GiB upload. The window's own count in the first transferring case
  // is 268435456, or 256 MiB, so the larger figure is shown; with a count of 0 the record's figure
  // stands.
  moving.BytesHave = 201326592;
  Operation committing = moving;
  committing.State = "committing";
  committing.BytesHave = 1073741824;
  Operation quoting{.Direction = "get", .State = "quoting"};
  Operation materializing{.Direction = "get",
                          .Identity = zarar::Identity{.ExpectedSize = 4096},
                          .State = "materializing",
                          .BytesHave = 1024};
  struct Case {
    Operation op;
    // Captured counts the bytes read from the source so far, and reached is the position inside
    // the current transfer. The committing case passes a reached of 5 to show that it cannot pull
    // a complete upload back.
    std::int64_t captured, reached;
    Progress want;
  } cases[] = {
      {put, 1000, 0, {.phase = "preparing", .done = 1000, .total = 3145728}},
      {moving, 0, 268435456, {.phase = "transferring", .done = 268435456, .total = 1073741824}},
      {moving, 0, 0, {.phase = "transferring", .done = 201326592, .total = 1073741824}},
      {committing,
       0,
       5,
       {.phase = "committing", .done = 1073741824, .total = 1073741824, .moving = false}},
      {quoting, 0, 0, {.phase = "quoting", .done = 0, .total = -1, .moving = false}},
      {materializing, 0, 2048, {.phase = "materializing", .done = 2048, .total = 4096}},
  };
  // A quote has no size to show yet, which the expected total of -1 expresses. Where moving is not
  // written in the table, the default of Progress is what is expected.
  for (const auto& c : cases) {
    Progress got = cli::zararProgress(c.op, c.captured, c.reached);
    EXPECT_EQ(got.phase, c.want.phase);
    EXPECT_EQ(got.done, c.want.done) << c.want.phase;
    EXPECT_EQ(got.total, c.want.total) << c.want.phase;
    EXPECT_EQ(got.moving, c.want.moving) << c.want.phase;
  }
}

}  // namespace
}  // namespace vantle::testing
