/*
 * Checks how svn's error text becomes a fault with a stable key. Each case builds a runner error
 * that ends in the diagnostic, passes both to cliFault and compares the key, the details and the
 * link back to the cause. The last test covers parseCLICodes, which splits the text into numbers
 * and messages.
 */
#include "svn/failure.h"

#include <gtest/gtest.h>

#include "foundation/fault.h"

namespace vantle::svn {
namespace {

using foundation::Fault;

TEST(CliFault, MapsTheInnermostKnownCode) {
  struct Case {
    std::string name, diagnostic;
    std::string key, nativeCode;  // empty key: the runner's error comes back unchanged
  };
  // A specific code wins over the wrapper E170013 on either side of it, and between two specific
  // codes the later one wins: E165001 followed by E155004 gives sync.working_copy_busy. The
  // wrapper decides the key when it stands alone.
  const Case cases[] = {
      {"specific code beats the wrapper code",
       "\nsvn: E170013: Unable to connect to a repository\nsvn: E210002: Network connection closed",
       "net.connection_dropped", "E210002"},
      {"specific code found before a later wrapper",
       "\nsvn: E210002: closed\nsvn: E170013: Unable to connect", "net.connection_dropped",
       "E210002"},
      {"wrapper code alone", "\nsvn: E170013: Unable to connect", "net.unreachable", "E170013"},
      {"busy copy", "\nsvn: E155004: Run 'svn cleanup'\nsvn: E155004: Working copy locked.",
       "sync.working_copy_busy", "E155004"},
      {"last specific code wins", "\nsvn: E165001: hook\nsvn: E155004: locked",
       "sync.working_copy_busy", "E155004"},
      {"authentication", "\nsvn: E170001: Authorization failed", "auth.failed", "E170001"},
      {"lock", "\nsvn: E160039: lock", "lock.operation_failed", "E160039"},
      {"not versioned", "\nsvn: E200009: not under version control", "commit.not_versioned",
       "E200009"},
      {"commit", "\nsvn: E165001: Commit blocked by pre-commit hook", "commit.failed", "E165001"},
      {"unknown codes only", "\nsvn: E000002: No such file\nsvn: E125002: bad", "", ""},
      {"number too large is ignored", "\nsvn: E99999999999999999999: x", "", ""},
      {"no codes", "\nsomething else", "", ""},
      {"empty diagnostic", "", "", ""},
  };
  for (const auto& c : cases) {
    Error cause = Error::New("command 'update' failed: exit status 1" + c.diagnostic);
    Error got = cliFault(cause, c.diagnostic);
    if (c.key.empty()) {
      // With no known code the same error must come back, not a fault wrapped around it.
      EXPECT_EQ(got, cause) << c.name;
      continue;
    }
    const Fault* f = got.as<Fault>();
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->key, c.key) << c.name;
    EXPECT_EQ(f->details, (std::map<std::string, std::string>{{"detail", cause.message()},
                                                              {"native_code", c.nativeCode}}))
        << c.name;
    // The fault keeps the runner's error in its chain, so callers can still test for the original
    // cause.
    EXPECT_TRUE(got.is(cause)) << c.name;
  }
}

TEST(CliFault, ARefusedIdentityIsAnAuthenticationFaultWhateverCodesFollow) {
  for (std::string marker :
       {"Permission denied (publickey).", "PERMISSION DENIED (PUBLICKEY,password)",
        "proof does not match one live staged or active client"}) {
    // E210002 alone would give net.connection_dropped, so this text shows that the refused
    // identity is checked ahead of the codes.
    std::string diagnostic = "\n" + marker + "\nsvn: E170013: Unable to connect\nsvn: E210002: x";
    Error cause = Error::New("command 'checkout' failed: exit status 1" + diagnostic);
    Error got = cliFault(cause, diagnostic);
    const Fault* f = got.as<Fault>();
    ASSERT_NE(f, nullptr) << marker;
    EXPECT_EQ(f->key, "auth.failed");
    // No native_code here: the key came from the marker text, not from an svn number.
    EXPECT_EQ(f->details, (std::map<std::string, std::string>{{"detail", cause.message()}}));
    EXPECT_EQ(got.message(), "[AUTH-4102] auth.failed: " + cause.message());
  }
  // An empty error is not a refusal, and neither is a denial that does not mention publickey.
  EXPECT_FALSE(IsIdentityRefused(Error()));
  EXPECT_FALSE(IsIdentityRefused(Error::New("permission denied (password)")));
}

TEST(ParseCLICodes, ReadsEveryErrorLine) {
  // The warning line and "svn:E1:", which lacks the blank, are skipped. Extra blanks around a
  // message are trimmed, and "svn: E" is also found after a leading x.
  EXPECT_EQ(parseCLICodes("svn: warning: W155010\nsvn:  E155004:  Working copy locked.  \n"
                          "svn:E1: no blank\nxsvn: E205000: Try 'svn help'"),
            (std::vector<std::pair<std::int64_t, std::string>>{{155004, "Working copy locked."},
                                                               {205000, "Try 'svn help'"}}));
}

}  // namespace
}  // namespace vantle::svn
