// svn's XML status report, fed in two pieces split where the first byte says.
#include "svn/status_xml.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  if (size == 0) return 0;
  std::string_view text = fuzz::bytes(data + 1, size - 1);
  std::size_t cut = data[0] % (text.size() + 1);
  svn::StatusParser parser("/srv/wc");
  parser.feed(text.substr(0, cut));
  parser.feed(text.substr(cut));
  (void)parser.finish();
  return 0;
}
