#include "ssh/endpoint.h"

#include <optional>

#include "base/fs.h"
#include "base/host_port.h"
#include "base/text.h"

namespace vantle::ssh {
namespace {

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

}  // namespace

Outcome<Endpoint> Endpoint::New(const Config& config, const Channel& channel) {
  if (!isAbsolute(config.IdentityFile) || !isAbsolute(config.KnownHosts)) {
    return fail(Error::New(std::string(channel.pathsNotAbsolute)));
  }
  if (config.Port < 1 || config.Port > 65535) {
    return fail(Error::New(std::string(channel.portInvalid)));
  }
  std::optional<std::string> host = normalisedHost(config.Address);
  if (!host) return fail(Error::New(std::string(channel.addressInvalid)));

  Outcome<Signer> signer = [&]() -> Outcome<Signer> {
    Outcome<SecretBytes> raw = readKeyFile(config.IdentityFile, Links::Follow);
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
  e.hostKeys_ = std::make_shared<const HostKeyCheck>(HostKeyCheck::File(std::move(*pin)));
  return e;
}

Endpoint Endpoint::Make(const Channel& channel, std::string host, int port, Duration timeout,
                        std::shared_ptr<const Signer> signer, HostKeyCheck hostKeys) {
  Endpoint e;
  e.channel_ = channel;
  e.host_ = std::move(host);
  e.port_ = port;
  e.address_ = e.host_.find(':') != std::string::npos ? fmt::format("[{}]:{}", e.host_, port)
                                                      : fmt::format("{}:{}", e.host_, port);
  e.timeout_ = timeout < Duration(1) ? channel.defaultTimeout : timeout;
  e.signer_ = std::move(signer);
  e.hostKeys_ = std::make_shared<const HostKeyCheck>(std::move(hostKeys));
  return e;
}

HostKeyCheck HostKeyCheck::File(KnownHosts pin) {
  HostKeyCheck c;
  c.file_ = std::make_shared<const KnownHosts>(std::move(pin));
  return c;
}

HostKeyCheck HostKeyCheck::Key(PublicKey key, Error mismatch) {
  HostKeyCheck c;
  c.key_ = std::move(key);
  c.mismatch_ = std::move(mismatch);
  return c;
}

Error HostKeyCheck::check(std::string_view host, int port, const PublicKey& key) const {
  if (file_) return file_->check(host, port, key);
  if (key.type == key_.type && key.blob == key_.blob) return {};
  return mismatch_;
}

}  // namespace vantle::ssh
