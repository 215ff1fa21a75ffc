// Branding normalisation and the image header reader, on images made by a real encoder at test
// time (tests/control/make_images.py, run with the system's Python and its imaging library).
#include "control/realm_branding.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/process.h"
#include "control/default_branding.h"
#include "control/image_header.h"
#include "support/temp_dir.h"

namespace vantle::control {
namespace {

using testing::TempDir;

// Takes the text byte for byte, with no change of encoding, so the contents of a binary file
// survive the move from string to vector.
std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The images are made once for the whole suite and shared through the static dir_. The tests only
// read them, so their order does not matter.
class Images : public ::testing::Test {
 protected:
  // Runs before the first test of the suite. The directory must exist before the script starts,
  // because its path is the script's only argument.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ProcessSpec spec{.program = "/usr/bin/python3",
                     .args = {VANTLE_SOURCE_DIR "/tests/control/make_images.py", dir_->path()},
                     .env = currentEnvironment()};
    // The two minute limit keeps a stuck interpreter from hanging the test run. On failure the
    // message carries run.err as well, since the script's own complaint says more than the exit
    // alone.
    ProcessResult run =
        runProcess(Context::Background().withTimeout(std::chrono::minutes(2)), spec);
    ASSERT_FALSE(run.error) << run.error.message() << "\n" << run.err;
  }
  // The null pointer leaves no dangling address behind when the suite is set up again in the same
  // process, as with repeated runs.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Reads the file anew on each call and returns an independent copy. Tests that need iterators
  // into an image therefore keep it in a named variable first.
  static std::vector<std::uint8_t> image(const std::string& name) {
    return bytesOf(testing::readFile(dir_->path(name)));
  }
  static std::string base64(const std::vector<std::uint8_t>& bytes) {
    return encodeBase64(bytes, Base64::Standard);
  }

 private:
  // Static because googletest builds a new fixture object for each test, while the directory has
  // to outlive them all.
  static TempDir* dir_;
};
TempDir* Images::dir_ = nullptr;

TEST_F(Images, HeaderReaderKnowsFormatAndSize) {
  struct Case {
    const char* name;
    ImageFormat format;
    int width, height;
  };
  // Apart from palette.png, width and height differ in each row, so a reader that swapped the two
  // would fail.
  const Case cases[] = {
      {"rgb.png", ImageFormat::PNG, 40, 30},          {"gray16.png", ImageFormat::PNG, 17, 9},
      {"palette.png", ImageFormat::PNG, 5, 5},        {"baseline.jpg", ImageFormat::JPEG, 64, 48},
      {"progressive.jpg", ImageFormat::JPEG, 33, 21}, {"cmyk.jpg", ImageFormat::JPEG, 20, 10},
      {"gray.jpg", ImageFormat::JPEG, 7, 3},
  };
  for (const Case& c : cases) {
    Outcome<ImageHeader> header = readImageHeader(image(c.name));
    // Fatal, because the checks below dereference the header.
    ASSERT_TRUE(header) << c.name << ": " << header.error().message();
    EXPECT_EQ(header->format, c.format) << c.name;
    EXPECT_EQ(header->width, c.width) << c.name;
    EXPECT_EQ(header->height, c.height) << c.name;
  }
}

TEST_F(Images, HeaderReaderRefusesTruncatedAndForeignData) {
  std::vector<std::uint8_t> png = image("rgb.png");
  std::vector<std::uint8_t> jpeg = image("progressive.jpg");
  // A PNG has an 8 byte signature, then 4 bytes of chunk length, 4 of type, 4 of width and 4 of
  // height. Cutting at 20 leaves the width whole and the height missing. Two bytes of a JPEG are
  // just its start marker.
  const std::vector<std::vector<std::uint8_t>> refused = {
      {png.begin(), png.begin() + 20},  // cut inside IHDR
      {png.begin(), png.begin() + 8},   // the signature alone
      {jpeg.begin(), jpeg.begin() + 2},
      {jpeg.begin(), jpeg.begin() + 30},  // before the frame header
      bytesOf("GIF89a\x01\x00\x01\x00"),
      {},
  };
  for (size_t i = 0; i < refused.size(); i++) {
    EXPECT_FALSE(readImageHeader(refused[i])) << i;
  }
}

TEST_F(Images, NormalizeLogos) {
  const std::string dimensions = "logo image dimensions are invalid";
  std::vector<std::uint8_t> noise = image("noise.png");
  // The oversize row proves something only if the generated file really exceeds the limit, so this
  // is checked first.
  ASSERT_GT(noise.size(), realmbranding::MaxLogoBytes);
  // The size comes from the encoder and may vary between library releases, so it is read at run
  // time. The limit is spelled out as text and has to follow any change of MaxLogoBytes.
  const std::string tooBig =
      "logo is " + std::to_string(noise.size()) +
      " bytes and the limit is 32768; supply a smaller image, or set it from the client, which "
      "scales one for you";
  std::vector<std::uint8_t> png = image("rgb.png");
  struct Case {
    Branding in;
    std::string want;
  };
  // Blanks around a field are trimmed, but a newline inside the base64 is refused, even after 8
  // characters, where a group of four ends. A GIF media type is refused by name before the PNG
  // content is compared with it. Unreadable headers share the message for bad dimensions.
  const Case cases[] = {
      {{"#ff6a00", "", ""}, ""},
      {{"", "IMAGE/PNG ", " " + base64(png)}, ""},
      {{"#123abc", "image/jpeg", base64(image("progressive.jpg"))}, ""},
      {{"#123abc", "image/jpeg", base64(image("cmyk.jpg"))}, ""},
      {{"#123abc", "image/png", base64(image("gray16.png"))}, ""},
      {{"#123abc", "image/png", base64(image("largest.png"))}, ""},
      {{"#12345", "", ""}, "leading color must use #RRGGBB"},
      {{"#12345g", "", ""}, "leading color must use #RRGGBB"},
      {{"#123456\n", "", ""}, ""},  // trimmed before the pattern
      {{"", "", base64(png)}, "logo media type and content must be supplied together"},
      {{"", "image/png", ""}, "logo media type and content must be supplied together"},
      {{"", "image/gif", base64(png)}, "logo must be PNG or JPEG"},
      {{"", "image/png", "not base64!"}, "logo content is not valid base64"},
      {{"", "image/png", base64(png).substr(0, 8) + "\n" + base64(png).substr(8)},
       "logo content is not valid base64"},
      {{"", "image/png", base64(noise)}, tooBig},
      {{"", "image/png", base64(image("wide.png"))}, dimensions},
      {{"", "image/png", base64(image("too_many_pixels.png"))}, dimensions},
      {{"", "image/png", base64({png.begin(), png.begin() + 20})}, dimensions},
      {{"", "image/png", base64(bytesOf("just some text"))}, dimensions},
      {{"", "image/jpeg", base64(png)}, "logo media type does not match its content"},
      {{"", "image/png", base64(image("baseline.jpg"))},
       "logo media type does not match its content"},
  };
  for (const Case& c : cases) {
    Outcome<Branding> got = realmbranding::Normalize(c.in);
    // Success maps to the empty string, so an empty want means the row must be accepted. The
    // normalised values are checked in the next test.
    EXPECT_EQ(got ? "" : got.error().message(), c.want)
        << c.in.LeadingColor << " " << c.in.LogoMediaType << " " << c.in.LogoBase64.size();
  }
}

TEST_F(Images, NormalFormIsCanonical) {
  std::vector<std::uint8_t> png = image("rgb.png");
  Outcome<Branding> got = realmbranding::Normalize({"#ff6a00", " Image/PNG", base64(png) + " "});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->LeadingColor, "#FF6A00");
  EXPECT_EQ(got->LogoMediaType, "image/png");
  EXPECT_EQ(got->LogoBase64, base64(png));
  EXPECT_TRUE(realmbranding::IsCanonical(*got));
  // A valid color is still not canonical in lower case, because Normalize writes it in upper case.
  EXPECT_FALSE(realmbranding::IsCanonical({"#ff6a00", "", ""}));
  EXPECT_TRUE(realmbranding::IsCanonical({"#FF6A00", "", ""}));
  // An empty color is not canonical either: Normalize replaces it with the default, as the case
  // below shows.
  EXPECT_FALSE(realmbranding::IsCanonical({"", "", ""}));

  Outcome<Branding> empty = realmbranding::Normalize({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->LeadingColor, "#FF6A00");
}

TEST_F(Images, FromBytes) {
  std::vector<std::uint8_t> jpeg = image("baseline.jpg");
  Outcome<Branding> got = realmbranding::FromBytes("#00ff00", "image/jpeg", jpeg);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->LeadingColor, "#00FF00");
  EXPECT_EQ(got->LogoBase64, base64(jpeg));

  // With neither media type nor bytes the result is a branding without a logo. A media type with
  // no bytes is half a logo and is refused.
  Outcome<Branding> plain = realmbranding::FromBytes("", "", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->LogoBase64, "");
  EXPECT_EQ(realmbranding::FromBytes("", "image/png", {}).error().message(),
            "logo media type and content must be supplied together");
}

TEST(DefaultBranding, CarriesTheRepositoryLogo) {
  const Outcome<Branding>& branding = realmbranding::DefaultBranding();
  ASSERT_TRUE(branding) << branding.error().message();
  EXPECT_EQ(branding->LeadingColor, "#FF6A00");
  EXPECT_EQ(branding->LogoMediaType, "image/png");
  // The file is read from the source tree at run time, so the built-in logo and the PNG must
  // change together or this fails.
  std::string file = testing::readFile(VANTLE_SOURCE_DIR "/src/control/default_logo.png");
  EXPECT_EQ(branding->LogoBase64, encodeBase64(file, Base64::Standard));
}

}  // namespace
}  // namespace vantle::control
