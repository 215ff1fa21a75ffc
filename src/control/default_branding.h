// The branding an installation shows before its realm has chosen one: the default colour and
// the program's own logo, which the build carries inside the program.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "control/records.h"

namespace vantle::control::realmbranding {

// The PNG logo, as the repository keeps it.
std::span<const std::uint8_t> defaultLogoPNG();

// FromBytes of the default colour and the logo, made once; the onboarding exchange offers it.
const Outcome<Branding>& DefaultBranding();

}  // namespace vantle::control::realmbranding
