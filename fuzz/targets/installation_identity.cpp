// "identity.json", the installation identity's state record, read as the generator reads it
// before it decides whether the identity is its own.
#include "activation/identity.h"
#include "base/json.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  auto identity = activation::loadIdentity(fuzz::inputFile(fuzz::bytes(data, size)));
  if (!identity) return 0;
  // Written back as the generator writes it, it reads back as the same record.
  const std::string written = dumpJson(toJson(*identity), JsonLayout::Indented);
  auto again = activation::loadIdentity(fuzz::inputFile(written));
  fuzz::check(again.has_value() && *again == *identity);
  return 0;
}
