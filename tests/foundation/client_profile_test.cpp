#include "foundation/client_profile.h"

#include <gtest/gtest.h>

namespace vantle::foundation {
namespace {

TEST(StateDirName, EscapesWhatSomeFileSystemsRefuse) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"a:b", "a+3Ab"},
      {"name.", "name+2E"},
      {"name ", "name+20"},
      {"NUL", "+4EUL"},
      {"CON", "+43ON"},
      {"nul.txt", "+6Eul.txt"},
      {"com1.txt", "+63om1.txt"},
      {"++", "+2B+2B"},
      {"CONSOLE", "CONSOLE"},
      {"COM10", "COM10"},
      {"a\tb\x7f", "a+09b+7F"},
      {"*?\"<>|", "+2A+3F+22+3C+3E+7C"},
      {"dir/sub\\x", "dir/sub\\x"},
      {"żółw", "żółw"},
      {"a\xff", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto got = StateDirName(c.id);
    ASSERT_TRUE(got.has_value()) << c.id;
    EXPECT_EQ(*got, c.want) << c.id;
  }
  EXPECT_EQ(StateDirName("").error().message(), "server profile ID is empty");
}

}  // namespace
}  // namespace vantle::foundation
