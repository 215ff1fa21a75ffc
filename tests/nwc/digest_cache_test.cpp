/*
 * Checks a cache of SHA-256 digests that is kept in a file between runs and bound to one
 * repository and one head revision. An entry is found by its path together with the revision in
 * which that node last changed, so a new node at an old path misses. The tests follow a cache
 * through load, remember, save and reload, and then through advance or followOwnCommit as the head
 * moves. They also cover the refusal of unsuitable files and the digests that must wait until the
 * keyword properties are known.
 */
#include "nwc/digest_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/ok.h"
#include "support/temp_dir.h"

namespace vantle::nwc {
namespace {

using testing::readFile;
using testing::writeFile;

const std::string kUUID = "8b7e1d34-0000-4000-8000-000000000001";
const std::string kRoot = "svn+ssh://host/repo";
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Keeps the warnings next to the cache that caused them, so that a test can tell a silent drop
// from a reported one.
struct Loaded {
  nwcDigestCache cache;
  std::vector<std::string> warnings;
};

// The head is the repository's current revision as the caller knows it. The defaults match the
// repository that the sound records below are written for.
Loaded load(const std::string& path, std::int64_t head, const std::string& uuid = kUUID,
            const std::string& root = kRoot) {
  Loaded l;
  l.cache = nwcDigestCache::load(path, uuid, root, head,
                                 [&](std::string_view w) { l.warnings.emplace_back(w); });
  return l;
}

TEST(NwcDigestCache, KeepsDigestsPerNodeAcrossRunsInAPrivateFile) {
  testing::TempDir dir;
  const std::string path = nwcDigestCache::pathFor(dir.path(), "wc-01");
  EXPECT_EQ(path, dir.path() + "/wc-01.nwc-digests");

  Loaded fresh = load(path, 4);
  EXPECT_TRUE(fresh.warnings.empty());
  EXPECT_TRUE(fresh.cache.empty());
  fresh.cache.remember("a/b.txt", 3, kA);
  fresh.cache.remember("a/bc.txt", 4, kB);
  fresh.cache.remember("later.txt", 9, kB);  // newer than the head it is valid at: not kept
  ASSERT_OK(fresh.cache.save());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Loaded again = load(path, 7);
  EXPECT_TRUE(again.warnings.empty());
  // Loading at head 7 does not move the cache forward. It stays valid at 4 until advance is told
  // which paths changed in between.
  EXPECT_EQ(again.cache.validAt(), 4);
  EXPECT_EQ(again.cache.lookup("a/b.txt", 3), kA);
  EXPECT_EQ(again.cache.lookup("a/b.txt", 5), std::nullopt);  // a new node at the same path
  EXPECT_EQ(again.cache.lookup("later.txt", 9), std::nullopt);

  // A path added, replaced or deleted since takes the digests at and below it, not its siblings.
  again.cache.advance({"a/b.txt"}, 7);
  EXPECT_EQ(again.cache.validAt(), 7);
  EXPECT_EQ(again.cache.lookup("a/b.txt", 3), std::nullopt);
  EXPECT_EQ(again.cache.lookup("a/bc.txt", 4), kB);
  again.cache.advance({"a"}, 7);
  EXPECT_TRUE(again.cache.empty());
}

TEST(NwcDigestCache, ADamagedOrForeignCacheIsDiscardedWholeWithAWarning) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/wc-01.nwc-digests";
  // The revision and the digest entries are inserted as raw JSON text, so a case can supply
  // malformed entries without a separate builder.
  auto record = [&](const std::string& uuid, const std::string& root, const std::string& rev,
                    const std::string& digests) {
    return R"({"format":2,"uuid":")" + uuid + R"(","root":")" + root + R"(","revision":)" + rev +
           R"(,"digests":{)" + digests + "}}\n";
  };
  // This entry is valid by itself and comes first in the damaged records, so each of them tests
  // that one bad neighbour discards it too.
  const std::string good = R"("ok.txt":{"changed":2,"sha256":")" + kA + R"("})";
  struct Case {
    std::string name;
    std::string text;
    std::string why;
  };
  // An empty reason means that only the warning's prefix is checked, as for the two texts that are
  // not complete JSON. The cut at 60 characters falls inside the "root" key: 20 characters precede
  // the UUID, which takes 36 more.
  const std::vector<Case> cases = {
      {"not JSON", "\x01\x02garbage", ""},
      {"cut short", record(kUUID, kRoot, "5", good).substr(0, 60), ""},
      {"another format", R"({"format":3,"uuid":"x","root":"y","revision":1,"digests":{}})",
       "not a digest cache"},
      {"another repository", record("0000-other", kRoot, "5", good),
       "written for another repository"},
      {"another root", record(kUUID, "svn+ssh://host/other", "5", good),
       "written for another repository"},
      {"a later head", record(kUUID, kRoot, "9", good),
       "written for a later head than the repository's"},
      {"short digest", record(kUUID, kRoot, "5", good + R"(,"b.txt":{"changed":1,"sha256":"abc"})"),
       "damaged entry"},
      {"upper-case digest",
       record(kUUID, kRoot, "5",
              good + R"(,"b.txt":{"changed":1,"sha256":")" + std::string(64, 'A') + R"("})"),
       "damaged entry"},
      {"unsafe path",
       record(kUUID, kRoot, "5", good + R"(,"../b":{"changed":1,"sha256":")" + kA + R"("})"),
       "damaged entry"},
      {"plain not a flag",
       record(kUUID, kRoot, "5",
              good + R"(,"b.txt":{"changed":1,"sha256":")" + kA + R"(","plain":"yes"})"),
       "damaged entry"},
      {"changed after the head",
       record(kUUID, kRoot, "5", good + R"(,"b.txt":{"changed":6,"sha256":")" + kA + R"("})"),
       "damaged entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.text);
    // Head 8 lies between the revisions used in the records: 5 is acceptable, while 9 is later
    // than the repository's head.
    Loaded l = load(path, 8);
    ASSERT_EQ(l.warnings.size(), 1u);
    EXPECT_TRUE(l.warnings[0].starts_with("discarding digest cache " + path + ": "))
        << l.warnings[0];
    if (!c.why.empty()) {
      EXPECT_TRUE(l.warnings[0].ends_with(c.why)) << l.warnings[0];
    }
    // Nothing of it is trusted, not even its sound entries.
    EXPECT_TRUE(l.cache.empty());
    EXPECT_EQ(l.cache.lookup("ok.txt", 2), std::nullopt);
    // A discarded cache starts afresh at the head passed in, 8, and not at the revision 5 that
    // most of the records carry.
    EXPECT_EQ(l.cache.validAt(), 8);
  }

  // The control case: the same record without damage loads silently, so the refusals above come
  // from what each case altered.
  writeFile(path, record(kUUID, kRoot, "5", good));
  Loaded sound = load(path, 8);
  EXPECT_TRUE(sound.warnings.empty());
  EXPECT_EQ(sound.cache.lookup("ok.txt", 2), kA);

  // The earlier format may hold digests of keyword-expanded files: dropped, without a warning.
  std::string earlier = record(kUUID, kRoot, "5", good);
  // The replaced text, quotes and colon included, is 10 characters long, so only the format number
  // changes.
  earlier.replace(earlier.find(R"("format":2)"), 10, R"("format":1)");
  writeFile(path, earlier);
  Loaded dropped = load(path, 8);
  EXPECT_TRUE(dropped.warnings.empty());
  EXPECT_TRUE(dropped.cache.empty());
}

TEST(NwcDigestCache, SvnCatOutputEntersOnlyWhenItCannotHoldAnExpandedKeyword) {
  testing::TempDir dir;
  Loaded l = load(nwcDigestCache::pathFor(dir.path(), "wc-01"), 5);
  // Without a "$" no keyword can have been expanded; with one, the digest waits for the
  // properties.
  l.cache.rememberCat("plain.txt", 2, kA, false);
  l.cache.rememberCat("price.txt", 2, kA, true);
  l.cache.rememberCat("k.txt", 3, kB, true);
  EXPECT_EQ(l.cache.lookup("plain.txt", 2), kA);
  EXPECT_EQ(l.cache.lookup("price.txt", 2), std::nullopt);
  EXPECT_TRUE(l.cache.unsettled());

  // Naming the keyword paths settles both waiting digests at once: price.txt is not among them and
  // enters, k.txt is and gets dropped.
  l.cache.knowKeywords({"k.txt", "k2.txt"});
  EXPECT_FALSE(l.cache.unsettled());
  EXPECT_EQ(l.cache.lookup("price.txt", 2), kA);
  EXPECT_EQ(l.cache.lookup("k.txt", 3), std::nullopt);
  // Once the properties are known, a file with svn:keywords never enters, "$" or not.
  l.cache.rememberCat("k2.txt", 4, kB, false);
  // The "$" no longer delays anything here, because the keyword paths are known and other.txt is
  // not one of them.
  l.cache.rememberCat("other.txt", 4, kB, true);
  EXPECT_EQ(l.cache.lookup("k2.txt", 4), std::nullopt);
  EXPECT_EQ(l.cache.lookup("other.txt", 4), kB);
}

TEST(NwcDigestCache, WhatIsKnownOfPropertiesStaysWithItsNodeAndItsHead) {
  testing::TempDir dir;
  const std::string path = nwcDigestCache::pathFor(dir.path(), "wc-01");
  Loaded l = load(path, 5);
  l.cache.remember("p.txt", 2, kA, /*plain=*/true);
  l.cache.remember("q.txt", 3, kB);
  // The cache holds q.txt as changed in revision 3, so a statement about revision 2 must not mark
  // it.
  l.cache.knowPlain("q.txt", 2);  // another node of the path
  EXPECT_FALSE(l.cache.plain("q.txt", 3));
  l.cache.knowPlain("q.txt", 3);
  ASSERT_OK(l.cache.save());

  // The plain marks must survive the save, whether given with the digest, as for p.txt, or added
  // later, as for q.txt.
  Loaded r = load(path, 7);
  EXPECT_TRUE(r.cache.plain("p.txt", 2));
  EXPECT_FALSE(r.cache.plain("p.txt", 4));
  EXPECT_TRUE(r.cache.plain("q.txt", 3));

  // The head's keyword paths hold over the program's own commit, which sets no property...
  r.cache.knowKeywords({"k.txt"});
  // The committed path loses its digest, since its content has a new revision, while q.txt keeps
  // its own.
  r.cache.followOwnCommit({"p.txt"}, 6);
  EXPECT_EQ(r.cache.lookup("p.txt", 2), std::nullopt);
  EXPECT_EQ(r.cache.lookup("q.txt", 3), kB);
  r.cache.rememberCat("x.txt", 6, kA, true);
  EXPECT_EQ(r.cache.lookup("x.txt", 6), kA);
  // ...but not over a head others may have committed to.
  r.cache.advance({}, 7);
  // The advance named no changed path, yet it ended what was known about keywords. A digest with
  // "$" therefore has to wait again.
  r.cache.rememberCat("y.txt", 7, kA, true);
  EXPECT_EQ(r.cache.lookup("y.txt", 7), std::nullopt);
  EXPECT_TRUE(r.cache.unsettled());
}

}  // namespace
}  // namespace vantle::nwc
