#include "ssh/known_hosts.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/base64.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/text.h"

namespace vantle::ssh {
namespace {

constexpr std::string_view kHashMagic = "|1|";
constexpr std::size_t kSha1Size = 20;
// A pin file holds a few lines; a large known_hosts of many hosts still fits.
constexpr std::size_t kMaxKnownHostsBytes = 4 << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// OpenSSH's wildcard match: "*" any run of characters, "?" any one character.
bool wildcardMatch(std::string_view s, std::string_view p) {
  std::size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      si++;
      pi++;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') pi++;
  return pi == p.size();
}

// A negated pattern that matches rules the line out whatever else matches.
bool patternListMatches(std::string_view name, std::string_view list) {
  bool positive = false;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view pattern = list.substr(start, end - start);
    bool negated = !pattern.empty() && pattern.front() == '!';
    if (negated) pattern.remove_prefix(1);
    if (wildcardMatch(name, lower(pattern))) {
      if (negated) return false;
      positive = true;
    }
    start = end + 1;
  }
  return positive;
}

std::vector<std::uint8_t> hmacSha1(const std::vector<std::uint8_t>& key, std::string_view data) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

// The key type named at the start of a wire encoding, or "" when the encoding is too short.
std::string blobType(const std::vector<std::uint8_t>& blob) {
  if (blob.size() < 4) return {};
  std::size_t n = (std::size_t{blob[0]} << 24) | (std::size_t{blob[1]} << 16) |
                  (std::size_t{blob[2]} << 8) | std::size_t{blob[3]};
  if (n > blob.size() - 4) return {};
  return std::string(blob.begin() + 4, blob.begin() + 4 + static_cast<std::ptrdiff_t>(n));
}

Error refusal(HostKeyProblem problem, std::string_view name) {
  std::string text;
  switch (problem) {
    case HostKeyProblem::Unknown:
      text = fmt::format("no host key is pinned for {}", name);
      break;
    case HostKeyProblem::Changed:
      text = fmt::format("host key for {} does not match the pinned key", name);
      break;
    case HostKeyProblem::Revoked:
      text = fmt::format("host key for {} is revoked", name);
      break;
  }
  return Error::WithPayload(std::move(text), HostKeyRefusal{problem});
}

}  // namespace

std::string knownHostsName(std::string_view host, int port) {
  if (port == 22) return lower(host);
  return fmt::format("[{}]:{}", lower(host), port);
}

bool KnownHosts::Line::names(std::string_view name) const {
  if (!hash.empty()) {
    std::vector<std::uint8_t> mac = hmacSha1(salt, name);
    return mac.size() == hash.size() && CRYPTO_memcmp(mac.data(), hash.data(), mac.size()) == 0;
  }
  return patternListMatches(name, patterns);
}

Outcome<KnownHosts::Line> KnownHosts::parseLine(std::string_view text) {
  std::vector<std::string> f = fields(text);
  Line line;
  std::size_t i = 0;
  if (f[0].front() == '@') {
    if (f[0] == "@revoked") {
      line.marker = Marker::Revoked;
    } else if (f[0] == "@cert-authority") {
      line.marker = Marker::CertAuthority;
    } else {
      return fail(Error::Format("unknown marker {}", quote(f[0])));
    }
    i = 1;
  }
  if (f.size() < i + 3) return fail(Error::New("missing host, key type or key"));
  const std::string& host = f[i];
  if (host.starts_with(kHashMagic)) {
    std::string_view rest = std::string_view(host).substr(kHashMagic.size());
    std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return fail(Error::New("invalid hashed host"));
    auto salt = decodeBase64(rest.substr(0, bar), Base64::Standard);
    auto hash = decodeBase64(rest.substr(bar + 1), Base64::Standard);
    if (!salt || !hash || salt->size() != kSha1Size || hash->size() != kSha1Size) {
      return fail(Error::New("invalid hashed host"));
    }
    line.salt = std::move(*salt);
    line.hash = std::move(*hash);
  } else if (host.starts_with('|')) {
    return fail(Error::New("unsupported hashed host"));
  } else {
    line.patterns = host;
  }
  line.key.type = f[i + 1];
  auto blob = decodeBase64(f[i + 2], Base64::Standard);
  if (!blob) return fail(wrap("invalid key", blob.error()));
  line.key.blob = std::move(*blob);
  if (blobType(line.key.blob) != line.key.type) {
    return fail(Error::New("key type does not match the key"));
  }
  return line;
}

Outcome<KnownHosts> KnownHosts::Load(const std::string& path) {
  auto text = readRegularFile(path, kMaxKnownHostsBytes, Links::Follow);
  if (!text) return fail(text.error());
  KnownHosts pin;
  std::string_view rest = *text;
  for (int number = 1; !rest.empty(); number++) {
    std::size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string_view content = trimSpace(raw);
    if (content.empty() || content.front() == '#') continue;
    auto line = parseLine(content);
    if (!line) return fail(wrap(fmt::format("{}:{}", path, number), line.error()));
    pin.lines_.push_back(std::move(*line));
  }
  return pin;
}

Error KnownHosts::check(std::string_view host, int port, const PublicKey& key) const {
  std::vector<std::string> names{knownHostsName(host, port)};
  // OpenSSH writes an IPv6 host on port 22 bare, other tools in brackets; both name it.
  if (port == 22 && host.find(':') != std::string_view::npos) {
    names.push_back(fmt::format("[{}]", lower(host)));
  }
  auto namesHost = [&](const Line& line) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return line.names(n); });
  };
  // A revocation holds for the key wherever it is presented.
  for (const Line& line : lines_) {
    if (line.marker == Marker::Revoked && line.key.blob == key.blob) {
      return refusal(HostKeyProblem::Revoked, names.front());
    }
  }
  bool known = false;
  for (const Line& line : lines_) {
    if (line.marker != Marker::None || !namesHost(line)) continue;
    if (line.key.type == key.type && line.key.blob == key.blob) return {};
    known = true;
  }
  return refusal(known ? HostKeyProblem::Changed : HostKeyProblem::Unknown, names.front());
}

}  // namespace vantle::ssh
