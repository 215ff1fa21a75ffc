// The slug of a public share or upload channel: the last element of its public address.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle::control::slug {

// Each refusal is its own value, so callers can tell them apart with is().
extern const Error ErrEmpty;       // "slug is empty"
extern const Error ErrLength;      // "slug must contain 3 to 64 characters"
extern const Error ErrEdge;        // "slug must start and end with a letter or digit"
extern const Error ErrCharset;     // "slug may contain only lowercase letters, digits and '-'"
extern const Error ErrDoubleDash;  // "slug may not contain consecutive hyphens"
extern const Error ErrReserved;    // "slug is reserved"

// Words the service's own addresses use; compared after normalisation.
extern const std::array<std::string_view, 14> reserved;

// Trims and lower-cases the slug, then checks it; the first failing rule's error is returned.
Outcome<std::string> Normalize(std::string_view slug);

}  // namespace vantle::control::slug
