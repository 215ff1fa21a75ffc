#include "ssh/endpoint.h"

#include <optional>

#include "base/host_port.h"
#include "base/text.h"

namespace vantle::ssh {
namespace {

// The host of a "host:port" or "[host]:port" text; nullopt when the text is not of that shape.
std::optional<std::string_view> hostOfHostPort(std::string_view s) {
  auto split = splitHostPort(s);
  if (!split) return std::nullopt;
  return split->host;
}

std::optional<std::string> normalisedHost(std::string_view address) {
  std::string_view trimmed = trimSpace(address);
  std::string_view host = hostOfHostPort(trimmed).value_or(trimmed);
  host = trimChars(host, "[]");
  if (host.empty() ||
      host.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(host);
}

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

Outcome<Endpoint> Endpoint::New(const Config& config, const Channel& channel) {
  if (!absolute(config.IdentityFile) || !absolute(config.KnownHosts)) {
    return fail(Error::New(std::string(channel.pathsNotAbsolute)));
  }
  if (config.Port < 1 || config.Port > 65535) {
    return fail(Error::New(std::string(channel.portInvalid)));
  }
  std::optional<std::string> host = normalisedHost(config.Address);
  if (!host) return fail(Error::New(std::string(channel.addressInvalid)));

  Outcome<Signer> signer = [&]() -> Outcome<Signer> {
    Outcome<SecretBytes> raw = readKeyFile(config.IdentityFile);
    if (!raw) return fail(wrap(channel.readIdentity, raw.error()));
    Outcome<Signer> parsed = Signer::Parse(*raw);
    if (!parsed) return fail(Error::New(std::string(channel.identityNotEd25519)));
    return parsed;
  }();
  if (!signer) return fail(signer.error());

  Outcome<KnownHosts> pin = KnownHosts::Load(config.KnownHosts);
  if (!pin) return fail(wrap(channel.loadPin, pin.error()));

  Endpoint e;
  e.channel_ = channel;
  e.host_ = *host;
  e.port_ = static_cast<int>(config.Port);
  e.address_ = host->find(':') != std::string::npos ? fmt::format("[{}]:{}", *host, e.port_)
                                                    : fmt::format("{}:{}", *host, e.port_);
  e.timeout_ = config.Timeout < Duration(1) ? channel.defaultTimeout : config.Timeout;
  e.signer_ = std::make_shared<const Signer>(std::move(*signer));
  e.hostKeys_ = std::make_shared<const KnownHosts>(std::move(*pin));
  return e;
}

}  // namespace vantle::ssh
