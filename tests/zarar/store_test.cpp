/*
 * Checks the life of an operation record: what validation accepts, how a save replaces the file on
 * disk, how records are read back and listed, and how a cancel ends an operation. The tests start
 * from a valid upload or download, change a detail and go through the manager's store, so
 * validation runs before a record is written. Most use the same operation ID and hence the same
 * directory, which is why loops clear it or restore the record between rounds. The cancel tests
 * add payload and partial files, and use `flock` on the operation's directory to stand for another
 * process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/file.h"
#include "base/timestamp.h"
#include "base/unique_fd.h"
#include "foundation/durable.h"
#include "foundation/logger.h"
#include "support/error_text.h"
#include "support/eventually.h"
#include "support/ok.h"
#include "support/temp_dir.h"
#include "zarar/manager.h"

namespace vantle::zarar {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::readFile;
using testing::TempDir;

constexpr const char* kOp = "3d0c7e52-9b1a-4c8f-a6e2-5f4b3a2d1c0e";
constexpr const char* kStoreRepo = "0b8c4d36-4a1f-4f0e-9d52-7a4c1e2b9f10";
constexpr const char* kStoreGen = "5f2e8a71-3c9d-4b6e-8f1a-2d7c9e0b4a63";

// An empty `spoolRoot` clears the volume, the device and the reservation along with it. The four
// form one binding: a version 2 upload with none of them and one with just some of them are
// refused with different messages.
Operation upload(const std::string& spoolRoot = "/spool") {
  bool bound = !spoolRoot.empty();
  return Operation{
      .Schema = std::string(OperationSchema),
      .OperationID = kOp,
      .ServerID = "realm",
      .Direction = std::string(DirectionPut),
      .LogicalRepoID = kStoreRepo,
      .LogicalPath = "docs/a.bin",
      .GenerationID = kStoreGen,
      .SourcePath = "/data/a.bin",
      .SpoolRoot = spoolRoot,
      .SpoolVolumeID = bound ? "vol" : "",
      .SpoolDeviceID = bound ? "dev" : "",
      .ReservedBytes = bound ? 1000 : 0,
      .State = std::string(state::Preparing),
      .CreatedAt = "2026-01-02T03:04:05.123456789Z",
  };
}

// Has no generation ID, which is valid while the state is Quoting. The partial path must be the
// destination followed by `.vantle-zarar-`, the operation ID and `.partial`; a test that changes
// the destination has to derive it again.
Operation download() {
  return Operation{
      .Schema = std::string(OperationSchema),
      .OperationID = kOp,
      .ServerID = "realm",
      .Direction = std::string(DirectionGet),
      .LogicalRepoID = kStoreRepo,
      .LogicalPath = "docs/a.bin",
      .Revision = 4,
      .DestinationPath = "/dst/a.bin",
      .PartialPath = std::string("/dst/a.bin.vantle-zarar-") + kOp + ".partial",
      .State = std::string(state::Quoting),
      .CreatedAt = "2026-01-02T03:04:05Z",
  };
}

// Repository and path come from the operation, so the result matches it. The generation is the
// fixed `kStoreGen`, so the operation has to carry that same ID for the two to agree.
Identity identityOf(const Operation& op) {
  return {op.LogicalRepoID, op.LogicalPath, kStoreGen, 1000, std::string(64, 'e')};
}

using testing::message;

TEST(OperationTest, ValidationTable) {
  // The failing cases start from a record that is otherwise valid, so the message shows which rule
  // refused it. `make` is a function so that each case builds its own record just before it is
  // checked. A name beginning with v1 means the legacy schema, which may lack a spool binding but
  // must not contain one.
  struct Case {
    std::string name;
    std::function<Operation()> make;
    std::string want;
  } cases[] = {
      {"upload", [] { return upload(); }, "ok"},
      {"quoting download without generation", [] { return download(); }, "ok"},
      {"materializing download without generation",
       [] {
         // Differs from the accepted download above in its state alone, which shows that a missing
         // generation is excused by Quoting and not by the direction.
         Operation op = download();
         op.State = std::string(state::Materializing);
         return op;
       },
       "invalid empty Zarar generation ID"},
      {"upload without generation",
       [] {
         Operation op = upload();
         op.GenerationID = "";
         return op;
       },
       "invalid empty Zarar generation ID"},
      {"upper-case generation",
       [] {
         Operation op = upload();
         op.GenerationID = "5F2E8A71-3C9D-4B6E-8F1A-2D7C9E0B4A63";
         return op;
       },
       "invalid Zarar generation ID"},
      {"unknown schema",
       [] {
         Operation op = upload();
         op.Schema = "vantle.zarar-operation/v3";
         return op;
       },
       "unsupported Zarar operation schema"},
      {"blank server",
       [] {
         Operation op = upload();
         op.ServerID = " \t";
         return op;
       },
       "invalid Zarar operation identity"},
      {"bad path",
       [] {
         Operation op = upload();
         op.LogicalPath = ".vantle-whales/x";
         return op;
       },
       "invalid Zarar logical target"},
      {"identity of another path",
       [] {
         Operation op = upload();
         // The identity is valid in itself and only then made to differ in its path, so the
         // refusal comes from comparing it with the operation.
         op.Identity = identityOf(op);
         op.Identity->LogicalPath = "docs/b.bin";
         return op;
       },
       "invalid Zarar operation content identity"},
      {"identity that fails its rules",
       [] {
         Operation op = upload();
         op.Identity = identityOf(op);
         op.Identity->ExpectedSize = 0;
         return op;
       },
       "invalid Zarar operation content identity"},
      {"v2 upload without spool", [] { return upload(""); },
       "Zarar PUT operation has no spool binding"},
      {"v2 upload with half a spool binding",
       [] {
         Operation op = upload("");
         op.ReservedBytes = 5;
         return op;
       },
       "incomplete Zarar spool binding"},
      {"v1 upload without spool",
       [] {
         Operation op = upload("");
         op.Schema = std::string(LegacyOperationSchema);
         return op;
       },
       "ok"},
      {"v1 with reserved bytes",
       [] {
         Operation op = upload("");
         op.Schema = std::string(LegacyOperationSchema);
         op.ReservedBytes = 5;
         return op;
       },
       "legacy Zarar operation cannot contain a spool binding"},
      {"v2 download with spool",
       [] {
         // The binding is complete and its root absolute; it is refused because a download must
         // not have one at all.
         Operation op = download();
         op.SpoolRoot = "/spool";
         op.SpoolVolumeID = op.SpoolDeviceID = "v";
         op.ReservedBytes = 5;
         return op;
       },
       "invalid Zarar spool binding"},
      {"relative spool root", [] { return upload("spool"); }, "invalid Zarar spool binding"},
      {"reservation over the limit",
       [] {
         Operation op = upload();
         op.ReservedBytes = MaxGenerationSize + 1;
         return op;
       },
       "invalid Zarar spool binding"},
      {"bad timestamp",
       [] {
         Operation op = upload();
         op.CreatedAt = "yesterday";
         return op;
       },
       "invalid Zarar operation timestamp"},
      {"download whose partial file is another file",
       [] {
         Operation op = download();
         op.PartialPath = "/home/user/.profile";
         return op;
       },
       "invalid Zarar partial path"},
      {"download whose partial file is named after another operation",
       [] {
         Operation op = download();
         // The form is right and the ID is a valid UUID, but it is not this operation's. Checking
         // the suffix alone would let one operation claim another's partial file.
         op.PartialPath = "/dst/a.bin.vantle-zarar-5f2e8a71-3c9d-4b6e-8f1a-2d7c9e0b4a63.partial";
         return op;
       },
       "invalid Zarar partial path"},
      {"download to a relative destination",
       [] {
         Operation op = download();
         op.DestinationPath = "dst/a.bin";
         // Derived again so that it matches the relative destination; otherwise the mismatch would
         // cause the same message and hide the rule being tested.
         op.PartialPath = partialPathFor(op.DestinationPath, op.OperationID);
         return op;
       },
       "invalid Zarar partial path"},
      {"upload with a partial file",
       [] {
         Operation op = upload();
         op.PartialPath = "/data/a.bin.partial";
         return op;
       },
       "invalid Zarar partial path"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(validateOperation(c.make())), c.want) << c.name;
}

class OperationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The detour through `..` is deliberate: the root must be stored in its cleaned form, which
    // the first test compares as text.
    Outcome<std::unique_ptr<Manager>> m = NewManager(tmp_ / "ops/../ops", {});
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(*m);
  }
  TempDir tmp_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(OperationStoreTest, NewManagerCleansAndCreatesTheRootOwnerOnly) {
  EXPECT_EQ(manager_->Root, tmp_ / "ops");
  EXPECT_EQ(testing::modeOf(manager_->Root), 0700u);
  EXPECT_EQ(manager_->WindowSize, 67108864);
  EXPECT_EQ(message(NewManager("ops", {}).error()), "Zarar operation root must be absolute");
}

TEST_F(OperationStoreTest, SaveWritesTheRecordPrivatelyAndGetReadsItBack) {
  Operation op = upload();
  std::vector<std::string> seen;
  // A second manager on the same root gets a fixed clock and a change hook. It does the save while
  // `manager_` does the reading, so the values compared have passed through the file. The save
  // also puts the new `UpdatedAt` into the caller's own record.
  Dependencies deps;
  deps.OnChange = [&](const Operation& saved) { seen.push_back(saved.UpdatedAt); };
  deps.now = [] { return *parseRFC3339("2026-05-06T07:08:09.5Z"); };
  Outcome<std::unique_ptr<Manager>> pinned = NewManager(manager_->Root, {}, deps);
  ASSERT_TRUE(pinned);
  ASSERT_OK((*pinned)->store().save(op));
  EXPECT_EQ(op.UpdatedAt, "2026-05-06T07:08:09.5Z");
  EXPECT_EQ(op.CreatedAt, "2026-01-02T03:04:05.123456789Z");
  EXPECT_EQ(seen, std::vector<std::string>{"2026-05-06T07:08:09.5Z"});

  std::string path = manager_->store().statePath(kOp);
  EXPECT_EQ(path, tmp_ / "ops/" + kOp + "/state.json");
  EXPECT_EQ(testing::modeOf(path), 0600u);
  EXPECT_EQ(testing::modeOf(tmp_ / "ops/" + kOp), 0700u);
  std::string text = readFile(path);
  EXPECT_TRUE(
      text.starts_with("{\n  \"schema\": \"vantle.zarar-operation/v2\",\n  \"operation_id\""));
  EXPECT_TRUE(text.ends_with("\"\n}\n"));
  EXPECT_EQ(text.find("identity"), std::string::npos);  // optional members left out
  EXPECT_NE(text.find("\"bytes_have\": 0"), std::string::npos);

  Outcome<Operation> back = manager_->Get(kOp);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->UpdatedAt, op.UpdatedAt);
  EXPECT_EQ(back->SpoolRoot, "/spool");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_ / "ops/" + kOp),
                          std::filesystem::directory_iterator{}),
            1);  // no temporary file left
}

TEST_F(OperationStoreTest, AnInvalidRecordIsNeverWritten) {
  // Validation comes before anything is created, so the refusal leaves not even the operation's
  // directory behind.
  Operation op = upload("");
  EXPECT_EQ(message(manager_->store().save(op)), "Zarar PUT operation has no spool binding");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "ops/" + kOp));
}

TEST_F(OperationStoreTest, ATerminalStateIsNeverOverwritten) {
  Operation op = upload();
  op.State = std::string(state::Published);
  op.PublishedRevision = 9;
  ASSERT_OK(manager_->store().save(op));
  std::string first = op.UpdatedAt;

  Operation late = op;
  late.State = std::string(state::Failed);
  late.LastError = "late worker";
  EXPECT_EQ(message(manager_->store().save(late)), "Zarar terminal state cannot be overwritten");
  EXPECT_EQ(manager_->Get(kOp)->State, "published");

  Dependencies deps;
  // Saving the same terminal state again is allowed; only a change of state is refused. The clock
  // runs an hour ahead so that the new `UpdatedAt` must differ from the first.
  deps.now = [] { return systemNow() + std::chrono::hours(1); };
  Outcome<std::unique_ptr<Manager>> later = NewManager(manager_->Root, {}, deps);
  ASSERT_TRUE(later);
  ASSERT_OK((*later)->store().save(op));
  EXPECT_NE(manager_->Get(kOp)->UpdatedAt, first);

  // A record that does not decode does not protect itself.
  testing::writeFile(manager_->store().statePath(kOp), "{\"state\": \"published\", \"x\": 1}");
  // The text claims to be published but has an unknown member, so it does not decode, and the same
  // save that was refused above now goes through.
  EXPECT_OK(manager_->store().save(late));
  EXPECT_EQ(manager_->Get(kOp)->State, "failed");
}

TEST_F(OperationStoreTest, GetRefusesNonCanonicalIdsAndReportsAMissingRecord) {
  EXPECT_EQ(message(manager_->Get("3D0C7E52-9B1A-4C8F-A6E2-5F4B3A2D1C0E").error()),
            "Zarar operation ID must be a canonical UUID");
  Outcome<Operation> missing = manager_->Get(kOp);
  ASSERT_FALSE(missing);
  EXPECT_EQ(errnoOf(missing.error()), ENOENT);

  testing::writeFile(manager_->store().statePath(kOp),
                     "{\"schema\": \"vantle.zarar-operation/v2\", \"extra\": 1}");
  EXPECT_EQ(message(manager_->Get(kOp).error()), "unknown member \"extra\"");
}

TEST_F(OperationStoreTest, ListOrdersOldestFirstRefusesForeignDirectoriesAndSkipsFiles) {
  // By time, not by text: a whole second has no fraction and is older than every fraction of it.
  const char* ids[] = {
      "ffffffff-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
      "88888888-0000-4000-8000-000000000003", "55555555-0000-4000-8000-000000000005"};
  // The expected order is 0, .1, .2 and .3 seconds, which is `ids[3]`, `ids[0]`, `ids[2]`,
  // `ids[1]`. Sorting the text would put the whole second last, because `.` comes before `Z`, and
  // sorting by ID would begin with `ids[1]`.
  const char* created[] = {"2026-01-01T00:00:00.1Z", "2026-01-01T00:00:00.3Z",
                           "2026-01-01T00:00:00.2Z", "2026-01-01T00:00:00Z"};
  for (int i = 0; i < 4; i++) {
    Operation op = upload();
    op.OperationID = ids[i];
    op.CreatedAt = created[i];
    ASSERT_OK(manager_->store().save(op));
  }
  testing::writeFile(manager_->Root + "/notes.txt", "not a record");
  // What a kill during an operation's first save leaves: its directory and a temporary.
  testing::writeFile(manager_->Root + "/44444444-0000-4000-8000-000000000004/.state-1.tmp", "{");
  Outcome<std::vector<Operation>> all = manager_->List();
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> order;
  for (const Operation& op : *all) order.push_back(op.OperationID);
  EXPECT_EQ(order, (std::vector<std::string>{ids[3], ids[0], ids[2], ids[1]}));

  // A stray file is passed over, but a directory is taken for an operation, and one whose name is
  // not a canonical UUID fails the whole listing.
  std::filesystem::create_directory(manager_->Root + "/tmp");
  EXPECT_EQ(message(manager_->List().error()), "Zarar operation ID must be a canonical UUID");
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, since an empty string is found at every position.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Logger lines written while `run` runs.
std::string loggedDuring(const std::function<void()>& run) {
  TempDir dir;
  File out = *openFile(dir / "log", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // `setOutput` returns the descriptor used before, which is put back once `run` returns. `out`
  // has to stay open until then, because the logger writes to its descriptor.
  int previous = foundation::setOutput(out.fd());
  run();
  foundation::setOutput(previous);
  return readFile(dir / "log");
}

// A record that names another file as its partial file, or sits in another operation's
// directory, would have a resume delete that file or a confirmation overwrite it.
TEST_F(OperationStoreTest, ARecordNamingFilesNotItsOwnIsRefusedAndPassedOverByTheListing) {
  const std::string other = "00000000-0000-4000-8000-00000000000b";
  Operation valid = download();
  ASSERT_OK(manager_->store().save(valid));
  Operation put = upload();
  put.OperationID = "00000000-0000-4000-8000-00000000000c";
  ASSERT_OK(manager_->store().save(put));
  const std::string record = readFile(manager_->store().statePath(kOp));
  const std::string putRecord = readFile(manager_->store().statePath(put.OperationID));

  // In the first case the partial path is replaced before the ID. It contains the ID, so the other
  // order would change it first and the search for the original path would find nothing. In the
  // other two the text is untouched and only the directory is wrong: the download is caught by its
  // partial path, which must carry the directory's ID, and the upload, having none, by its
  // identity.
  struct Case {
    std::string name;
    std::string dir;
    std::string text;
    std::string want;
  } cases[] = {
      {"a partial file that is another file", "00000000-0000-4000-8000-00000000000a",
       replaced(replaced(record, valid.PartialPath, "/dst/notes.txt"), kOp,
                "00000000-0000-4000-8000-00000000000a"),
       "invalid Zarar partial path"},
      {"a download in another operation's directory", other, record, "invalid Zarar partial path"},
      {"an upload in another operation's directory", "00000000-0000-4000-8000-00000000000d",
       putRecord, "invalid Zarar operation identity"},
  };
  for (const Case& c : cases) testing::writeFile(manager_->store().statePath(c.dir), c.text);

  for (const Case& c : cases) {
    Outcome<Operation> got = manager_->Get(c.dir);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_TRUE(got.error().is(ErrForeignRecord)) << c.name;
  }
  Outcome<std::vector<Operation>> all;
  // `Get` fails on each of these records, but the listing drops them with one log line apiece and
  // still returns the two good ones. One bad record thus cannot hide the other operations.
  std::string log = loggedDuring([&] { all = manager_->List(); });
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  // The download was created at 05 seconds sharp and the upload 0.123456789 seconds later, so the
  // download comes first.
  EXPECT_EQ((*all)[0].OperationID, kOp);
  EXPECT_EQ((*all)[1].OperationID, put.OperationID);
  for (const Case& c : cases) {
    EXPECT_NE(log.find(" zarar:  skipping Zarar operation " + c.dir + ": " + c.want + "\n"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

// What stands at the record's name is read before every save; anything but a regular file
// stops the save before a byte is written.
TEST_F(OperationStoreTest, SaveRefusesWhatIsNotARegularFileAtTheRecord) {
  Operation op = upload();
  const std::string path = manager_->store().statePath(kOp);
  const std::string victim = tmp_.file("victim", "kept");
  std::filesystem::create_directories(tmp_ / "ops/" + kOp);
  // Opening a FIFO for reading normally blocks until a writer appears, and following the link
  // would read or replace `victim`. Each case therefore checks for a prompt refusal from both save
  // and get, for unchanged contents in `victim`, and for a directory that holds nothing but the
  // planted entry.
  struct Case {
    std::string name;
    std::function<void()> plant;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"link", [&] { std::filesystem::create_symlink(victim, path); }},
  };
  for (const Case& c : cases) {
    c.plant();
    EXPECT_EQ(message(manager_->store().save(op)), path + " is not a regular file") << c.name;
    EXPECT_EQ(message(manager_->Get(kOp).error()), path + " is not a regular file") << c.name;
    EXPECT_EQ(readFile(victim), "kept") << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_ / "ops/" + kOp),
                            std::filesystem::directory_iterator{}),
              1)
        << c.name << ": something was written beside it";
    std::filesystem::remove(path);
  }
}

TEST_F(OperationStoreTest, ProfilesAreLookedUpByServer) {
  foundation::Profile a{.ServerID = "a", .Address = "first"};
  // Has the same server ID as `a` on purpose: the later profile in the list replaces the earlier
  // one.
  foundation::Profile b{.ServerID = "a", .Address = "second"};
  Servers servers({a, b}, {});
  EXPECT_EQ(servers.profile("a")->Address, "second");
  EXPECT_EQ(message(servers.profile("b").error()), "Zarar server profile \"b\" is unavailable");
  Operation op = upload();
  op.ServerID = "b";
  EXPECT_EQ(message(servers.transport(op).error()), "Zarar server profile \"b\" is unavailable");
}

TEST_F(OperationStoreTest, PathHelpersFollowTheSpoolRoot) {
  // The trailing slash must not lead to a double slash in the joined paths. An operation without a
  // spool root falls back to the manager's root, so its spool directory is the one that also holds
  // its record.
  Operation op = upload(tmp_ / "spool/");
  EXPECT_EQ(manager_->store().spoolDir(op), tmp_ / "spool/" + kOp);
  EXPECT_EQ(manager_->store().spoolPath(op), tmp_ / "spool/" + kOp + "/payload.ready");
  Operation legacy = download();
  EXPECT_EQ(manager_->store().spoolDir(legacy), manager_->Root + "/" + kOp);
  EXPECT_EQ(effectiveSpoolRoot(legacy, manager_->Root + "/"), manager_->Root);
}

#if defined(VANTLE_TEST_HOOKS) && VANTLE_TEST_HOOKS
// Runs a save in a child process that the crash hook kills at `point`; true when it was killed.
bool saveKilledAt(Manager& m, Operation op, const std::string& point) {
  pid_t pid = ::fork();
  // The variable is set in the child alone, so saves in the parent are not affected. `_exit` ends
  // the child without running destructors, which would otherwise delete the temporary directory
  // the parent still uses.
  if (pid == 0) {
    ::setenv("VANTLE_TEST_CRASH", ("state.json:" + point).c_str(), 1);
    Error err = m.store().save(op);
    ::_exit(err ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Just a death by SIGKILL counts. If the save never reaches the named point, the child exits
  // normally and the result is false, so a step name that no longer matches fails the test.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(OperationStoreTest, ASaveKilledAtEachDurableStepLeavesAWholeRecord) {
  Operation old = upload();
  ASSERT_OK(manager_->store().save(old));
  // Eight steps, each with a kill before and after it, give 16 points. The rename is what makes
  // the new record visible: after-rename, before-syncdir and after-syncdir must show `ready`, and
  // the other 13 must still show `preparing`. A reader finds a whole record in either case.
  const std::string steps[] = {"create", "chmod",  "write",  "sync",
                               "close",  "harden", "rename", "syncdir"};
  for (const std::string& step : steps) {
    for (const std::string when : {"before-", "after-"}) {
      std::string point = when + step;
      Operation next = old;
      next.State = std::string(state::Ready);
      EXPECT_TRUE(saveKilledAt(*manager_, next, point)) << point;
      Outcome<Operation> now = manager_->Get(kOp);
      ASSERT_TRUE(now) << point << ": " << now.error().message();
      bool renamed = point == "after-rename" || step == "syncdir";
      EXPECT_EQ(now->State, renamed ? "ready" : "preparing") << point;
      // Puts the old state back for the next point. It also shows that whatever the killed save
      // left in the directory does not stop a later save.
      Operation back = old;
      ASSERT_OK(manager_->store().save(back)) << point;
    }
  }
}
#endif

// Holds an operation's lock as another process would: its own open of the directory.
UniqueFd holdDirectory(const std::string& dir) {
  // A `flock` lock belongs to the open file description, so this separate open conflicts with the
  // manager's lock even within one process. An invalid descriptor means that the directory could
  // not be opened or that the lock is taken; closing a valid one lets the lock go.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  return fd;
}

// Operations with their files on disk, as a cancel finds them.
class CancelTest : public OperationStoreTest {
 protected:
  // An upload whose copy, and a capture a kill interrupted, sit in a spool outside the records.
  Operation spooledUpload(std::string_view st) {
    // The spool root lies outside the operation root, so the copy and the record are in different
    // directories and a cancel has to deal with both. A failed upload gets an error text so that
    // its clearing can be seen.
    Operation op = upload(tmp_ / "spool");
    op.State = st;
    if (st == state::Failed) op.LastError = "window refused";
    EXPECT_OK(store().save(op));
    testing::writeFile(store().spoolPath(op), std::string(1000, 'u'));
    testing::writeFile(store().spoolDir(op) + "/.capture-1.tmp", "partly");
    return op;
  }

  // A confirmed download with its partial file beside the destination's name.
  Operation partialDownload(std::string_view st) {
    // Generation, identity and token are filled in because the states after Quoting need more than
    // `download()` provides. The destination moves below `tmp_`, so the partial path is derived
    // again or validation would refuse the record.
    Operation op = download();
    op.GenerationID = kStoreGen;
    op.Identity = identityOf(op);
    op.ConfirmationToken = "7a1e3c5b-2d4f-4e6a-8b9c-0d1e2f3a4b5c";
    op.DestinationPath = tmp_ / "a.bin";
    op.PartialPath = partialPathFor(op.DestinationPath, kOp);
    op.State = st;
    EXPECT_OK(store().save(op));
    testing::writeFile(op.PartialPath, "half");
    return op;
  }

  Store& store() { return manager_->store(); }
  std::string opDir() { return tmp_ / (std::string("ops/") + kOp); }
};

TEST_F(CancelTest, TheOperationLockHasOneHolderAndAWorkerWaitsForIt) {
  // The ID is checked before it becomes part of a path, so `../ops` cannot reach outside its
  // place. A valid ID without a directory succeeds, though there is nothing to lock.
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"3D0C7E52-9B1A-4C8F-A6E2-5F4B3A2D1C0E", "Zarar operation ID must be a canonical UUID"},
      {"../ops", "Zarar operation ID must be a canonical UUID"},
      {kOp, "ok"},  // no directory yet: nothing to guard
  };
  for (const Case& c : cases) {
    Outcome<foundation::FileLock> held = store().lockOperation(c.id);
    EXPECT_EQ(held ? "ok" : held.error().message(), c.want) << c.id;
  }

  partialDownload(state::Materializing);
  UniqueFd other = holdDirectory(opDir());
  ASSERT_TRUE(other.valid());
  Outcome<foundation::FileLock> refused = store().lockOperation(kOp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            std::string("Zarar operation ") + kOp + " is held by another process");
  EXPECT_TRUE(refused.error().is(ErrOperationHeld));

  // A worker waits while another process works on the operation, and runs once it is let go.
  std::atomic<int> runs{0};
  // Serves as a gate: the worker counts its run and then blocks until the test cancels this
  // context, which keeps the lock held for the checks in between.
  Context release = Context::Background().withCancel();
  manager_->workers().launch(Context::Background(), kOp, [&](const Context&, const std::string&) {
    ++runs;
    release.wait();
  });
  // That the worker does not run can only be seen by giving it time to do so. It already counts as
  // running while it waits for the lock, and closing `other` is what lets it start.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs.load(), 0) << "ran while another process held the operation";
  EXPECT_TRUE(manager_->running(kOp));
  other.reset();
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));

  // While it runs, it holds the lock, and a cancel is refused without touching anything.
  EXPECT_FALSE(holdDirectory(opDir()).valid());
  Outcome<Operation> cancel = manager_->Cancel(kOp);
  ASSERT_FALSE(cancel);
  EXPECT_TRUE(cancel.error().is(ErrOperationHeld)) << cancel.error().message();
  EXPECT_EQ(manager_->Get(kOp)->State, "materializing");
  EXPECT_TRUE(std::filesystem::exists(partialPathFor(tmp_ / "a.bin", kOp)));

  release.cancel();
  ASSERT_TRUE(eventually([&] { return !manager_->running(kOp); }));
  // The descriptor returned here is a temporary that closes at the end of the statement, so the
  // lock is free again for the cancel that follows.
  EXPECT_TRUE(holdDirectory(opDir()).valid()) << "the lock outlived its worker";
  Outcome<Operation> freed = manager_->Cancel(kOp);
  EXPECT_TRUE(freed) << freed.error().message();
}

TEST_F(CancelTest, ACancelSavesCancelledAndRemovesTheSpoolCopyAndThePartialFile) {
  struct Case {
    std::string_view state;
    bool upload;
  } cases[] = {
      {state::Preparing, true},
      {state::Transferring, true},
      {state::Committing, true},
      {state::Failed, true},
      {state::Paused, true},
      {state::Quoting, false},
      {state::AwaitingConfirmation, false},
      {state::Materializing, false},
      {state::Verifying, false},
      {state::Failed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.upload ? " upload" : " download"));
    Operation op = c.upload ? spooledUpload(c.state) : partialDownload(c.state);
    Outcome<Operation> cancelled = manager_->Cancel(kOp);
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    EXPECT_EQ(cancelled->State, "cancelled");
    Outcome<Operation> stored = manager_->Get(kOp);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->State, "cancelled");
    EXPECT_EQ(stored->LastError, "");
    EXPECT_EQ(stored->BytesHave, op.BytesHave);
    EXPECT_FALSE(std::filesystem::exists(store().spoolPath(op)));
    // An upload's spool directory lies outside the records and must be gone, which also requires
    // the interrupted capture to be deleted. For a download the same call names the operation's
    // own directory, which has to stay because it holds the record.
    EXPECT_EQ(std::filesystem::exists(store().spoolDir(op)), !c.upload) << "the outside spool directory stayed";
    EXPECT_FALSE(std::filesystem::exists(partialPathFor(tmp_ / "a.bin", kOp)));
    EXPECT_TRUE(std::filesystem::exists(opDir() + "/state.json"));

    // Cancelling again is harmless; the record stays as it was.
    std::string before = testing::readFile(store().statePath(kOp));
    Outcome<Operation> again = manager_->Cancel(kOp);
    EXPECT_TRUE(again) << again.error().message();
    // The text is compared byte for byte, so a second cancel may not even refresh `UpdatedAt`.
    EXPECT_EQ(testing::readFile(store().statePath(kOp)), before);
    // The next case uses the same ID, and its save would be refused as overwriting a terminal
    // state if the cancelled record were still there.
    std::filesystem::remove_all(opDir());
  }
}

TEST_F(CancelTest, AFinishedOperationIsNotCancelledAndKeepsItsFiles) {
  Operation published = spooledUpload(state::Published);
  published.PublishedRevision = 7;
  // The helper has already saved the record as published; adding the revision works because the
  // state stays the same.
  ASSERT_OK(store().save(published));
  Outcome<Operation> refused = manager_->Cancel(kOp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Zarar operation in state published cannot be cancelled");
  EXPECT_TRUE(std::filesystem::exists(store().spoolPath(published)));
  std::filesystem::remove_all(opDir());

  partialDownload(state::Local);
  refused = manager_->Cancel(kOp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Zarar operation in state local cannot be cancelled");
  EXPECT_EQ(manager_->Get(kOp)->State, "local");
}

// Nothing moves a cancelled operation again: not a retry, not a resume, not a late worker, not a
// late save. A resume only removes the files that a cancel cut short left behind.
TEST_F(CancelTest, ACancelledOperationIsNeverTakenUpAgain) {
  for (bool isUpload : {true, false}) {
    SCOPED_TRACE(isUpload ? "upload" : "download");
    // The record is saved as cancelled while its files are still in place, which is what remains
    // when a cancel is cut short after its save and before the removal. The record's text is kept
    // to show that nothing below rewrites it.
    Operation op = isUpload ? spooledUpload(state::Cancelled) : partialDownload(state::Cancelled);
    const std::string before = testing::readFile(store().statePath(kOp));

    Outcome<Operation> retried = manager_->Retry(Context::Background(), kOp);
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().message(), "Zarar operation was cancelled and cannot be retried");

    // Resume deletes the leftover files but starts no worker, hence the check that nothing is
    // running.
    ASSERT_OK(manager_->Resume(Context::Background()));
    EXPECT_FALSE(manager_->running(kOp));
    EXPECT_FALSE(std::filesystem::exists(store().spoolPath(op))) << "resume left the spool copy";
    EXPECT_FALSE(std::filesystem::exists(store().spoolDir(op) + "/.capture-1.tmp"));
    EXPECT_FALSE(std::filesystem::exists(partialPathFor(tmp_ / "a.bin", kOp))) << "resume left the partial file";

    // Starts the worker directly, past the checks in retry and resume, with the step that fits the
    // direction. It has to end by itself and leave the record alone.
    manager_->workers().start(Context::Background(), kOp,
                              isUpload ? Workers::Step::Put : Workers::Step::Get);
    ASSERT_TRUE(eventually([&] { return !manager_->running(kOp); }));
    // Plays a worker that still holds the operation in memory and reports a failure too late; the
    // store has to refuse it by looking at the record on disk.
    Operation late = op;
    late.State = std::string(state::Failed);
    EXPECT_EQ(message(store().save(late)), "Zarar terminal state cannot be overwritten");
    EXPECT_EQ(testing::readFile(store().statePath(kOp)), before);
    std::filesystem::remove_all(opDir());
  }
}

}  // namespace
}  // namespace vantle::zarar
