// The onboarding passport ("onboard.json"), read as the activation commands read it.
#include "activation/passport.h"
#include "base/json.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  auto passport = activation::loadOnboardPassport(fuzz::inputFile(fuzz::bytes(data, size)));
  if (!passport) return 0;
  fuzz::check(passport->validate().ok());
  // A passport that loads is stored back as the program stores it and loads the same.
  const std::string stored = dumpJson(toJson(*passport), JsonLayout::Indented);
  auto again = activation::loadOnboardPassport(fuzz::inputFile(stored));
  fuzz::check(again.has_value() && dumpJson(toJson(*again), JsonLayout::Indented) == stored);
  return 0;
}
