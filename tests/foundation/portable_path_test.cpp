/*
 * Checks textual path rules with tables of literal inputs: which names count as reserved devices,
 * and how a path is cleaned and its parent found.
 */
#include "foundation/portable_path.h"

#include <gtest/gtest.h>

namespace vantle::foundation {
namespace {

TEST(PortablePath, ReservedDeviceNamesIgnoreCaseAndExtension) {
  // The part before the first dot decides: "aux.tar.gz" is reserved through "aux", while ".CON"
  // has nothing there.
  struct Case {
    std::string name;
    bool reserved;
  } cases[] = {
      {"CON", true},        {"nul", true},      {"Com1", true},   {"lpt9.txt", true},
      {"aux.tar.gz", true}, {"CONSOLE", false}, {"COM10", false}, {"COM0", false},
      {"xCON", false},      {".CON", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsReservedDeviceName(c.name), c.reserved) << c.name;
}

TEST(PortablePath, CleanAndParentAreLexical) {
  struct Case {
    std::string in, clean, parent;
  } cases[] = {
      {"", ".", "."},          {"a//b/./c/", "a/b/c", "a/b/c"},
      {"/a/b", "/a/b", "/a"},  {"/a", "/a", "/"},
      {"a", "a", "."},         {"a/../..", "..", "a/.."},
      {"../x", "../x", ".."},  {"/../x", "/x", "/.."},
      {"a/../b", "b", "a/.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    // The parent is cut from the raw input and cleaned afterwards, so "a/../.." gives "a/.." and
    // then ".".
    EXPECT_EQ(parentDir(c.in), cleanPath(c.parent)) << c.in;
  }
}

}  // namespace
}  // namespace vantle::foundation
