// The pure checks of onboarding: the canonical form of a ticket delivery address and the format
// of an invitation token.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle::activation {

extern const Error ErrInvitationInvalid;  // "onboarding invitation is invalid"

// The address without surrounding white space, its domain in lower case; a plain mailbox
// address only (no display name, no quoting, no comments, ASCII only).
Outcome<std::string> CanonicalEmail(std::string_view address);

// 32 bytes in URL-safe base64 without padding.
Error ValidateInvitationToken(std::string_view token);

}  // namespace vantle::activation
