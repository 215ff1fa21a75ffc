/*
 * Repairs text one code point at a time; input that is already valid comes back as a plain copy.
 */
#include "base/process_output.h"

#include "base/utf8.h"

namespace vantle {
namespace processoutput {

std::string Text(std::string_view bytes) {
  if (validUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 2);
  bool inBadRun = false;
  while (!bytes.empty()) {
    std::size_t n = decodeRune(bytes).length;
    if (n == 0) {
      // Only the first bad byte of a run adds U+FFFD, so a, FF, FE, b gets one between a and b.
      if (!inBadRun) out += "\xEF\xBF\xBD";
      inBadRun = true;
      bytes.remove_prefix(1);
      continue;
    }
    inBadRun = false;
    out.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace processoutput
}  // namespace vantle
