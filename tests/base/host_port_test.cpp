/*
 * Checks three ways of taking a host and port text apart, and the loopback test for a host alone.
 * splitHostPortWhy returns either the parts or the problem, splitHostPort accepts fewer texts, and
 * splitAtLastColon takes even an IPv6 address without brackets.
 */
#include "base/host_port.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace vantle {
namespace {

// The shape split reports why it refuses, in the words callers print; the strict split also
// refuses any bracket but those around the host.
TEST(HostPort, SplitsAndSaysWhyATextIsRefused) {
  struct Case {
    std::string text;
    std::string host, port;  // when the shape is accepted
    std::string why;         // otherwise
    bool strict;             // splitHostPort accepts it too
  } cases[] = {
      {"127.0.0.1:22", "127.0.0.1", "22", "", true},
      {"[::1]:0", "::1", "0", "", true},
      {"host:", "host", "", "", true},
      {":22", "", "22", "", true},
      {"127.0.0.1", "", "", "missing port in address", false},
      {"[::1]", "", "", "missing port in address", false},
      {"::1:22", "", "", "too many colons in address", false},
      {"[::1]x:22", "", "", "too many colons in address", false},
      {"[::1:22", "", "", "missing ']' in address", false},
      {"a[b:22", "a[b", "22", "", false},
      {"[::1]:22]", "::1", "22]", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = splitHostPortWhy(c.text);
    // An empty why marks an accepted shape. That does not imply strict: "a[b:22" splits into a[b
    // and 22, yet splitHostPort refuses it.
    if (c.why.empty()) {
      ASSERT_TRUE(std::holds_alternative<HostPort>(split));
      EXPECT_EQ(std::get<HostPort>(split).host, c.host);
      EXPECT_EQ(std::get<HostPort>(split).port, c.port);
    } else {
      ASSERT_TRUE(std::holds_alternative<HostPortProblem>(split));
      EXPECT_EQ(describe(std::get<HostPortProblem>(split)), c.why);
    }
    EXPECT_EQ(splitHostPort(c.text).has_value(), c.strict);
  }
}

TEST(HostPort, LoopbackIsAnAddressNeverAName) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "::1"}) EXPECT_TRUE(isLoopbackIP(host));
  // Names are not resolved, so localhost fails. Brackets must be gone before the call, as they are
  // in the host a split returns.
  for (const char* host : {"localhost", "10.0.0.5", "::", "128.0.0.1", "[::1]", ""}) {
    EXPECT_FALSE(isLoopbackIP(host)) << host;
  }
}

TEST(HostPort, TheLooserSplitTakesThePortAfterTheLastColon) {
  EXPECT_FALSE(splitAtLastColon("127.0.0.1"));
  EXPECT_EQ(splitAtLastColon("[::1]:5")->host, "::1");
  // The last colon divides, giving ::1 and 5, where the shape split would report too many colons.
  EXPECT_EQ(splitAtLastColon("::1:5")->host, "::1");
  EXPECT_EQ(splitAtLastColon("::1:5")->port, "5");
}

}  // namespace
}  // namespace vantle
