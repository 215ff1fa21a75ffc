// The configuration file, as parsed text and as read from a file.
#include "fuzz_input.h"
#include "sync/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  std::string_view text = fuzz::bytes(data, size);
  auto parsed = sync::parseConfig(text);
  auto loaded = sync::loadConfig(fuzz::inputFile(text));
  // Both readers take the same lines.
  fuzz::check(parsed.has_value() == loaded.has_value());
  if (parsed) {
    for (const auto& [id, wc] : parsed->Copies) {
      fuzz::check(wc.Path.find('\0') == std::string::npos &&
                  wc.URL.find('\0') == std::string::npos);
      (void)parsed->selectCopy(id);
    }
  }
  return 0;
}
