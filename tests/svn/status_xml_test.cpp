/*
 * Feeds svn status reports to StatusParser and compares the entries it collects, with paths made
 * relative to the root given to its constructor. Input goes in through feed in pieces of any size,
 * and finish then returns either the entries or the error.
 */
#include "svn/status_xml.h"

#include <gtest/gtest.h>

namespace vantle::svn {
namespace {

// The entry under changelist has no counterpart in kWant: entries are taken from the target
// elements.
const std::string kReport = R"(<?xml version="1.0" encoding="UTF-8"?>
<status>
<target path="/wc">
<entry path="/wc"><wc-status item="normal" props="none" revision="3"><commit revision="3"/></wc-status></entry>
<entry path="/wc/zażółć.txt"><wc-status item="modified" props="normal" tree-conflicted="true"/></entry>
<entry path="/wc/d/p"><wc-status item="normal" props="conflicted"/></entry>
<entry path="/wc/c"><wc-status item="conflicted" props="none" tree-conflicted="false"/></entry>
<entry path="new"><wc-status item="unversioned" props="none"/></entry>
<entry path="/elsewhere/x"><wc-status item="external" props="none"/></entry>
</target>
<changelist name="cl"><entry path="/wc/in-changelist"><wc-status item="modified" props="none"/></entry></changelist>
<target path="/wc/other"><entry path="/wc/other"><wc-status item="added" props="none"/></entry></target>
</status>
)";

// The root itself becomes ".", a path outside it climbs with "..", and the relative "new" is kept
// as it is. The last field is true if the item, its properties or its tree is in conflict: d/p
// gets it from props alone, and c despite tree-conflicted="false".
const std::vector<StatusEntry> kWant = {
    {".", "normal", "none", false},        {"zażółć.txt", "modified", "normal", true},
    {"d/p", "normal", "conflicted", true}, {"c", "conflicted", "none", true},
    {"new", "unversioned", "none", false}, {"../elsewhere/x", "external", "none", false},
    {"other", "added", "none", false},
};

TEST(StatusParser, ReadsEntriesOfEveryTargetInDocumentOrder) {
  StatusParser whole("/wc");
  whole.feed(kReport);
  auto got = whole.finish();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, kWant);

  // The report arrives from a pipe in pieces that may split names and characters.
  StatusParser bytewise("/wc");
  for (char c : kReport) bytewise.feed(std::string_view(&c, 1));
  auto pieces = bytewise.finish();
  ASSERT_TRUE(pieces.has_value()) << pieces.error().message();
  EXPECT_EQ(*pieces, kWant);
}

TEST(StatusParser, ReportsMalformedReports) {
  struct Case {
    std::string report, want;
  };
  const Case cases[] = {
      {"", "XML syntax error on line 1: no element found"},
      {"<status>\n<target>", "XML syntax error on line 2: no element found"},
      {"<status><target path=\"\xFF\"/></status>",
       "XML syntax error on line 1: not well-formed (invalid token)"},
      {R"(<status><target><entry path="a"><wc-status item="normal" tree-conflicted="maybe"/></entry></target></status>)",
       R"(strconv.ParseBool: parsing "maybe": invalid syntax)"},
  };
  for (const auto& c : cases) {
    StatusParser p("/wc");
    p.feed(c.report);
    auto got = p.finish();
    ASSERT_FALSE(got.has_value()) << c.report;
    EXPECT_EQ(got.error().message(), c.want);
  }

  StatusParser trailing("/wc");
  // Text after the closed root element is ignored, and a report without entries is a success,
  // unlike the empty input above.
  trailing.feed("<status/>\nnot xml <");
  auto empty = trailing.finish();
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace vantle::svn
