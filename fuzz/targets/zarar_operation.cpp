// The stored Zarar operation record, read as the store reads it: the first JSON value, decoded
// strictly, then the record's invariants.
#include "base/json.h"
#include "fuzz_input.h"
#include "zarar/operation.h"

namespace {

using namespace vantle;

vantle::Outcome<zarar::Operation> readRecord(std::string_view text) {
  auto prefix = parseJsonPrefix(text);
  if (!prefix) return fail(prefix.error());
  return fromJson<zarar::Operation>(prefix->value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto op = readRecord(fuzz::bytes(data, size));
  if (!op || zarar::validateOperation(*op).failed()) return 0;
  // A record the store accepts is written back as the store writes it, and must read back as
  // the same record, still valid.
  const std::string written = dumpJson(toJson(*op), JsonLayout::Indented);
  auto again = readRecord(written);
  fuzz::check(again.has_value() && zarar::validateOperation(*again).ok());
  fuzz::check(dumpJson(toJson(*again), JsonLayout::Indented) == written);
  return 0;
}
