/*
 * Checks the form of an Argon2id password verifier without hashing anything or knowing a password.
 * The text is cut at each '$' into six parts, the first of them empty because the verifier starts
 * with '$'; then come the algorithm, the version, the three costs, the salt and the digest. The
 * parts are judged in that order and the first failure is returned.
 */
#include <cstdint>
#include <vector>

#include "base/base64.h"
#include "control/share_manifest.h"

namespace vantle::control::manifest {
namespace {

// Empty pieces are kept, so n separators give n + 1 parts: "$a$" yields three, the outer two
// empty.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// "<name>=<decimal>" with the number inside [low, high].
bool parameter(std::string_view text, std::string_view name, std::int64_t low, std::int64_t high) {
  if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != '=') {
    return false;
  }
  std::string_view digits = text.substr(name.size() + 1);
  // Eighteen digits stay below 10^18, which fits std::int64_t, so the loop cannot overflow before
  // the range test.
  if (digits.empty() || digits.size() > 18) return false;
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= low && n <= high;
}

bool decodesTo(std::string_view text, size_t minBytes, size_t maxBytes) {
  Outcome<std::vector<std::uint8_t>> bytes = decodeBase64(text, Base64::StandardNoPad);
  return bytes && bytes->size() >= minBytes && bytes->size() <= maxBytes;
}

}  // namespace

Error ValidatePasswordVerifier(std::string_view verifier) {
  std::vector<std::string_view> parts = split(verifier, '$');
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id" || parts[2] != "v=19") {
    return Error::New("password_hash is not a supported Argon2id verifier");
  }
  std::vector<std::string_view> params = split(parts[3], ',');
  if (params.size() != 3) return Error::New("password_hash parameters are invalid");
  // The parameters are matched by position, so "t=2,m=8192,p=1" is refused although each value is
  // in range.
  if (!parameter(params[0], "m", 8192, 131072) || !parameter(params[1], "t", 1, 8) ||
      !parameter(params[2], "p", 1, 8)) {
    return Error::New("password_hash parameters are outside supported bounds");
  }
  // The limits count decoded bytes: a 32-byte digest is 43 characters of unpadded Base64.
  if (!decodesTo(parts[4], 16, 64) || !decodesTo(parts[5], 32, 32)) {
    return Error::New("password_hash salt or digest is invalid");
  }
  return {};
}

}  // namespace vantle::control::manifest
