#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace vantle {
namespace {

TEST(ReadFileTest, StopsAtTheLimit) {
  testing::TempDir dir;
  std::string path = dir.file("ten", "0123456789");
  struct Case {
    std::size_t limit;
    std::string want;
  };
  for (const Case& c : {Case{0, ""}, Case{4, "0123"}, Case{10, "0123456789"},
                        Case{11, "0123456789"}, Case{kWholeFile, "0123456789"}}) {
    Outcome<std::string> got = readFile(path, c.limit);
    ASSERT_TRUE(got) << c.limit << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.limit;
  }
  // An endless file costs the limit and no more.
  Outcome<std::string> zeros = readFile("/dev/zero", (3 << 20) + 5);
  ASSERT_TRUE(zeros) << zeros.error().message();
  EXPECT_EQ(zeros->size(), (3u << 20) + 5);
}

TEST(ReadFileTest, FailuresNameTheStepAndThePath) {
  testing::TempDir dir;
  Outcome<std::string> missing = readFile(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir / "absent" + ": no such file or directory");
  EXPECT_EQ(errnoOf(missing.error()), ENOENT);

  Outcome<std::string> directory = readFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
  EXPECT_EQ(errnoOf(directory.error()), EISDIR);
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceUnlessReleased) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    EXPECT_EQ(fd.release(), raw);
    EXPECT_FALSE(fd.valid());
  }
  EXPECT_TRUE(isOpen(raw));

  // Taking another descriptor closes the one held.
  int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  {
    UniqueFd fd(raw);
    fd = UniqueFd(other);
    EXPECT_FALSE(isOpen(raw));
    EXPECT_TRUE(isOpen(other));
  }
  EXPECT_FALSE(isOpen(other));
}

}  // namespace
}  // namespace vantle
