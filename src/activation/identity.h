// The installation identity: the Ed25519 key pair with which this installation later signs in to
// the service, generated on this machine when the server asks for it, bound to one deploy
// operation and one client. The files are written in an order that makes every crash
// recoverable: the record naming the owner first, then the private key, then the public key
// file, and only then the record turns active.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json_record.h"
#include "ssh/openssh_key.h"

namespace vantle::activation {

constexpr std::string_view kIdentitySchema = "vantle.installation-identity/v1";
constexpr std::string_view kIdentityStateFile = "identity.json";
constexpr std::string_view kIdentityPrivateFile = "id_ed25519";
constexpr std::string_view kIdentityPublicFile = "id_ed25519.pub";

struct Identity {
  std::string Schema;
  std::string OperationID;
  std::string ClientID;
  std::string State;  // "generating" or "active"
  std::string PublicKey;
  std::string Fingerprint;
  std::string PrivateKeyPath;

  friend bool operator==(const Identity&, const Identity&) = default;
  static const JsonRecord<Identity>& jsonRecord();
};

// "installation identity belongs to another deploy operation"
extern const Error ErrIdentityConflict;

class InstallationIdentityGenerator {
 public:
  virtual ~InstallationIdentityGenerator() = default;
  virtual Outcome<Identity> GenerateInstallationIdentity(const std::string& operationID,
                                                         const std::string& clientID) = 0;
};

// Safe to call again, from any thread or process, after any crash: it then returns the same
// identity.
struct IdentityGenerator : InstallationIdentityGenerator {
  std::string Root;          // absolute identity root
  ssh::RandomSource Random;  // key generation; the system's source when empty

  Outcome<Identity> GenerateInstallationIdentity(const std::string& operationID,
                                                 const std::string& clientID) override;
};

// The state file as it is; read failures come back as the file system's.
Outcome<Identity> loadIdentity(const std::string& path);

}  // namespace vantle::activation
