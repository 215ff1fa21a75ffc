/*
 * Checks SHA-256 digests of whole strings, of pieces and of a file against the known values for
 * the empty input and for "abc", and pins the error texts for paths that cannot be digested.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace vantle {
namespace {

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, StreamsInPiecesAndStartsOverAfterFinish) {
  EXPECT_EQ(sha256Hex(""), kEmptyDigest);
  EXPECT_EQ(sha256Hex("abc"), kAbcDigest);
  Sha256 digest;
  digest.update("a");
  digest.update(std::string_view());
  digest.update("bc");
  EXPECT_EQ(digest.finishHex(), kAbcDigest);
  // finishHex also resets the digest, so a second call hashes no bytes at all.
  EXPECT_EQ(digest.finishHex(), kEmptyDigest);
}

class Sha256File : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "sha256-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable string.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // rmdir takes only an empty directory, so the file goes first.
    unlink((dir_ + "/abc").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(Sha256File, DigestsTheWholeFileAndReportsPathErrors) {
  std::ofstream(dir_ + "/abc") << "abc";
  Outcome<FileDigest> d = sha256File(dir_ + "/abc");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->hex, kAbcDigest);
  EXPECT_EQ(d->size, 3u);

  EXPECT_EQ(sha256File(dir_ + "/missing").error().message(),
            "open " + dir_ + "/missing: no such file or directory");
  // A directory can be opened; it is the read that fails.
  EXPECT_EQ(sha256File(dir_).error().message(), "read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace vantle
