// Base64 in each form and hexadecimal: what decodes encodes back to the same text (base64) or
// to text that decodes to the same bytes (hexadecimal).
#include "base/base64.h"
#include "base/hex.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  std::string_view text = fuzz::bytes(data, size);
  for (Base64 form : {Base64::Standard, Base64::StandardNoPad, Base64::UrlSafe, Base64::UrlSafeNoPad}) {
    auto bytes = decodeBase64(text, form);
    if (bytes) {
      // Decoding is strict: an accepted text is the one encoding of its bytes.
      fuzz::check(encodeBase64(*bytes, form) == text);
    }
  }
  auto raw = decodeHex(text);
  if (raw) {
    auto again = decodeHex(encodeHex(*raw));
    fuzz::check(again.has_value() && *again == *raw);
  }
  return 0;
}
