/*
 * Builds the default branding on the first call and hands later callers the same outcome, failure
 * included.
 */
#include "control/default_branding.h"

#include "control/realm_branding.h"

namespace vantle::control::realmbranding {

const Outcome<Branding>& DefaultBranding() {
  static const Outcome<Branding> branding =
      FromBytes(DefaultLeadingColor, "image/png", defaultLogoPNG());
  return branding;
}

}  // namespace vantle::control::realmbranding
