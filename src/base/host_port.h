// "host:port" and "[host]:port" texts, split by one set of rules everywhere they are read, and
// the loopback test for the host of such a text.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantle {

struct HostPort {
  std::string_view host;  // without the brackets
  std::string_view port;  // everything after the last colon, unchecked
};

// Why a text is not host:port.
enum class HostPortProblem {
  MissingPort,     // no colon, or nothing after "[host]"
  TooManyColons,   // a colon in an unbracketed host, or text between "]" and the last colon
  MissingBracket,  // "[" without "]"
};

// The words callers print for a problem ("missing port in address").
inline std::string_view describe(HostPortProblem problem) {
  switch (problem) {
    case HostPortProblem::MissingPort:
      return "missing port in address";
    case HostPortProblem::TooManyColons:
      return "too many colons in address";
    case HostPortProblem::MissingBracket:
      break;
  }
  return "missing ']' in address";
}

// The shape alone: the port follows the last colon, a bracketed host must end right before it,
// and an unbracketed host holds no colon. A bracket anywhere else stays in the host or the port,
// for the caller's address or port check to refuse.
inline std::variant<HostPort, HostPortProblem> splitHostPortWhy(std::string_view s) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return HostPortProblem::MissingPort;
  if (s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos) return HostPortProblem::MissingBracket;
    if (close + 1 == s.size()) return HostPortProblem::MissingPort;
    if (close + 1 != colon) return HostPortProblem::TooManyColons;
    return HostPort{s.substr(1, close - 1), s.substr(colon + 1)};
  }
  std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return HostPortProblem::TooManyColons;
  return HostPort{host, s.substr(colon + 1)};
}

// Splits by the usual rules: the shape above, and no bracket but those around the host.
// Anything else is not such a text.
inline std::optional<HostPort> splitHostPort(std::string_view s) {
  auto split = splitHostPortWhy(s);
  const HostPort* parts = std::get_if<HostPort>(&split);
  if (parts == nullptr) return std::nullopt;
  std::size_t from = s.front() == '[' ? 1 : 0;
  std::size_t after = s.front() == '[' ? parts->host.size() + 2 : 0;
  if (s.find('[', from) != std::string_view::npos) return std::nullopt;
  if (s.find(']', after) != std::string_view::npos) return std::nullopt;
  return *parts;
}

// The host of a "host:port" or "[host]:port" text; nullopt when the text is not of that shape.
inline std::optional<std::string_view> hostOfHostPort(std::string_view s) {
  auto split = splitHostPort(s);
  if (!split) return std::nullopt;
  return split->host;
}

// The looser reading of an address that this program printed itself: the port after the last
// colon, and the host before it with one pair of surrounding brackets removed. nullopt when
// there is no colon (HostPortProblem::MissingPort).
inline std::optional<HostPort> splitAtLastColon(std::string_view s) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{host, s.substr(colon + 1)};
}

// True for an IPv4 address in 127.0.0.0/8 or the IPv6 loopback address; names are not looked
// up, so "localhost" is not one.
inline bool isLoopbackIP(std::string_view host) {
  std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace vantle
