/*
 * Checks that PATH becomes the directory of the given ssh program, or stays as it was on failure.
 */
#include "foundation/ssh_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vantle::foundation {
namespace {

TEST(SSHPath, PrepareSSHPathReplacesPATHOrFailsWithoutTouchingIt) {
  const std::string saved = ::getenv("PATH") ? ::getenv("PATH") : "";
  // Order matters: the failing second case expects the PATH left by the first. Its length of 19
  // keeps the embedded NUL.
  struct Case {
    std::string ssh, wantPath, wantError;
  } cases[] = {
      {"/opt/ssh/bin/ssh", "/opt/ssh/bin", ""},
      {std::string("/opt/ssh\0/x/bin/ssh", 19), "/opt/ssh/bin", "setenv PATH: invalid argument"},
  };
  for (const auto& c : cases) {
    Error err = prepareSSHPath(c.ssh);
    EXPECT_EQ(err ? err.message() : "", c.wantError);
    EXPECT_STREQ(::getenv("PATH"), c.wantPath.c_str());
  }
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace vantle::foundation
