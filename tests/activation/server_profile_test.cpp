/*
 * Checks how a server profile turns from user input into a dial address and a state directory. An
 * address is split into host and port, the whole profile is validated field by field, and the
 * valid ones are joined again into the form used for dialling. The profile ID also names a
 * directory, which is why path-like IDs are refused and a colon is escaped. The tables compare
 * exact messages, so they fix both the wording and which fault is reported first.
 */
#include "activation/server_profile.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vantle::activation {
namespace {

TEST(ServerProfileTest, SplitsAddressesIntoHostAndPort) {
  struct Case {
    std::string address, host, port, error;
  };
  // Port 22 fills in when none is given. A bare "::1" has several colons and is still taken whole
  // as an IPv6 host, while "a:b:c" is no IPv6 address and is refused. Brackets are for IPv6 alone,
  // so a bracketed name fails.
  const std::vector<Case> cases = {
      {"realm.example", "realm.example", "22", ""},
      {"realm.example:2222", "realm.example", "2222", ""},
      {"[::1]", "::1", "22", ""},
      {"::1", "::1", "22", ""},
      {"[::1]:2222", "::1", "2222", ""},
      {"10.0.0.1:922", "10.0.0.1", "922", ""},
      {"[realm.example]", "", "", "server address is invalid"},
      {":22", "", "", "server address is invalid"},
      {"a:b:c", "", "", "server address or port is invalid"},
      {"", "", "", "server address is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto split = splitServerAddress(c.address);
    if (!c.error.empty()) {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(split) << split.error().message();
    EXPECT_EQ(split->first, c.host);
    EXPECT_EQ(split->second, c.port);
  }
}

TEST(ServerProfileTest, ValidatesInOrderAndFormsTheDialAddress) {
  struct Case {
    ServerProfile profile;
    std::string error;  // empty: valid
    std::string dial;
  };
  // IPv6 hosts get their brackets back in the dial address, and 65536 is one above the highest
  // port. The last entry has three bad fields and must report the ID.
  const std::vector<Case> cases = {
      {{"realm-1", "realm.example", "/pins"}, "", "realm.example:22"},
      {{"realm:1", "[::1]:2222", "/a/b/../pins"}, "", "[::1]:2222"},
      {{"r", "::1", "/pins"}, "", "[::1]:22"},
      {{".", "realm.example", "/pins"}, "server profile ID is invalid", ""},
      {{"..", "realm.example", "/pins"}, "server profile ID is invalid", ""},
      {{"a/b", "realm.example", "/pins"}, "server profile ID is invalid", ""},
      {{"  ", "realm.example", "/pins"}, "server profile ID is invalid", ""},
      {{"r", "user@realm.example", "/pins"}, "server address is invalid", ""},
      {{"r", "ssh://realm.example", "/pins"}, "server address is invalid", ""},
      {{"r", " realm.example", "/pins"}, "server address is invalid", ""},
      {{"r", "realm.example:", "/pins"}, "server port is invalid", ""},
      {{"r", "realm.example:x", "/pins"}, "server port is invalid", ""},
      {{"r", "realm.example:65536", "/pins"}, "server port is invalid", ""},
      {{"r", "realm.example", "pins"}, "server known_hosts path must be absolute", ""},
      {{"r", "realm.example", ""}, "server known_hosts path must be absolute", ""},
      {{"/", "bad address", ""}, "server profile ID is invalid", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile.ID + " " + c.profile.Address);
    Error err = c.profile.validate();
    EXPECT_EQ(err ? err.message() : "", c.error);
    if (c.error.empty()) {
      EXPECT_EQ(c.profile.hostAndPort(), c.dial);
    }
  }
}

TEST(ServerProfileTest, StateRootIsAPrivateDirectoryNamedForTheServer) {
  testing::TempDir tmp;
  ServerProfile profile{"realm:1", "realm.example", "/pins"};
  auto root = profileStateRoot(tmp / "state/", profile);
  ASSERT_TRUE(root) << root.error().message();
  // The colon, byte 0x3A, becomes "+3A" in the directory name, and the trailing slash of the root
  // is not doubled.
  EXPECT_EQ(*root, tmp / "state/realm+3A1");
  EXPECT_EQ(testing::modeOf(*root), 0700u);

  EXPECT_EQ(profileStateRoot("state", profile).error().message(),
            "server state root must be absolute");
  // Both the root and the ID are bad here; the ID is reported, so the profile is validated before
  // the root.
  EXPECT_EQ(profileStateRoot("state", {"..", "realm.example", "/pins"}).error().message(),
            "server profile ID is invalid");
  testing::writeFile(tmp / "file", "x");
  EXPECT_TRUE(profileStateRoot(tmp / "file", profile)
                  .error()
                  .message()
                  .starts_with("create server state root: "));
}

}  // namespace
}  // namespace vantle::activation
