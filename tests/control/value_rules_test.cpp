// The value rules of aliases, slugs, invitation messages, password verifiers and GUI blobs.
#include <gtest/gtest.h>

#include <string>

#include "control/realm_alias.h"
#include "control/records.h"
#include "control/share_manifest.h"
#include "control/slug.h"
#include "support/error_text.h"

namespace vantle::control {
namespace {

using testing::textOf;
// An overload for calls that yield a value on success, such as realmalias::Normalize; results that
// carry only an error still go to the imported textOf.
template <typename T>
std::string textOf(const Outcome<T>& out) {
  return out ? "" : out.error().message();
}

TEST(RealmAlias, Normalize) {
  struct Case {
    std::string in, want, error;
  };
  // Input is trimmed and lower-cased, then judged in order: length, ends, characters. The Kelvin
  // sign shows the last two steps: at the end of the alias it fails as a bad edge, in the middle
  // as a bad character. Unicode lower-casing would turn it into a plain "k", so folding must stay
  // within ASCII.
  const Case cases[] = {
      {"  Team.One\t", "team.one", ""},
      {"a_b-c.9", "a_b-c.9", ""},
      {std::string(32, 'a'), std::string(32, 'a'), ""},
      {"ab", "", "alias must contain 3 to 32 characters"},
      {std::string(33, 'a'), "", "alias must contain 3 to 32 characters"},
      {"-abc", "", "alias must start and end with a letter or digit"},
      {"abc-", "", "alias must start and end with a letter or digit"},
      {"team one", "", "alias may contain only letters, digits, '.', '_' and '-'"},
      {"te\xE2\x84\xAA", "", "alias must start and end with a letter or digit"},  // Kelvin sign
      {"t\xE2\x84\xAAm", "", "alias may contain only letters, digits, '.', '_' and '-'"},
  };
  for (const Case& c : cases) {
    Outcome<std::string> got = realmalias::Normalize(c.in);
    EXPECT_EQ(textOf(got), c.error) << c.in;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(Slug, NormalizeGivesDistinctErrors) {
  struct Case {
    std::string in, want;
    // Points at the expected error object, or is null when the row must pass. Comparing objects
    // rather than texts keeps the rows independent of the wording.
    const Error* error;
  };
  // White space alone is empty, not too short. Between a bad character and a double dash the
  // earlier one wins: "a_b--c" fails at index 1, "a--b_c" at index 2. Reserved words are matched
  // whole and after lower-casing, so "api" is refused and "apis" passes.
  const Case cases[] = {
      {" My-Share ", "my-share", nullptr},
      {"a1-b2-c3", "a1-b2-c3", nullptr},
      {std::string(64, 'x'), std::string(64, 'x'), nullptr},
      {"  ", "", &slug::ErrEmpty},
      {"ab", "", &slug::ErrLength},
      {std::string(65, 'x'), "", &slug::ErrLength},
      {"-abc", "", &slug::ErrEdge},
      {"abc-", "", &slug::ErrEdge},
      {"my--share", "", &slug::ErrDoubleDash},
      {"my_share", "", &slug::ErrCharset},
      {"a_b--c", "", &slug::ErrCharset},  // the first offending character decides
      {"a--b_c", "", &slug::ErrDoubleDash},
      {"robots.txt", "", &slug::ErrCharset},
      {"api", "", &slug::ErrReserved},
      {"KWARANTANNA", "", &slug::ErrReserved},
      {"apis", "apis", nullptr},
  };
  for (const Case& c : cases) {
    Outcome<std::string> got = slug::Normalize(c.in);
    if (c.error == nullptr) {
      // ASSERT leaves the test here, so the next line never reads a value that is not there; the
      // message after it is evaluated only on failure.
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(is(got.error(), *c.error)) << c.in << ": " << got.error().message();
    }
  }
  // The wording is pinned once, since the rows above compare only the identity of the error.
  EXPECT_EQ(slug::ErrCharset.message(), "slug may contain only lowercase letters, digits and '-'");
}

TEST(InvitationMessage, Validate) {
  const std::string tooLong = "invitation message must be UTF-8 and at most 2000 characters";
  const std::string control = "invitation message contains a control character";
  std::string threeByte;
  // Three bytes each, so 2000 of them make 6000 bytes. That text must pass, which shows that the
  // limit counts characters; one more letter makes 2001 and fails.
  for (int i = 0; i < 2000; i++) threeByte += "\xE2\x82\xAC";  // euro sign
  struct Case {
    std::string in, want;
  };
  // Tab, line feed and carriage return are the control characters that pass. The range above ASCII
  // is covered as well: the bytes C2 85 encode U+0085, which is refused though neither byte is an
  // ASCII control.
  const Case cases[] = {
      {"", ""},
      {"Hello,\n\tplease upload\r\nthanks", ""},
      {threeByte, ""},
      {threeByte + "a", tooLong},
      {"bad \xFF byte", tooLong},
      {"escape \x1B[31m", control},
      {"delete \x7F", control},
      {"c1 \xC2\x85 next line", control},
      {std::string("nul \0", 5), control},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textOf(manifest::ValidateInvitationMessage(c.in)), c.want) << c.in;
  }
}

TEST(PasswordVerifier, FormAndBounds) {
  const std::string salt16 = "c2FsdHNhbHRzYWx0c2FsdA";                       // 16 bytes
  const std::string hash32 = "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";  // 32 bytes
  // An empty salt or hash selects the good default, so this helper cannot build a verifier with an
  // empty part; such a row must be written out in full.
  auto v = [&](std::string params, std::string salt = "", std::string hash = "") {
    return "$argon2id$v=19$" + params + "$" + (salt.empty() ? salt16 : salt) + "$" +
           (hash.empty() ? hash32 : hash);
  };
  const std::string form = "password_hash is not a supported Argon2id verifier";
  const std::string params = "password_hash parameters are invalid";
  const std::string bounds = "password_hash parameters are outside supported bounds";
  const std::string bytes = "password_hash salt or digest is invalid";
  struct Case {
    std::string in, want;
  };
  // A wrong number of parameters gives the params text, while a wrong order or a value that is no
  // number gives the bounds text. The stray bits row changes only the last letter: 22 letters
  // carry 132 bits for 128 bits of salt, and the four left over must be zero, which "A" meets and
  // "B" does not.
  const Case cases[] = {
      {v("m=65536,t=3,p=4"), ""},
      {v("m=8192,t=1,p=1"), ""},
      {v("m=131072,t=8,p=8"), ""},
      {v("m=4096,t=3,p=4"), bounds},
      {v("m=131073,t=3,p=4"), bounds},
      {v("m=65536,t=9,p=4"), bounds},
      {v("m=65536,t=3,p=0"), bounds},
      {v("t=3,m=65536,p=4"), bounds},
      {v("m=65536,t=3,p=x"), bounds},
      {v("m=-1,t=3,p=4"), bounds},
      {v("m=65536,t=3"), params},
      {v("m=65536,t=3,p=4,k=1"), params},
      {v("m=65536,t=3,p=4", salt16 + "=="), bytes},
      {v("m=65536,t=3,p=4", "", hash32 + "="), bytes},
      {v("m=65536,t=3,p=4", "c2FsdA"), bytes},                      // 4-byte salt
      {v("m=65536,t=3,p=4", "", "aGFzaGhhc2hoYXNoaGFzaA"), bytes},  // 16-byte hash
      {v("m=65536,t=3,p=4", "c2FsdHNhbHRzYWx0c2FsdB"), bytes},      // stray bits
      {"$argon2i$v=19$m=65536,t=3,p=4$" + salt16 + "$" + hash32, form},
      {"$argon2id$v=16$m=65536,t=3,p=4$" + salt16 + "$" + hash32, form},
      {"argon2id$v=19$m=65536,t=3,p=4$" + salt16 + "$" + hash32, form},
      {v("m=65536,t=3,p=4") + "$", form},
      {"", form},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textOf(manifest::ValidatePasswordVerifier(c.in)), c.want) << c.in;
  }
}

TEST(GuiBlob, WriteAndState) {
  constexpr char kId[] = "6f1c2b8e-3d4a-4b5c-9d6e-7f8091a2b3c4";
  const std::string size = "invalid GUI blob size or encoding";
  const std::string envelope = "GUI blob exceeds transport envelope";
  struct Case {
    guiblob::Write write;
    std::string want;
  };
  // The size rule counts raw bytes, up to 32768; the envelope rule reacts to growth under JSON
  // escaping. A quote doubles, so 32768 of them become 65536 bytes, and \x01 becomes six bytes, so
  // 8192 become 49152; both are refused, while 16000 quotes, or 32000 bytes, pass. C0 AF is an
  // overlong form and not valid UTF-8.
  const Case writes[] = {
      {{"", "{}"}, ""},
      {{kId, std::string(32768, 'a')}, ""},
      {{"{6F1C2B8E-3D4A-4B5C-9D6E-7F8091A2B3C4}", "x"}, ""},
      {{"", std::string(32769, 'a')}, size},
      {{"", "bad \xC0\xAF"}, size},
      {{"", std::string(32768, '"')}, envelope},
      {{"", std::string(8192, '\x01')}, envelope},
      {{"", std::string(16000, '"')}, ""},
      {{"v2", "x"}, "invalid GUI blob version"},
  };
  for (const Case& c : writes) {
    EXPECT_EQ(textOf(c.write.Validate()), c.want) << c.write.Expected << " " << c.write.Data.size();
  }
  struct StateCase {
    guiblob::State state;
    std::string want;
  };
  // An empty version is fine only while there is no data: the first row passes, but the same state
  // holding "{}" is an unversioned blob.
  const StateCase states[] = {
      {{kId, "", "", false}, ""},
      {{kId, kId, "{}", true}, ""},
      {{"realm", kId, "{}", false}, "invalid GUI blob realm"},
      {{kId, "", "{}", false}, "unversioned GUI blob"},
      {{kId, "1", "{}", false}, "invalid GUI blob version"},
      {{kId, kId, std::string(32769, 'a'), false}, size},
  };
  for (const StateCase& c : states) {
    EXPECT_EQ(textOf(c.state.Validate()), c.want) << c.state.RealmID << " " << c.state.Version;
  }
}

}  // namespace
}  // namespace vantle::control
