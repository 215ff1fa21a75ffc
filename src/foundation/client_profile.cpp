#include "foundation/client_profile.h"

#include "foundation/portable_path.h"

namespace vantle::foundation {
namespace {

constexpr char kEscape = '+';

std::string escaped(unsigned char c) { return fmt::format("{}{:02X}", kEscape, c); }

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
size_t runeLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) return 1;
  char32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < minimum[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

Result<std::string> StateDirName(std::string_view serverID) {
  if (serverID.empty()) return fail(Error::New("server profile ID is empty"));
  static constexpr std::string_view kRefused = ":*?\"<>|";
  std::string out;
  for (size_t i = 0; i < serverID.size();) {
    size_t n = runeLength(serverID, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(serverID[i]);
    if (n == 1 && (c == kEscape || kRefused.find(static_cast<char>(c)) != std::string_view::npos ||
                   c < 32 || c == 127)) {
      out += escaped(c);
    } else {
      out += serverID.substr(i, n);
    }
    i += n;
  }
  if (out.back() == '.' || out.back() == ' ') {
    unsigned char last = static_cast<unsigned char>(out.back());
    out.pop_back();
    out += escaped(last);
  }
  if (IsReservedDeviceName(out)) {
    out = escaped(static_cast<unsigned char>(out.front())) + out.substr(1);
  }
  return out;
}

}  // namespace vantle::foundation
