/*
 * Turns a branding into one canonical form or refuses it. Normalize does the work: it settles the
 * colour, requires logo type and content together, decodes the logo, has it checked and encodes it
 * again. FromBytes encodes raw bytes and goes through Normalize, and IsCanonical compares a
 * branding with its own normalised copy, so all three follow the same rules.
 */
#include "control/realm_branding.h"

#include <algorithm>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "control/image_header.h"

namespace vantle::control::realmbranding {
namespace {

bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Blank input becomes the default colour. " #ff6a00 " is trimmed and comes back as "#FF6A00",
// while the short form "#F60" fails the length test.
Outcome<std::string> normalizeColor(std::string_view color) {
  std::string text(trimSpace(color));
  if (text.empty()) text = DefaultLeadingColor;
  if (text.size() != 7 || text[0] != '#' || !std::ranges::all_of(text.substr(1), hexDigit)) {
    return fail(Error::New("leading color must use #RRGGBB"));
  }
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Size, then a readable header within the dimension bounds, then a format that matches the
// declared media type.
Error checkLogo(std::span<const std::uint8_t> logo, std::string_view mediaType) {
  if (logo.empty()) return Error::New("logo content is empty");
  if (logo.size() > MaxLogoBytes) {
    return Error::Format(
        "logo is {} bytes and the limit is {}; supply a smaller image, or set it from the "
        "client, which scales one for you",
        logo.size(), MaxLogoBytes);
  }
  constexpr int kMaxSide = 2048;
  constexpr std::int64_t kMaxArea = 4000000;
  // The header is tested first, so its fields are not read when parsing failed. Both limits count:
  // 2000 x 2000 is exactly 4,000,000 and passes, but 2048 x 2048 is 4,194,304 and fails although
  // each side is allowed.
  Outcome<ImageHeader> header = readImageHeader(logo);
  if (!header || header->width < 1 || header->width > kMaxSide || header->height < 1 ||
      header->height > kMaxSide || std::int64_t{header->width} * header->height > kMaxArea) {
    return Error::New("logo image dimensions are invalid");
  }
  // Anything but PNG is taken as JPEG here, which holds because Normalize has already refused
  // other types.
  ImageFormat declared = mediaType == "image/png" ? ImageFormat::PNG : ImageFormat::JPEG;
  if (header->format != declared) return Error::New("logo media type does not match its content");
  return {};
}

}  // namespace

Outcome<Branding> Normalize(const Branding& branding) {
  Outcome<std::string> color = normalizeColor(branding.LeadingColor);
  if (!color) return fail(color.error());
  Branding out{.LeadingColor = *color,
               .LogoMediaType = toLowerASCII(trimSpace(branding.LogoMediaType)),
               .LogoBase64 = std::string(trimSpace(branding.LogoBase64))};
  // The two emptiness tests differ exactly when one part is missing.
  if (out.LogoMediaType.empty() != out.LogoBase64.empty()) {
    return fail(Error::New("logo media type and content must be supplied together"));
  }
  if (out.LogoMediaType.empty()) return out;
  if (out.LogoMediaType != "image/png" && out.LogoMediaType != "image/jpeg") {
    return fail(Error::New("logo must be PNG or JPEG"));
  }
  Outcome<std::vector<std::uint8_t>> logo = decodeBase64(out.LogoBase64, Base64::Standard);
  if (!logo) return fail(Error::New("logo content is not valid base64"));
  if (Error err = checkLogo(*logo, out.LogoMediaType)) return fail(err);
  // Encoding the decoded bytes again gives equal logos equal text.
  out.LogoBase64 = encodeBase64(*logo, Base64::Standard);
  return out;
}

Outcome<Branding> FromBytes(std::string_view leadingColor, std::string_view mediaType,
                            std::span<const std::uint8_t> logo) {
  return Normalize({.LeadingColor = std::string(leadingColor),
                    .LogoMediaType = std::string(mediaType),
                    .LogoBase64 = logo.empty() ? "" : encodeBase64(logo, Base64::Standard)});
}

// An empty colour is valid but not canonical, because Normalize fills in the default.
bool IsCanonical(const Branding& branding) {
  Outcome<Branding> normal = Normalize(branding);
  return normal && normal->LeadingColor == branding.LeadingColor &&
         normal->LogoMediaType == branding.LogoMediaType &&
         normal->LogoBase64 == branding.LogoBase64;
}

}  // namespace vantle::control::realmbranding
