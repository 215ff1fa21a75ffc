// UUID text: what parses prints in canonical form and parses to the same value.
#include "base/uuid.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  std::string_view text = fuzz::bytes(data, size);
  auto id = parseUuid(text);
  if (isCanonicalUuid(text)) fuzz::check(id.has_value());
  if (id) {
    std::string canonical = id->str();
    fuzz::check(isCanonicalUuid(canonical));
    auto again = parseUuid(canonical);
    fuzz::check(again.has_value() && again->str() == canonical);
  }
  return 0;
}
