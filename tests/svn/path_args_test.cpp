/*
 * Checks the lexical handling of paths before they reach svn: shortening them against a root,
 * escaping @, and separating them from options.
 */
#include "svn/path_args.h"

#include <gtest/gtest.h>

namespace vantle::svn {
namespace {

TEST(Relativize, MakesPathsInsideTheRootRelativeAndKeepsTheRest) {
  const std::vector<std::string> in = {"/wc/a.txt", "/wc",   "/wc/",  "/wc/d/../b", "/wcx/f",
                                       "/other/f",  "rel/x", "../up", "/wc/a@b",    "/x@y"};
  // "/wcx/f" shares the letters of the root but not the directory, so it stays absolute. A path
  // containing @ gets one more at the end, "a@b@", so svn takes the whole name literally.
  EXPECT_EQ(relativize("/wc/", in),
            (std::vector<std::string>{"a.txt", ".", ".", "b", "/wcx/f", "/other/f", "rel/x",
                                      "../up", "a@b@", "/x@y@"}));
  EXPECT_EQ(relativize("", {"/wc/a", "b@"}), (std::vector<std::string>{"/wc/a", "b@@"}));
}

TEST(PathArgs, SeparatesPathsFromOptions) {
  EXPECT_TRUE(pathArgs("/wc", {}).empty());
  // The file "-f" becomes a bare "-f" once relative, and the leading "--" keeps svn from reading
  // it as an option.
  EXPECT_EQ(pathArgs("/wc", {"/wc/-f", "g"}), (std::vector<std::string>{"--", "-f", "g"}));
}

TEST(RelPath, IsLexicalAndRefusesWhatNeedsTheCurrentDirectory) {
  struct Case {
    std::string base, target, want;  // "error" when there is no lexical relative path
  };
  // Mixing an absolute and a relative path gives an error, as does base "../a" with target "b":
  // the way back down depends on the name of the current directory.
  const Case cases[] = {
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b", "/a/c", "../c"},
      {"/a/b/c", "/a", "../.."},
      {"/", "/x", "x"},
      {"a", "a/b", "b"},
      {".", "a", "a"},
      {"/a", "b", "error"},
      {"a", "/b", "error"},
      {"../a", "b", "error"},
      {"/a//b/./", "/a/b/x", "x"},
  };
  for (const auto& c : cases) {
    auto got = relPath(c.base, c.target);
    EXPECT_EQ(got ? *got : "error", c.want) << c.base << " -> " << c.target;
  }
}

}  // namespace
}  // namespace vantle::svn
