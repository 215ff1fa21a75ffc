#include "control/realm_alias.h"

#include "base/text.h"

namespace vantle::control::realmalias {
namespace {

bool letterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// Lower-casing is ASCII only: a non-ASCII letter that would lower-case into ASCII (the Kelvin
// sign) is refused by the character rule instead of passing as a look-alike.
Outcome<std::string> Normalize(std::string_view alias) {
  std::string text = toLowerASCII(trimSpace(alias));
  if (text.size() < 3 || text.size() > 32) {
    return fail(Error::New("alias must contain 3 to 32 characters"));
  }
  if (!letterOrDigit(text.front()) || !letterOrDigit(text.back())) {
    return fail(Error::New("alias must start and end with a letter or digit"));
  }
  for (char c : text) {
    if (!letterOrDigit(c) && c != '.' && c != '_' && c != '-') {
      return fail(Error::New("alias may contain only letters, digits, '.', '_' and '-'"));
    }
  }
  return text;
}

}  // namespace vantle::control::realmalias
