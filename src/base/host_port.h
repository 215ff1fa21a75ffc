// "host:port" and "[host]:port" texts, split by one set of rules everywhere they are read.
#pragma once

#include <optional>
#include <string_view>

namespace vantle {

struct HostPort {
  std::string_view host;  // without the brackets
  std::string_view port;  // everything after the last colon, unchecked
};

// Splits by the usual rules: the port follows the last colon, a bracketed host must end right
// before it, and an unbracketed host holds no colon; no other bracket may appear. Anything else
// is not such a text.
inline std::optional<HostPort> splitHostPort(std::string_view s) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t from = 0, after = 0;
  if (s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = s.substr(1, close - 1);
    from = 1;
    after = close + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.find('[', from) != std::string_view::npos) return std::nullopt;
  if (s.find(']', after) != std::string_view::npos) return std::nullopt;
  return HostPort{host, s.substr(colon + 1)};
}

}  // namespace vantle
