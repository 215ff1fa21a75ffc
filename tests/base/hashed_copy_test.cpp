/*
 * Checks copyHashed, which copies one open file to another and returns the byte count and SHA-256
 * of what it copied. The tests feed it patterned data from a temporary directory and vary size,
 * chunk, limit, failures and refusals. Digests are compared with sha256Hex over the same bytes. A
 * copy can hash on a thread of its own, so each test notes the thread count beforehand and expects
 * it to return afterwards.
 */
#include "base/hashed_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/sha256.h"
#include "support/footprint.h"
#include "support/temp_dir.h"

namespace vantle {
namespace {

// The chunk size expected when the options name none; the progress counts and the byte positions
// below are built on it.
constexpr std::size_t kChunk = 1 << 20;

// Bytes that differ from chunk to chunk, so that chunks hashed out of order or twice change the
// digest.
std::string patterned(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : data) {
    // Unsigned arithmetic wraps modulo 2^32. The low byte of this sequence repeats every 256
    // steps, which would make all chunks of 1 << 20 bytes alike, so the next line takes the top
    // byte.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// A joined thread may still be listed for a moment while the kernel releases it; a thread left
// running never goes.
void expectThreadsBackTo(std::size_t count) {
  // Waits at most 5000 rounds of a millisecond or slightly more, and leaves as soon as the count
  // matches. The count is read afresh below, so running out of rounds shows up as a failed
  // expectation.
  for (int i = 0; i < 5000 && testing::Footprint::now().threads != count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(testing::Footprint::now().threads, count);
}

// Moves the File out of the outcome to hand it to the caller. The mode 0600 counts only when the
// flags include O_CREAT.
File open(const std::string& path, int flags) {
  auto file = openFile(path, flags | O_CLOEXEC, 0600);
  EXPECT_TRUE(file) << file.error().message();
  return std::move(*file);
}

TEST(CopyHashed, CopiesAndDigestsExactlyTheBytesOfEverySize) {
  const std::size_t threads = testing::Footprint::now().threads;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kChunk, 5 * kChunk + 1}) {
    SCOPED_TRACE(size);
    testing::TempDir dir;
    const std::string data = patterned(size);
    File in = open(dir.file("in", data), O_RDONLY);
    File out = open(dir / "out", O_WRONLY | O_CREAT);
    std::vector<std::int64_t> progress;
    auto copy = copyHashed(in, out, [&](std::int64_t copied) { progress.push_back(copied); });
    ASSERT_TRUE(copy) << copy.error().message();
    EXPECT_EQ(copy->bytes, static_cast<std::int64_t>(size));
    EXPECT_EQ(copy->sha256, sha256Hex(data));
    EXPECT_EQ(testing::readFile(dir / "out"), data);
    // One call per chunk, rounded up: size 0 gives none, size 1 gives one, and 5 * kChunk + 1
    // gives six.
    EXPECT_EQ(progress.size(), (size + kChunk - 1) / kChunk);
    EXPECT_EQ(progress.empty() ? 0 : progress.back(), static_cast<std::int64_t>(size));
    expectThreadsBackTo(threads);
  }
}

TEST(CopyHashed, ReadAndWriteFailuresEndTheCopyWithTheirTexts) {
  testing::TempDir dir;
  const std::string source = dir.file("in", patterned(3 * kChunk));
  const int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  struct Case {
    std::string name;
    File in, out;
    // Called after each chunk is written.
    std::function<void(const File& in, std::int64_t copied)> midway;
    std::string want;
  };
  // Writing to a descriptor opened O_RDONLY fails with EBADF, and /dev/full answers writes with
  // ENOSPC, so both write failures come from the system itself.
  Case cases[] = {
      {"a directory as the source", open(dir.path(), O_RDONLY),
       open(dir / "out1", O_WRONLY | O_CREAT), nullptr, "read " + dir.path() + ": is a directory"},
      {"reading fails once the digest thread runs", open(source, O_RDONLY),
       open(dir / "out2", O_WRONLY | O_CREAT),
       [&](const File& in, std::int64_t copied) {
         // Puts the directory under the source's descriptor number once two of the three chunks
         // are written. The next read fails with EISDIR, while the File still reports the source's
         // path.
         if (copied == 2 * kChunk) ::dup2(dirFd, in.fd());
       },
       "read " + source + ": is a directory"},
      {"a read-only target", open(source, O_RDONLY), open(source, O_RDONLY), nullptr,
       "write " + source + ": bad file descriptor"},
      {"a full device", open(source, O_RDONLY), open("/dev/full", O_WRONLY), nullptr,
       "write /dev/full: no space left on device"},
  };
  const std::size_t threads = testing::Footprint::now().threads;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three of the four rows have no midway step, and calling an empty std::function would throw.
    auto copy = copyHashed(c.in, c.out, [&](std::int64_t copied) {
      if (c.midway) c.midway(c.in, copied);
    });
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message(), c.want);
    expectThreadsBackTo(threads);
  }
  ::close(dirFd);
}

TEST(CopyHashed, LargerChunksAndACheckBeforeEveryRead) {
  testing::TempDir dir;
  const std::size_t chunk = 4 * kChunk;
  const std::string data = patterned(2 * chunk + 7);
  const std::size_t threads = testing::Footprint::now().threads;

  File in = open(dir.file("in", data), O_RDONLY);
  File out = open(dir / "out", O_WRONLY | O_CREAT);
  std::vector<std::int64_t> progress;
  int checks = 0;
  auto copy =
      copyHashed(in, out,
                 HashedCopyOptions{.chunk = chunk,
                                   .beforeRead = [&] { return ++checks, Error(); },
                                   .progress = [&](std::int64_t c) { progress.push_back(c); }});
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->sha256, sha256Hex(data));
  EXPECT_EQ(progress, (std::vector<std::int64_t>{static_cast<std::int64_t>(chunk),
                                                 static_cast<std::int64_t>(2 * chunk),
                                                 static_cast<std::int64_t>(data.size())}));
  // Two full chunks and a last one of 7 bytes take three checks; no further check follows the
  // short chunk.
  EXPECT_EQ(checks, 3);

  // A refusal after the first chunk stops the copy there, with the refusal's own error.
  const Error stop = Error::New("stopped");
  File in2 = open(dir / "in", O_RDONLY);
  File out2 = open(dir / "out2", O_WRONLY | O_CREAT);
  // The first check passes and the second returns stop, so exactly one chunk reaches the target.
  int reads = 0;
  auto stopped = copyHashed(in2, out2, HashedCopyOptions{.chunk = chunk, .beforeRead = [&] {
                                                           return ++reads > 1 ? stop : Error();
                                                         }});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(stop));
  EXPECT_EQ(testing::readFile(dir / "out2").size(), chunk);
  expectThreadsBackTo(threads);
}

// A limit reads no byte beyond it, whether it falls inside the first chunk, on a chunk's edge or
// past the end of the input.
TEST(CopyHashed, ALimitEndsTheCopyAsTheEndOfTheInputWould) {
  testing::TempDir dir;
  const std::string data = patterned(2 * kChunk + 7);
  const std::string source = dir.file("in", data);
  const std::size_t threads = testing::Footprint::now().threads;
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{1}, std::int64_t{kChunk},
                             std::int64_t{kChunk + 1}, std::int64_t{3 * kChunk}}) {
    SCOPED_TRACE(limit);
    File in = open(source, O_RDONLY);
    // The rounds share one target. Truncating it keeps bytes of an earlier round from standing in
    // for ones this round failed to write.
    File out = open(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
    auto copy = copyHashed(in, out, HashedCopyOptions{.limit = limit});
    ASSERT_TRUE(copy) << copy.error().message();
    // substr cuts at the end of the data, so the limit of 3 * kChunk expects the whole input of 2
    // * kChunk + 7 bytes.
    const std::string copied = data.substr(0, static_cast<std::size_t>(limit));
    EXPECT_EQ(copy->bytes, static_cast<std::int64_t>(copied.size()));
    EXPECT_EQ(copy->sha256, sha256Hex(copied));
    // Comparing inside EXPECT_TRUE keeps megabytes of raw data out of a failure report.
    EXPECT_TRUE(testing::readFile(dir / "out") == copied) << "the copy holds other bytes";
    // Seeking by 0 from the current position moves nothing and returns how far the copy has read.
    EXPECT_EQ(::lseek(in.fd(), 0, SEEK_CUR), static_cast<off_t>(copied.size()))
        << "read beyond the limit";
    expectThreadsBackTo(threads);
  }
}

}  // namespace
}  // namespace vantle
