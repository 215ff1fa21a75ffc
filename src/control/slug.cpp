/*
 * Turns a proposed slug into its normal form, or reports the first rule it breaks. Normalize trims
 * and lower-cases into a copy of its own, and the later tests read that copy, so a refusal speaks
 * of the normalised text. The refusals are shared Error constants, which lets a caller distinguish
 * one broken rule from another.
 */
#include "control/slug.h"

#include <algorithm>

#include "base/text.h"

namespace vantle::control::slug {

const Error ErrEmpty = Error::New("slug is empty");
const Error ErrLength = Error::New("slug must contain 3 to 64 characters");
const Error ErrEdge = Error::New("slug must start and end with a letter or digit");
const Error ErrCharset = Error::New("slug may contain only lowercase letters, digits and '-'");
const Error ErrDoubleDash = Error::New("slug may not contain consecutive hyphens");
const Error ErrReserved = Error::New("slug is reserved");

const std::array<std::string_view, 14> reserved{
    "get",    "file",       "up",          "api",   "static",   "assets", "health",
    "status", "robots.txt", "favicon.ico", "admin", "internal", "public", "kwarantanna",
};

namespace {

bool letterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// Lower-casing is ASCII only, as for realm aliases: no look-alike reaches a public address.
Outcome<std::string> Normalize(std::string_view slug) {
  std::string text = toLowerASCII(trimSpace(slug));
  if (text.empty()) return fail(ErrEmpty);
  if (text.size() < 3 || text.size() > 64) return fail(ErrLength);
  // front() and back() need a non-empty text, which the tests above ensure.
  if (!letterOrDigit(text.front()) || !letterOrDigit(text.back())) return fail(ErrEdge);
  // The fault further left wins: "a--_b" gives ErrDoubleDash, "a_--b" gives ErrCharset.
  for (size_t i = 0; i < text.size(); i++) {
    if (!letterOrDigit(text[i]) && text[i] != '-') return fail(ErrCharset);
    if (text[i] == '-' && i > 0 && text[i - 1] == '-') return fail(ErrDoubleDash);
  }
  if (std::ranges::find(reserved, text) != reserved.end()) return fail(ErrReserved);
  return text;
}

}  // namespace vantle::control::slug
