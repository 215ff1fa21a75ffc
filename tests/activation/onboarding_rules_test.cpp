/*
 * Pins the syntax rules for e-mail addresses and invitation tokens with accepted and refused
 * strings, several of them right at a limit.
 */
#include "activation/onboarding_rules.h"

#include <gtest/gtest.h>

#include "support/ok.h"

namespace vantle::activation {
namespace {

TEST(OnboardingRulesTest, CanonicalEmailKeepsTheLocalPartAndLowersTheDomain) {
  struct Case {
    std::string input, want;  // want empty: refused
  };
  const std::string local64(64, 'a');
  const std::string label63(63, 'b');
  // A local part of 64 characters and a label of 63 pass, and one more "a" or "b" is refused.
  // Surrounding blanks are trimmed and only the domain is lowered, so "Alice" keeps its capital.
  const std::vector<Case> cases = {
      {"  Alice.O'Neil+tag@Example.COM \n", "Alice.O'Neil+tag@example.com"},
      {"x@localhost", "x@localhost"},
      {"a!#$%&'*+-/=?^_`{|}~b@d", "a!#$%&'*+-/=?^_`{|}~b@d"},
      {local64 + "@d.example", local64 + "@d.example"},
      {"u@" + label63 + ".example", "u@" + label63 + ".example"},
      {"a@b@c", ""},
      {".a@d", ""},
      {"a.@d", ""},
      {"a..b@d", ""},
      {local64 + "a@d", ""},
      {"j\xc3\xb6rg@d", ""},
      {"u@" + label63 + "b.example", ""},
      {"u@-d.example", ""},
      {"u@d-.example", ""},
      {"u@d.example.", ""},
      {"u@", ""},
      {"@d", ""},
      {"Name <u@d>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = CanonicalEmail(c.input);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "email must be a plain mailbox address");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(OnboardingRulesTest, InvitationTokenIs32BytesOfUnpaddedUrlSafeBase64) {
  // 32 bytes are 256 bits, which take 43 characters of 6 bits without padding. The refused
  // variants below add "=", hold a byte too few, or use "+" from the standard alphabet in place of
  // "-".
  EXPECT_OK(ValidateInvitationToken("-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE"));
  EXPECT_TRUE(ValidateInvitationToken("-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE=")
                  .is(ErrInvitationInvalid));
  EXPECT_TRUE(ValidateInvitationToken("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")
                  .is(ErrInvitationInvalid));  // 31 bytes
  EXPECT_TRUE(ValidateInvitationToken("+AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE")
                  .is(ErrInvitationInvalid));
}

}  // namespace
}  // namespace vantle::activation
