/*
 * Tests relative repository paths and converts them to and from URL form, in pure functions that
 * share no state. The walks go from slash to slash, and the last element is the one for which find
 * returns npos. Encoding works element by element so that separators survive. Decoding takes the
 * whole path at once, so "%2F" turns into a separator and the result has to pass safeNWCRel
 * afterwards.
 */
#include "nwc/paths.h"

#include <algorithm>

namespace vantle::nwc {

bool safeNWCRel(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.find_first_of("\r\n\\") != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    std::size_t end = rel.find('/', start);
    std::string_view element = rel.substr(start, end == std::string_view::npos ? end : end - start);
    // A doubled or trailing slash shows up here as an empty element: "a//b" and "a/" both fail.
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool hasSVNAdminElement(std::string_view rel) {
  for (std::size_t start = 0;;) {
    std::size_t end = rel.find('/', start);
    if (rel.substr(start, end == std::string_view::npos ? end : end - start) == ".svn") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

std::string urlPathEscape(std::string_view element) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(element.size());
  // The unsigned type keeps bytes from 0x80 up non-negative, so that both digit lookups stay
  // inside kHex: byte 0xC3 gives "%C3".
  for (unsigned char c : element) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_.~$&+:=").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string encodedNWCRel(std::string_view rel) {
  std::string out;
  for (std::size_t start = 0;;) {
    std::size_t end = rel.find('/', start);
    out += urlPathEscape(rel.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    out += '/';
    start = end + 1;
  }
}

std::optional<std::string> decodeURLPath(std::string_view encoded) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out += encoded[i];
      continue;
    }
    // Both digits must exist: "a%4" has size 3 and its "%" at 1, and 1 + 2 >= 3 rejects it.
    if (i + 2 >= encoded.size()) return std::nullopt;
    int hi = hexValue(encoded[i + 1]), lo = hexValue(encoded[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

int nwcDepth(std::string_view rel) { return static_cast<int>(std::ranges::count(rel, '/')); }

// Byte order only breaks ties in depth: "b" precedes "a/c", and "a/c" precedes "b/a".
bool shallowerFirst(std::string_view a, std::string_view b) {
  int da = nwcDepth(a), db = nwcDepth(b);
  return da != db ? da < db : a < b;
}

}  // namespace vantle::nwc
