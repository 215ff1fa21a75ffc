// The deploy helper's request, from the bytes a session sent, and its check against a
// configured deployment.
#include "activation/deploy_helper.h"
#include "base/json.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  auto request = activation::decodeHelperRequest(fuzz::bytes(data, size));
  if (!request) return 0;
  const bool valid = request->validate("5f0c7e52-93a4-4c6b-a1d7-2e8f9b0c3d41", "client-1").ok();
  const std::string encoded = dumpJson(toJson(*request), JsonLayout::Compact);
  auto again = activation::decodeHelperRequest(encoded);
  fuzz::check(again.has_value() && dumpJson(toJson(*again), JsonLayout::Compact) == encoded);
  fuzz::check(valid == again->validate("5f0c7e52-93a4-4c6b-a1d7-2e8f9b0c3d41", "client-1").ok());
  return 0;
}
