/*
 * Checks how an upload's spool volume is chosen and how free space is judged. The selection tests
 * share a fixture whose hooks read its fields at call time: a test sets `candidates_` or
 * `sourceDevice_`, calls `selectSpool` and compares the volume or the refusal. Uploads are saved
 * through the manager's store, because outstanding reservations are added up from its records. The
 * later tests work on real directories and file systems, covering the selection without hooks, the
 * byte count, the directory clean-up and `ensureSpace`.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "base/uuid.h"
#include "support/error_text.h"
#include "support/ok.h"
#include "support/temp_dir.h"
#include "zarar/manager.h"

namespace vantle::zarar {
namespace {

using testing::TempDir;

constexpr const char* kSpoolRepo = "0b8c4d36-4a1f-4f0e-9d52-7a4c1e2b9f10";
constexpr const char* kSpoolGen = "5f2e8a71-3c9d-4b6e-8f1a-2d7c9e0b4a63";
constexpr std::int64_t kGiB = 1073741824;

using testing::message;

// The margin is the larger of 64 MiB and a twentieth of the size, rounded down. At 1342177299 a
// twentieth is 67108864.95, which still gives 67108864; one byte more gives exactly 67108865, the
// first size at which the percentage wins.
TEST(SpoolTest, SafetyMarginIs64MiBOrFivePercent) {
  struct Case {
    std::int64_t n, margin;
  } cases[] = {
      {0, 67108864},
      {1, 67108864},
      {kGiB, 67108864},
      {1342177299, 67108864},
      {1342177300, 67108865},
      {10 * kGiB, 536870912},
      {MaxGenerationSize, 5368709120},
  };
  for (const Case& c : cases) EXPECT_EQ(safetyMargin(c.n), c.margin) << c.n;
}

// The hooks capture the fixture, so a change to `candidates_` or `sourceDevice_` takes effect at
// the next selection without a new manager. `tmp_` is declared before `manager_` and therefore
// outlives it.
class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dependencies deps;
    deps.SpoolSourceIdentity = [this](const std::string&) -> Outcome<std::array<std::string, 3>> {
      return std::array<std::string, 3>{"src-volume", "src-fs", sourceDevice_};
    };
    deps.SpoolCandidates = [this](const std::string&) -> Outcome<std::vector<spoolCandidate>> {
      return candidates_;
    };
    Outcome<std::unique_ptr<Manager>> m = NewManager(tmp_ / "ops", {}, deps);
    ASSERT_TRUE(m);
    manager_ = std::move(*m);
  }

  // An upload on `volume` reserving `reserved` bytes, in `state`, with `written` bytes in its
  // spool copy.
  void addUpload(const std::string& volume, std::int64_t reserved, std::string_view st,
                 std::int64_t written = 0) {
    Operation op{
        .Schema = std::string(OperationSchema),
        .OperationID = Uuid::random().str(),
        .ServerID = "realm",
        .Direction = std::string(DirectionPut),
        .LogicalRepoID = kSpoolRepo,
        .LogicalPath = "a.bin",
        .GenerationID = kSpoolGen,
        .SpoolRoot = tmp_ / volume,
        .SpoolVolumeID = volume,
        .SpoolDeviceID = "dev",
        .ReservedBytes = reserved,
        .State = std::string(st),
        .CreatedAt = "2026-01-01T00:00:00Z",
    };
    ASSERT_OK(manager_->store().save(op));
    if (written > 0) {
      std::filesystem::create_directories(manager_->store().spoolDir(op));
      // The comma expression makes an empty file first and then passes its path on, as
      // `resize_file` needs a file that exists. Growing it writes no data, so the reservation
      // tests rely on the file's length being counted.
      std::filesystem::resize_file((testing::writeFile(manager_->store().spoolPath(op), ""),
                                    manager_->store().spoolPath(op)),
                                   static_cast<std::uintmax_t>(written));
    }
  }

  spoolCandidate candidate(const std::string& volume, std::int64_t available,
                           const std::string& device = "dev") {
    return {tmp_ / volume, volume, device, available};
  }

  TempDir tmp_;
  std::unique_ptr<Manager> manager_;
  std::vector<spoolCandidate> candidates_;
  std::string sourceDevice_ = "dev";
};

TEST_F(SelectTest, AOneGiBUploadFitsWithExactlyItsMarginLeft) {
  // The need is 1073741824 + 67108864 = 1140850688 bytes, so one byte less is refused and the
  // exact sum is accepted.
  candidates_ = {candidate("v", 1140850687)};
  EXPECT_EQ(message(manager_->spool().selectSpool("/src", kGiB).error()),
            "insufficient space for Zarar spool on eligible local volumes: required=1073741824 "
            "safety=67108864");
  candidates_ = {candidate("v", 1140850688)};
  Outcome<spoolSelection> s = manager_->spool().selectSpool("/src", kGiB);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Root, tmp_ / "v");
  EXPECT_EQ(s->VolumeID, "v");
  EXPECT_EQ(s->DeviceID, "dev");
  EXPECT_EQ(s->ReservedBytes, kGiB);
  EXPECT_EQ(testing::modeOf(tmp_ / "v"), 0700u);
}

// Each unfinished upload on the volume counts its reservation less what its spool copy holds:
// 1000, then 500 - 200 = 300, then 300, then 700 - 700 = 0. Published and cancelled uploads drop
// out, and the Ready one belongs to volume `w`, which leaves 1600.
TEST_F(SelectTest, UnfinishedUploadsReserveWhatTheyHaveNotWritten) {
  addUpload("v", 1000, state::Preparing);
  addUpload("v", 500, state::Failed, 200);
  addUpload("v", 300, state::Paused);
  addUpload("v", 700, state::Transferring, 700);  // spool copy complete: counts 0
  addUpload("v", 4000, state::Published);
  addUpload("v", 4000, state::Cancelled);
  addUpload("w", 9000, state::Ready);
  Outcome<std::int64_t> reserved = manager_->spool().outstandingReservations("v");
  ASSERT_TRUE(reserved) << reserved.error().message();
  EXPECT_EQ(*reserved, 1000 + 300 + 300);

  // A new upload has to fit beside those 1600 bytes. With a margin of 67108864, 67110563 available
  // bytes are one too few for 100 more, and 67110564 are enough.
  std::int64_t margin = safetyMargin(100);
  candidates_ = {candidate("v", 1600 + margin + 99)};
  EXPECT_FALSE(manager_->spool().selectSpool("/src", 100));
  candidates_ = {candidate("v", 1600 + margin + 100)};
  EXPECT_TRUE(manager_->spool().selectSpool("/src", 100));
}

TEST_F(SelectTest, RankingPrefersAnotherDeviceThenRoomThenVolumeName) {
  std::int64_t big = 10 * kGiB;
  // Each request is for one byte, so room is plentiful and the order alone decides. The wanted
  // volume stands second in each list, which a selection taking the first entry would miss. The
  // skipped candidates offer the most room and would win if they were let through.
  struct Case {
    std::string name;
    std::vector<spoolCandidate> candidates;
    std::string want;
  } cases[] = {
      {"more room first", {candidate("a", big), candidate("b", big + 1)}, "b"},
      {"equal room: volume order", {candidate("b", big), candidate("a", big)}, "a"},
      {"another device beats more room",
       {candidate("a", 2 * big), candidate("b", big, "other")},
       "b"},
      {"relative root skipped", {{"rel", "a", "dev", 4 * big}, candidate("b", big)}, "b"},
      {"blank device skipped", {candidate("a", 4 * big, " "), candidate("b", big)}, "b"},
  };
  for (const Case& c : cases) {
    candidates_ = c.candidates;
    Outcome<spoolSelection> s = manager_->spool().selectSpool("/src", 1);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(s->VolumeID, c.want) << c.name;
  }
  // Without a source device nothing counts as another device.
  sourceDevice_ = "";
  candidates_ = {candidate("a", 2 * big), candidate("b", big, "other")};
  EXPECT_EQ(manager_->spool().selectSpool("/src", 1)->VolumeID, "a");
}

TEST_F(SelectTest, RefusalsOfTheSelection) {
  candidates_ = {};
  EXPECT_EQ(message(manager_->spool().selectSpool("/src", 1).error()),
            "no eligible local volume is available for Zarar spool");
  // The relative root is passed over, but the list was not empty, so the refusal speaks of space
  // although 1 GiB would hold one byte and its margin.
  candidates_ = {{"relative", "v", "d", kGiB}};
  EXPECT_EQ(message(manager_->spool().selectSpool("/src", 1).error()),
            "insufficient space for Zarar spool on eligible local volumes: required=1 "
            "safety=67108864");
  // A regular file stands where a parent directory would have to be, so the root cannot be created
  // even though the volume has room.
  testing::writeFile(tmp_ / "file", "x");
  candidates_ = {{tmp_ / "file/under", "v", "d", kGiB}};
  EXPECT_EQ(message(manager_->spool().selectSpool("/src", 1).error()),
            "eligible Zarar spool volumes are not writable");
  const auto unidentified = [](const std::string&) -> Outcome<std::array<std::string, 3>> {
    return fail(Error::New("no such volume"));
  };
  const auto listed = [this](const std::string&) -> Outcome<std::vector<spoolCandidate>> {
    return candidates_;
  };
  EXPECT_EQ(message(Spool(manager_->store(), listed, unidentified).selectSpool("/src", 1).error()),
            "identify Zarar source volume: no such volume");
  const auto unlisted = [](const std::string&) -> Outcome<std::vector<spoolCandidate>> {
    return fail(Error::New("volumes unknown"));
  };
  // Both hooks fail here and the listing's error is the one returned, without a prefix, so it
  // takes precedence over the identity's.
  EXPECT_EQ(
      message(Spool(manager_->store(), unlisted, unidentified).selectSpool("/src", 1).error()),
      "volumes unknown");
}

TEST(SpoolDefaultTest, WithoutHooksTheSpoolIsTheOperationRoot) {
  TempDir tmp;
  Outcome<std::unique_ptr<Manager>> m = NewManager(tmp / "ops", {});
  ASSERT_TRUE(m);
  Outcome<spoolSelection> s = (*m)->spool().selectSpool("/src", 1);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Root, tmp / "ops");
  EXPECT_EQ(s->VolumeID, tmp / "ops");
  EXPECT_EQ(s->DeviceID, tmp / "ops");
}

// Lengths add up to 10 + 5 = 15 for the payload and the capture file. The record is left out, as
// are a directory and a link that merely carry a capture name; following the link would add 100. A
// missing directory counts as 0.
TEST(SpoolDefaultTest, AllocatedBytesCountOnlyTheSpoolCopyAndCaptures) {
  TempDir tmp;
  testing::writeFile(tmp / "s/payload.ready", std::string(10, 'x'));
  testing::writeFile(tmp / "s/.capture-1.tmp", std::string(5, 'x'));
  testing::writeFile(tmp / "s/state.json", std::string(100, 'x'));
  std::filesystem::create_directories(tmp / "s/.capture-dir");
  std::filesystem::create_symlink(tmp / "s/state.json", tmp / "s/.capture-link");
  EXPECT_EQ(spoolAllocatedBytes(tmp / "s"), 15);
  EXPECT_EQ(spoolAllocatedBytes(tmp / "missing"), 0);
}

TEST(SpoolDefaultTest, ExternalSpoolDirectoriesAreRemovedOnlyWhenEmpty) {
  TempDir tmp;
  Outcome<std::unique_ptr<Manager>> m = NewManager(tmp / "ops", {});
  ASSERT_TRUE(m);
  Operation op{.OperationID = "3d0c7e52-9b1a-4c8f-a6e2-5f4b3a2d1c0e", .SpoolRoot = tmp / "spool"};
  std::filesystem::create_directories(tmp / "spool/" + op.OperationID);
  testing::writeFile(tmp / "spool/" + op.OperationID + "/payload.ready", "x");
  (*m)->store().removeExternalSpoolDir(op);
  EXPECT_TRUE(std::filesystem::exists(tmp / "spool/" + op.OperationID));
  std::filesystem::remove(tmp / "spool/" + op.OperationID + "/payload.ready");
  (*m)->store().removeExternalSpoolDir(op);
  EXPECT_FALSE(std::filesystem::exists(tmp / "spool/" + op.OperationID));

  // Without a spool root the spool directory is the operation's own directory below the operation
  // root. It has to stay even when empty, since the record's place is there.
  Operation inRoot{.OperationID = op.OperationID};
  std::filesystem::create_directories(tmp / "ops/" + op.OperationID);
  (*m)->store().removeExternalSpoolDir(inRoot);
  EXPECT_TRUE(std::filesystem::exists(tmp / "ops/" + op.OperationID));
}

TEST(EnsureSpaceTest, MeasuresTheNearestExistingAncestor) {
  TempDir tmp;
  EXPECT_EQ(message(ensureSpace(tmp / "a/b/c", -1)), "Zarar space requirement is invalid");
  EXPECT_EQ(message(ensureSpace(tmp / "not/yet/made", 0)), "ok");
  Outcome<std::int64_t> free = filesystemAvailable(tmp.path());
  ASSERT_TRUE(free);
  // Far beyond what the shared file system could free meanwhile.
  Error err = ensureSpace(tmp / "not/yet", *free + (std::int64_t{1} << 40));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("insufficient space for Zarar: available="))
      << err.message();
  // The measuring call does not climb to an ancestor itself: a missing path is an error that keeps
  // its errno.
  EXPECT_EQ(errnoOf(filesystemAvailable(tmp / "missing").error()), ENOENT);
}

// The mounted file system holds 8 MiB, or 8388608 bytes, which is below the margin of 67108864, so
// even a request for nothing must fail.
TEST(EnsureSpaceTest, EvenZeroBytesNeedTheMargin) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir tmp;
  std::string mnt = tmp / "small";
  std::filesystem::create_directory(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs here";
  }
  // Both results are taken before the unmount and judged after it. A failed ASSERT returns from
  // the test at once and would otherwise leave the file system mounted.
  Outcome<std::int64_t> free = filesystemAvailable(mnt);
  Error err = ensureSpace(mnt + "/dest/file", 0);
  ::umount(mnt.c_str());
  ASSERT_TRUE(free);
  EXPECT_EQ(message(err), fmt::format("insufficient space for Zarar: available={} required=0 "
                                      "safety=67108864",
                                      *free));
}

}  // namespace
}  // namespace vantle::zarar
