// An answer of the control service: the result envelope, and on "ok" the type's result record
// decoded strictly and checked by its rules.
#include "control/envelope.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  auto [result, err] = control::ParseResult(fuzz::bytes(data, size));
  if (!err) (void)result.Validate();
  return 0;
}
