// A realm's public branding: a leading colour and an optional PNG or JPEG logo. Stored and sent
// only in its normalised form, so that two equal brandings are equal byte for byte.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "control/records.h"

namespace vantle::control::realmbranding {

inline constexpr std::string_view DefaultLeadingColor = "#FF6A00";
inline constexpr size_t MaxLogoBytes = 32768;

// The colour as upper-case "#RRGGBB" (empty: the default), the media type in lower case, and
// the logo checked (size, header, dimensions, format against media type) and encoded again as
// padded standard base64.
Outcome<Branding> Normalize(const Branding& branding);

// A branding from a logo's raw bytes, normalised; an empty logo stays empty.
Outcome<Branding> FromBytes(std::string_view leadingColor, std::string_view mediaType,
                            std::span<const std::uint8_t> logo);

// True when the branding normalises and normalising leaves it unchanged.
bool IsCanonical(const Branding& branding);

}  // namespace vantle::control::realmbranding
