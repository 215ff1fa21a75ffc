// Duration text: what parses formats to text that parses to the same value.
#include "base/duration.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  auto d = parseDuration(fuzz::bytes(data, size));
  if (d) {
    auto again = parseDuration(formatDuration(*d));
    fuzz::check(again.has_value() && *again == *d);
  }
  return 0;
}
