// The free-text and secret-bearing values of a public share or upload channel: the message an
// invitation carries and the password verifier of an open share.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vantle::control::manifest {

// Valid UTF-8 of at most 2000 code points, without control characters of the Latin-1 range
// other than tab, line feed and carriage return. The empty text passes.
Error ValidateInvitationMessage(std::string_view message);

// The form and bounds of an Argon2id verifier ("$argon2id$v=19$m=M,t=T,p=P$salt$hash"); nothing
// is hashed. The verifier's text never appears in an error.
Error ValidatePasswordVerifier(std::string_view verifier);

}  // namespace vantle::control::manifest
