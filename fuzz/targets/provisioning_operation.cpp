// The stored provisioning operation record, read as the store reads it.
#include "provisioning/operation.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  auto op = decodeJson<provisioning::Operation>(fuzz::bytes(data, size), UnknownMembers::Ignore);
  if (op && provisioning::validateOperation(*op).ok()) {
    // What validates is written back and must read back the same.
    auto again = decodeJson<provisioning::Operation>(provisioning::encodeOperation(*op),
                                                     UnknownMembers::Ignore);
    fuzz::check(again.has_value() && provisioning::validateOperation(*again).ok());
  }
  return 0;
}
