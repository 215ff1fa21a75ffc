/*
 * Tells PNG from JPEG by the first bytes, then lets stb_image read the width and height from the
 * header. The signature alone decides the reported format; the library call that follows decides
 * whether the header is usable. Each failure returns an error and no partly filled header.
 */
#include "control/image_header.h"

#include <algorithm>
#include <array>
#include <climits>

// The maintained header reader, built here with only the two formats a logo may have, so that
// no other format's parser is reachable from outside input.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_SIMD
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace vantle::control {
namespace {

constexpr std::array<std::uint8_t, 8> kPNGSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The size test guards std::equal, which reads prefix.size() bytes from the input: an input of
// three bytes fails against the eight-byte signature unread.
bool startsWith(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

Outcome<ImageHeader> readImageHeader(std::span<const std::uint8_t> bytes) {
  constexpr std::array<std::uint8_t, 2> kJPEGStart{0xFF, 0xD8};
  ImageHeader header{};
  if (startsWith(bytes, kPNGSignature)) {
    header.format = ImageFormat::PNG;
  } else if (startsWith(bytes, kJPEGStart)) {
    header.format = ImageFormat::JPEG;
  } else {
    return fail(Error::New("image is neither PNG nor JPEG"));
  }
  // stb_image takes the length as an int, so a larger size would change value in the cast below.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return fail(Error::New("image is too large"));
  int components = 0;
  // Zero means failure, and the reason is fetched straight after it. The component count is
  // received but not returned.
  if (stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &header.width,
                            &header.height, &components) == 0) {
    return fail(Error::Format("image header is unreadable: {}", stbi_failure_reason()));
  }
  return header;
}

}  // namespace vantle::control
