// The format and pixel size of a PNG or JPEG image, read from its header without decoding any
// pixel data.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace vantle::control {

enum class ImageFormat { PNG, JPEG };

struct ImageHeader {
  ImageFormat format;
  int width = 0;
  int height = 0;
};

// Fails for anything that is neither a PNG nor a JPEG, and for a header that cannot be read to
// the end of the image's size (a file cut short inside it, a zero dimension).
Outcome<ImageHeader> readImageHeader(std::span<const std::uint8_t> bytes);

}  // namespace vantle::control
