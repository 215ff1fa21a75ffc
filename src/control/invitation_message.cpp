#include "base/utf8.h"
#include "control/share_manifest.h"

namespace vantle::control::manifest {

Error ValidateInvitationMessage(std::string_view message) {
  constexpr size_t kMaxCharacters = 2000;
  size_t characters = 0;
  bool control = false;
  for (std::string_view rest = message; !rest.empty();) {
    Rune r = decodeRune(rest);
    if (r.length == 0 || ++characters > kMaxCharacters) {
      return Error::New("invitation message must be UTF-8 and at most 2000 characters");
    }
    bool latin1Control = r.value <= 0x1F || (r.value >= 0x7F && r.value <= 0x9F);
    if (latin1Control && r.value != '\t' && r.value != '\n' && r.value != '\r') control = true;
    rest.remove_prefix(r.length);
  }
  // The encoding and length rule comes first, so a long message is reported as long even
  // when it also holds a control character.
  if (control) return Error::New("invitation message contains a control character");
  return {};
}

}  // namespace vantle::control::manifest
