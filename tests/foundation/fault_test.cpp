/*
 * Checks the table of known faults and the Fault values built from it. The catalogue tests walk
 * specs() for form, totals and repeated keys, and look rows up through ByKey. The Fault tests
 * follow a key through New or newFault into a value that carries a catalogue row, details and a
 * cause, and then through an error chain and back out with as and is. Totals and some rows are
 * pinned exactly, so a change to the table has to be matched here.
 */
#include "foundation/fault.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace vantle::foundation {
namespace {

// Shared by the tests below, so that the cause found in a chain can be compared with the very
// error that was put in.
const Error ErrUnderneath = Error::New("command 'commit' failed: exit status 1");

TEST(FaultCatalogue, RowsAreWellFormedAndSeveritiesAddUp) {
  const std::vector<Spec>& rows = specs();
  // The size and the two end rows pin the table. The size must agree with the severity totals
  // below: 156 + 24 + 3 = 183.
  ASSERT_EQ(rows.size(), 183u);
  EXPECT_EQ(rows.front().key, "commit.foreign_placeholder_wait");
  EXPECT_EQ(rows.back().key, "update.downloading");

  const std::regex codeForm("[A-Z]+-[0-9]{4}");
  // A key needs at least one dot and may hold only lower-case letters and underscores, so a digit
  // in a key fails here.
  const std::regex keyForm("[a-z_]+(\\.[a-z_]+)+");
  const std::set<std::string> hints{"NONE",          "RETRY",          "RETRY_LOCAL",
                                    "RETRY_BACKOFF", "REQUIRE_ACTION", "ADMIN_ONLY"};
  const std::set<std::string> kinds{"diagnostic", "identifier", "path",  "text",
                                    "timestamp",  "bytes",      "number"};
  std::map<std::string, int> bySeverity;
  std::set<std::string> families, keys, repeatedKeys;
  for (const Spec& s : rows) {
    EXPECT_TRUE(std::regex_match(s.code, codeForm)) << s.code;
    EXPECT_TRUE(std::regex_match(s.key, keyForm)) << s.key;
    EXPECT_TRUE(hints.contains(s.hint)) << s.key;
    EXPECT_FALSE(s.diagnostic.empty()) << s.key;
    for (const Field& f : s.fields) EXPECT_TRUE(kinds.contains(f.kind)) << s.key << " " << f.name;
    // A missing entry starts at zero. A misspelled severity would add a fourth entry to the map
    // and break the comparison after the loop.
    bySeverity[s.severity]++;
    // The family is the part before the dash: "COMMIT-3100" counts as "COMMIT".
    families.insert(s.code.substr(0, s.code.find('-')));
    // insert reports false when the key was seen before, so only repeats are collected.
    if (!keys.insert(s.key).second) repeatedKeys.insert(s.key);
  }
  EXPECT_EQ(bySeverity, (std::map<std::string, int>{{"ERROR", 156}, {"WARN", 24}, {"INFO", 3}}));
  EXPECT_EQ(families.size(), 27u);
  // Exactly these two keys may occur more than once; another duplicate would be hidden from ByKey,
  // which returns the first row.
  EXPECT_EQ(repeatedKeys, (std::set<std::string>{"proto.missing_repo_id", "proto.repo_not_found"}));
}

TEST(FaultCatalogue, RowsRaisedByTheSvnLayerAreExact) {
  const std::vector<Field> detail{{"detail", "diagnostic"}};
  // The values follow the member order of Spec: code, key, severity, hint, fields, diagnostic. The
  // comparison covers the whole row, so a changed wording fails as well.
  const Spec want[] = {
      {"AUTH-4102",
       "auth.failed",
       "ERROR",
       "ADMIN_ONLY",
       {},
       "Authentication failed — check credentials"},
      {"NET-4007",
       "net.unreachable",
       "WARN",
       "RETRY_BACKOFF",
       {},
       "Network unreachable — retrying with backoff"},
      {"NET-4008",
       "net.connection_dropped",
       "WARN",
       "RETRY_BACKOFF",
       {},
       "Connection dropped mid-operation (SSH keepalive timeout)"},
      {"SYNC-2001",
       "sync.working_copy_busy",
       "WARN",
       "RETRY_LOCAL",
       {},
       "Working copy is busy in another local process"},
      {"LOCK-2001", "lock.operation_failed", "ERROR", "REQUIRE_ACTION", detail,
       "Lock operation failed"},
      {"COMMIT-3102",
       "commit.not_versioned",
       "WARN",
       "RETRY_LOCAL",
       {},
       "Path not under version control"},
      {"COMMIT-3100", "commit.failed", "ERROR", "RETRY_LOCAL", detail, "Commit failed"},
  };
  for (const Spec& w : want) {
    const Spec* got = ByKey(w.key);
    ASSERT_NE(got, nullptr) << w.key;
    EXPECT_EQ(*got, w) << w.key;
  }
}

TEST(FaultCatalogue, ByKeyFindsTheFirstRowOfARepeatedKey) {
  // A code does not identify a row: lock.held_by_other has LOCK-2001, and so does
  // lock.operation_failed above. Lookups go by key for that reason.
  struct Case {
    std::string key, code;
  } cases[] = {
      {"proto.repo_not_found", "PROTO-0005"},
      {"proto.missing_repo_id", "PROTO-0004"},
      {"lock.held_by_other", "LOCK-2001"},
      {"update.downloading", "UPDATE-1004"},
  };
  for (const auto& c : cases) {
    const Spec* got = ByKey(c.key);
    ASSERT_NE(got, nullptr) << c.key;
    EXPECT_EQ(got->code, c.code) << c.key;
  }
  // Unknown and empty keys give a null pointer, which callers must check before using the row.
  EXPECT_EQ(ByKey("sync.nothing"), nullptr);
  EXPECT_EQ(ByKey(""), nullptr);
}

TEST(Fault, UncataloguedKeyTakesTheFallbackRow) {
  Fault f = New("sync.nothing");
  EXPECT_EQ(f.error(), "[SYNC-0000] sync.nothing");
  // The fallback copies the sync.unknown row but keeps the key that was asked for, so the message
  // still names the key nobody catalogued.
  Spec expected = *ByKey("sync.unknown");
  expected.key = "sync.nothing";
  // The cast compares only the catalogue part of the fault and leaves its details and cause out.
  EXPECT_EQ(static_cast<const Spec&>(f), expected);
  EXPECT_EQ(f.severity, "ERROR");
  EXPECT_EQ(f.hint, "RETRY_LOCAL");
  EXPECT_EQ(f.diagnostic, "Unexpected error");
}

TEST(Fault, OwnsItsDetails) {
  EXPECT_TRUE(New("commit.failed", {}).details.empty());

  std::map<std::string, std::string> details{{"detail", "out of date"}};
  Fault f = New("commit.failed", details);
  // Changing the caller's map after the fault was built shows that the fault holds its own copy.
  details["detail"] = "changed";
  details["extra"] = "x";
  EXPECT_EQ(f.details, (std::map<std::string, std::string>{{"detail", "out of date"}}));
}

TEST(Fault, ErrorText) {
  // Built by hand, without New, to reach texts that a catalogued fault can't produce. With a code
  // but no key the space after the bracket remains, a cause alone is printed without any prefix,
  // and an empty fault falls back to a fixed text.
  Fault codeOnly;
  codeOnly.code = "NET-4007";
  Fault causeOnly;
  causeOnly.cause = ErrUnderneath;
  struct Case {
    Fault fault;
    std::string want;
  } cases[] = {
      {New("commit.failed", {{"detail", "x"}}, ErrUnderneath),
       "[COMMIT-3100] commit.failed: command 'commit' failed: exit status 1"},
      {New("auth.failed"), "[AUTH-4102] auth.failed"},
      {codeOnly, "[NET-4007] "},
      {causeOnly, "command 'commit' failed: exit status 1"},
      {Fault{}, "vantle fault"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fault.error(), c.want);
}

TEST(Fault, TravelsInAnErrorChainAndSeesThroughToItsCause) {
  Error err = wrap("commit", newFault("commit.failed", {{"detail", "x"}}, ErrUnderneath));
  EXPECT_EQ(err.message(),
            "commit: [COMMIT-3100] commit.failed: command 'commit' failed: exit status 1");
  // The search goes through both layers: from the wrapper to the fault, and from the fault through
  // unwrap() to its cause.
  EXPECT_TRUE(is(err, ErrUnderneath));
  const Fault* f = as<Fault>(err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->key, "commit.failed");
  EXPECT_EQ(f->details.at("detail"), "x");
  EXPECT_EQ(f->unwrap(), ErrUnderneath);

  Error bare = newFault("net.unreachable");
  EXPECT_EQ(bare.message(), "[NET-4007] net.unreachable");
  // A fault made without a cause must report none, so that a walk along the chain ends there.
  EXPECT_FALSE(bare.cause());
  EXPECT_EQ(as<Fault>(Error::New("plain")), nullptr);
}

}  // namespace
}  // namespace vantle::foundation
