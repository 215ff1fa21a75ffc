#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace vantle {
namespace {

TEST(ReadRegularFileTest, ReadsWholeFilesUpToTheBound) {
  testing::TempDir dir;
  std::string path = dir.file("ten", "0123456789");
  for (std::size_t limit : {10, 11, 1 << 20}) {
    Outcome<std::string> got = readRegularFile(path, limit, Links::Refuse);
    ASSERT_TRUE(got) << limit << ": " << got.error().message();
    EXPECT_EQ(*got, "0123456789") << limit;
  }
  Outcome<std::string> over = readRegularFile(path, 9, Links::Refuse);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), path + " is larger than 9 bytes");
  // A file whose size the system does not report is still cut at the bound.
  Outcome<std::string> proc = readRegularFile("/proc/self/maps", 16, Links::Follow);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message(), "/proc/self/maps is larger than 16 bytes");
}

// Whatever stands at a state file's name, the reader answers at once with one line naming it.
TEST(ReadRegularFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  testing::TempDir dir;
  std::string target = dir.file("target", "kept");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  // A reader that waited on the FIFO would be ended here instead of hanging the suite.
  ::alarm(30);
  struct Case {
    std::string name;
    Links links;
    std::string want;  // empty: the content of the target
  };
  for (const Case& c : {
           Case{"fifo", Links::Refuse, dir / "fifo" + " is not a regular file"},
           Case{"fifo", Links::Follow, dir / "fifo" + " is not a regular file"},
           Case{"link", Links::Refuse, dir / "link" + " is not a regular file"},
           Case{"link", Links::Follow, ""},
           Case{"zero", Links::Follow, dir / "zero" + " is not a regular file"},
           Case{"dir", Links::Refuse, dir / "dir" + " is not a regular file"},
           Case{"absent", Links::Refuse, "open " + dir / "absent" + ": no such file or directory"},
       }) {
    Outcome<std::string> got = readRegularFile(dir / c.name, 1 << 20, c.links);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, "kept");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  ::alarm(0);
  EXPECT_EQ(errnoOf(readRegularFile(dir / "absent", 1, Links::Refuse).error()), ENOENT);

  // Writing opens refuse the same way; a FIFO without a reader does not wait either.
  Outcome<File> fifo = openRegularFile(dir / "fifo", O_WRONLY, Links::Refuse);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), dir / "fifo" + " is not a regular file");
  Outcome<File> created =
      openRegularFile(dir / "new", O_RDWR | O_CREAT | O_EXCL, Links::Refuse, 0600);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(::fcntl(created->fd(), F_GETFL) & O_NONBLOCK, 0);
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
