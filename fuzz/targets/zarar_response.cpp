// The JSON header of a Zarar response frame, as the transport reads it.
#include "base/json.h"
#include "fuzz_input.h"
#include "zarar/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  auto response = zarar::ParseResponse(fuzz::bytes(data, size));
  if (!response) return 0;
  // Exactly one of the bodies, as the status says.
  bool ok = response->Status == zarar::StatusOK || response->Status == zarar::StatusContinue;
  fuzz::check(ok ? response->Result && !response->Error
                 : response->Status == zarar::StatusError && response->Error &&
                       !response->Result);
  fuzz::check(zarar::isCanonicalUUID(response->RequestID));
  // What was accepted, encoded again, is accepted again as the same response.
  const std::string encoded = dumpJson(toJson(*response), JsonLayout::Compact);
  auto again = zarar::ParseResponse(encoded);
  fuzz::check(again.has_value() && dumpJson(toJson(*again), JsonLayout::Compact) == encoded);
  return 0;
}
