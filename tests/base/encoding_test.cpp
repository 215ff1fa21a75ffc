/*
 * Checks the base64 and hex codecs against fixed texts, for base64 in both directions. One table
 * pairs byte strings with their text in four forms, two alphabets with and without padding;
 * another lists texts the decoder must refuse, with the offset its error reports. A decoding
 * result tests false on failure, so the loops assert the outcome before they read the value or the
 * error.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"

namespace vantle {
namespace {

// Makes decoded bytes comparable with the expected strings by length and content, embedded NULs
// included.
std::string asText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64, EncodesAndDecodesEveryForm) {
  // The bytes 0xfb 0xff form the six-bit groups 62, 63 and 60, which reach both characters where
  // the alphabets differ: + and / against - and _. The last row passes its length because a string
  // built from the bare literal would stop at the leading NUL.
  struct Case {
    std::string bytes, standard, standardNoPad, urlSafe, urlSafeNoPad;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {std::string("\x00\xff\xfe\x3e", 4), "AP/+Pg==", "AP/+Pg", "AP_-Pg==", "AP_-Pg"},
  };
  for (const auto& c : cases) {
    std::pair<Base64, std::string> forms[] = {{Base64::Standard, c.standard},
                                              {Base64::StandardNoPad, c.standardNoPad},
                                              {Base64::UrlSafe, c.urlSafe},
                                              {Base64::UrlSafeNoPad, c.urlSafeNoPad}};
    for (const auto& [form, text] : forms) {
      EXPECT_EQ(encodeBase64(c.bytes, form), text);
      auto decoded = decodeBase64(text, form);
      ASSERT_TRUE(decoded) << text << ": " << decoded.error().message();
      EXPECT_EQ(asText(*decoded), c.bytes) << text;
    }
  }
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    std::string text;
    Base64 form;
    // Input offset the error must name. In "Zh==" the h stands for 33, binary 100001; one byte
    // needs only its top two bits, so the nonzero low four are refused at offset 1.
    size_t offset;
  } cases[] = {
      {"Zg", Base64::Standard, 2},          // padding missing
      {"Zg=", Base64::Standard, 2},         // padding short
      {"Zg==", Base64::StandardNoPad, 2},   // padding not allowed
      {"Zg===", Base64::Standard, 2},       // too much padding
      {"Z===", Base64::Standard, 1},        // padding in the data
      {"=Zg=", Base64::Standard, 0},        // padding in front
      {"Zh==", Base64::Standard, 1},        // stray bits after the last byte
      {"Zm9=", Base64::Standard, 2},        // stray bits after the last byte
      {"Zh", Base64::UrlSafeNoPad, 1},      // stray bits without padding
      {"Z", Base64::StandardNoPad, 0},      // a lone character holds no byte
      {"-_8=", Base64::Standard, 0},        // URL-safe characters in the standard alphabet
      {"+/8=", Base64::UrlSafe, 0},         // standard characters in the URL-safe alphabet
      {"Zm9v\nYmFy", Base64::Standard, 4},  // line breaks
      {"Zm9v YmFy", Base64::StandardNoPad, 4},
  };
  for (const auto& c : cases) {
    auto decoded = decodeBase64(c.text, c.form);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message(),
              "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.text;
  }
}

TEST(Hex, WritesLowerCaseAndReadsStrictly) {
  EXPECT_EQ(encodeHex(std::string("\x00\x9f\xff", 3)), "009fff");
  auto bytes = decodeHex("DEADbeef00");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(asText(*bytes), std::string("\xde\xad\xbe\xef\x00", 5));
  // Empty text is a success holding no bytes, not an error.
  EXPECT_EQ(decodeHex("")->size(), 0u);

  struct Case {
    std::string text, want;
  } cases[] = {
      {"abc", "odd length hexadecimal text"},
      {"zz", "invalid hexadecimal character at offset 0"},
      {"0g", "invalid hexadecimal character at offset 1"},
      {"00 1", "invalid hexadecimal character at offset 2"},
  };
  // "00 1" has an even length, so it passes the length rule and fails on the space at offset 2.
  for (const auto& c : cases) {
    auto decoded = decodeHex(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vantle
