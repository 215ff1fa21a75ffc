/*
 * Checks how UUIDs are read, refused and made. Texts in capitals, in braces, with a urn:uuid:
 * prefix or without hyphens parse to the same value, whose str() is the lower-case hyphenated
 * form, the one isCanonicalUuid accepts. Name-based ids must reproduce fixed strings, while random
 * ones can only be checked by their marker bits and by being different.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

namespace vantle {
namespace {

TEST(Uuid, ParsesEveryTextualForm) {
  const std::string canonical = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
  for (std::string_view text : {
           "6ba7b812-9dad-11d1-80b4-00c04fd430c8",
           "6BA7B812-9DAD-11D1-80B4-00C04FD430C8",
           "{6ba7b812-9dad-11d1-80b4-00c04fd430c8}",
           "urn:uuid:6ba7b812-9dad-11d1-80b4-00c04fd430c8",
           "URN:UUID:6ba7b812-9dad-11d1-80b4-00c04fd430c8",
           "6ba7b8129dad11d180b400c04fd430c8",
       }) {
    Outcome<Uuid> id = parseUuid(text);
    ASSERT_TRUE(id) << text << ": " << id.error().message();
    EXPECT_EQ(id->str(), canonical) << text;
    EXPECT_EQ(*id, Uuid::NamespaceOID) << text;
    EXPECT_EQ(isCanonicalUuid(text), text == canonical) << text;
  }
}

TEST(Uuid, RefusesMalformedText) {
  // The length selects the form: 35 characters fit none and are reported as a length, while 32,
  // 36, 38 and 45 get as far as the layout, digit or prefix checks.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b812-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b8129-dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b812-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b812-9dad-11d1-80b4+00c04fd430c8", "invalid UUID format"},
      {"[6ba7b812-9dad-11d1-80b4-00c04fd430c8]", "invalid UUID format"},
      {"urn:uuix:6ba7b812-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuix:\""},
      {"6ba7b8129dad11d180b400c04fd430cx", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    Outcome<Uuid> id = parseUuid(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().message(), c.want) << c.text;
    EXPECT_FALSE(isCanonicalUuid(c.text)) << c.text;
  }
}

TEST(Uuid, NameBasedMatchesPublishedVectors) {
  EXPECT_EQ(Uuid::nameBased(Uuid::NamespaceOID, "abc:load").str(),
            "f15cb223-8f35-50c7-b721-771e57550aa9");
  // An empty name is valid input; the namespace alone then determines the id.
  EXPECT_EQ(Uuid::nameBased(Uuid::NamespaceOID, "").str(), "0a68eb57-c88a-5f34-9e9d-27f85e68af4f");
  Uuid dns = *parseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(Uuid::nameBased(dns, "python.org").str(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(Uuid, RandomIsVersionFourAndFresh) {
  Uuid a = Uuid::random(), b = Uuid::random();
  EXPECT_NE(a, b);
  for (const Uuid& id : {a, b}) {
    // The upper half of byte 6 holds the version, and the top two bits of byte 8 the variant: they
    // must read 10, so that byte lies in 0x80 to 0xbf.
    EXPECT_EQ(id.bytes[6] >> 4, 4);
    EXPECT_EQ(id.bytes[8] & 0xc0, 0x80);
    EXPECT_TRUE(isCanonicalUuid(id.str()));
  }
}

}  // namespace
}  // namespace vantle
