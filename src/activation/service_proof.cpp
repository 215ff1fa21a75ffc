/*
 * Shows that the service accepts the installation's identity by running one remote command with
 * it. NewServiceAccessProver turns a server profile into a prover with a complete dial address and
 * cleaned paths. ProveServiceAccess then reads the identity record, the private key and the host
 * key pin, and opens the SSH session once these are accepted. Since the prover holds paths to the
 * identity and the pin file, a proof uses those files as they are when it runs.
 */
#include "activation/service_proof.h"

#include <chrono>
#include <optional>
#include <utility>

#include "activation/files.h"
#include "activation/identity.h"
#include "activation/server_profile.h"
#include "base/fs.h"
#include "base/host_port.h"
#include "base/quote.h"
#include "base/text.h"
#include "foundation/portable_path.h"
#include "ssh/openssh_key.h"
#include "ssh/session.h"
#include "ssh/signer.h"

namespace vantle::activation {
namespace {

constexpr auto kProofTimeout = std::chrono::seconds(10);

const ssh::Channel kProofChannel{
    .user = "_vantle-client",
    .command = "vantle-proof/v1",
    .defaultTimeout = kProofTimeout,
    .connect = "service proof connect",
    .handshake = "service proof SSH",
    .start = "service access proof",
};

Outcome<ssh::HostKeyCheck> hostKeyCheck(const SSHAccessProver& prover) {
  // The pin file takes precedence; HostPublicKey is not looked at when a path is set.
  if (!prover.KnownHostsPath.empty()) {
    auto pin = ssh::KnownHosts::Load(prover.KnownHostsPath);
    if (!pin) return fail(wrap("load service host pin", pin.error()));
    return ssh::HostKeyCheck::File(std::move(*pin));
  }
  std::string_view line = trimSpace(prover.HostPublicKey);
  auto entry = ssh::parseAuthorizedKey(line);
  // parseAuthorizedKey supplies the key to compare with, while isBareEd25519 limits the line to a
  // bare key of that type.
  if (!entry || !ssh::isBareEd25519(line))
    return fail(Error::New("service host key pin is invalid"));
  return ssh::HostKeyCheck::Key(entry->key, Error::New("service host key mismatch"));
}

// The host and port of a dial address made by ServerProfile::hostAndPort. A prover may be built
// by hand, so the address is checked again here rather than trusted.
Outcome<std::pair<std::string, int>> dialParts(const std::string& address) {
  std::optional<HostPort> split = splitHostPort(address);
  std::optional<int> port = split ? portNumber(split->port) : std::nullopt;
  // port has a value only if the split succeeded, so split is not dereferenced when it is empty.
  if (!port || split->host.empty()) {
    return fail(Error::Format("service proof address {} is invalid", quote(address)));
  }
  return std::pair{std::string(split->host), *port};
}

}  // namespace

Outcome<SSHAccessProver> NewServiceAccessProver(const ServerProfile& profile,
                                                const std::string& identityRoot) {
  if (Error err = profile.validate()) return fail(err);
  if (!isAbsolute(identityRoot) || !isAbsolute(profile.KnownHostsPath)) {
    return fail(Error::New("service proof identity and known_hosts paths must be absolute"));
  }
  const std::string pinPath = foundation::cleanPath(profile.KnownHostsPath);
  // Loaded just to fail early: the result is dropped, and hostKeyCheck loads the file again for
  // the proof.
  if (auto pin = ssh::KnownHosts::Load(pinPath); !pin) {
    return fail(wrap("load service host pin", pin.error()));
  }
  SSHAccessProver prover;
  prover.Address = profile.hostAndPort();
  prover.KnownHostsPath = pinPath;
  prover.IdentityRoot = foundation::cleanPath(identityRoot);
  prover.Timeout = kProofTimeout;
  return prover;
}

Error SSHAccessProver::ProveServiceAccess(const std::string& operationID,
                                          const std::string& clientID) const {
  auto record = loadIdentity(joinPath(IdentityRoot, std::string(kIdentityStateFile)));
  if (!record) return record.error();
  // The record must be active and belong to this very operation and client; an identity left by
  // another run would otherwise prove access for the wrong one.
  if (record->OperationID != operationID || record->ClientID != clientID ||
      record->State != "active") {
    return Error::New("installation identity does not match service proof");
  }
  auto raw =
      ssh::readKeyFile(joinPath(IdentityRoot, std::string(kIdentityPrivateFile)), Links::Refuse);
  if (!raw) return raw.error();
  auto signer = ssh::Signer::Parse(*raw);
  if (!signer) return Error::New("installation private key is not Ed25519");
  // The signer holds the parsed key by now, so the file's bytes are not kept through the network
  // login.
  raw->clear();
  auto hostKeys = hostKeyCheck(*this);
  if (!hostKeys) return hostKeys.error();

  auto dial = dialParts(Address);
  if (!dial) return dial.error();
  ssh::Endpoint endpoint = ssh::Endpoint::Make(
      kProofChannel, dial->first, dial->second,
      Timeout < Duration(1) ? Duration(kProofTimeout) : Timeout,
      std::make_shared<const ssh::Signer>(std::move(*signer)), std::move(*hostKeys));
  // No caller's context reaches this point, so the limit on a proof is the timeout given to the
  // endpoint.
  auto session = ssh::Session::Open(Context::Background(), endpoint);
  if (!session) return session.error();
  if (Error err = (*session)->start()) return err;
  // The command gets no input; closing its stdin before the wait keeps it from waiting for some.
  if (Error err = (*session)->closeStdin()) return wrap("service access proof", err);
  if (Error end = (*session)->wait()) return wrap("service access proof", end);
  return {};
}

}  // namespace vantle::activation
