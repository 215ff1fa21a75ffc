// RFC 3339 timestamps: what parses formats to text that parses to the same instant.
#include "base/timestamp.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  auto t = parseRFC3339(fuzz::bytes(data, size));
  if (t) {
    auto again = parseRFC3339(formatRFC3339(*t));
    fuzz::check(again.has_value() && *again == *t);
  }
  return 0;
}
