/*
 * Creates the installation's key pair on disk, or picks up whatever an earlier or concurrent call
 * left there. GenerateInstallationIdentity checks its input, obtains the owner record through
 * currentRecord and compares it with the caller before it reads or creates a key. Both the path
 * that finds a key and the path that makes one end in persistFinishedIdentity, which derives the
 * public file and the active record from the private key. Calls share no memory here; they
 * coordinate through exclusive creation of the record and of the private key.
 */
#include "activation/identity.h"

#include <sys/stat.h>

#include <cerrno>

#include "activation/files.h"
#include "base/text.h"
#include "base/uuid.h"
#include "foundation/durable.h"
#include "foundation/portable_path.h"
#include "foundation/private_file.h"
#include "ssh/signer.h"

namespace vantle::activation {

const Error ErrIdentityConflict =
    Error::New("installation identity belongs to another deploy operation");

namespace {

struct identityPaths {
  std::string state;
  std::string privateKey;
  std::string publicKey;
};

Outcome<Identity> persistFinishedIdentity(const identityPaths& paths, const ssh::PublicKey& key,
                                          const Identity& current) {
  // For client "acme" the line is the authorized key followed by " vantle:acme". The same text
  // goes into the record, without the newline the file gets.
  std::string line = ssh::authorizedKey(key) + " vantle:" + current.ClientID;
  if (Error err = foundation::writeBytesAtomic(paths.publicKey, line + "\n", 0644)) {
    return fail(wrap("write installation public key", err));
  }
  Identity active = current;
  active.State = "active";
  active.PublicKey = line;
  active.Fingerprint = ssh::fingerprintSHA256(key);
  // This write comes last, so a record marked active implies that the public key file was written.
  // If it fails, the record still says "generating" and the next call repeats both writes from the
  // private key.
  if (Error err = foundation::writeJSONAtomic(paths.state, toJson(active), 0600)) {
    return fail(wrap("activate installation identity", err));
  }
  return active;
}

// For a private key that is already on disk: its public half finishes the identity. A key that
// cannot be read, or is not Ed25519, is left in place for a person to look at.
Outcome<Identity> finishIdentity(const identityPaths& paths, const SecretBytes& pem,
                                 const Identity& current) {
  auto key = ssh::publicOfPrivateKey(pem);
  if (!key) return fail(wrap("parse existing installation private key", key.error()));
  if (key->type != "ssh-ed25519") {
    return fail(Error::New("existing installation private key is not Ed25519"));
  }
  return persistFinishedIdentity(paths, *key, current);
}

// The record as it stands, creating the generating record when there is none.
Outcome<Identity> currentRecord(const identityPaths& paths, const Identity& wanted) {
  auto current = loadIdentity(paths.state);
  // Only an absent record leads on to creating one. A record that cannot be read or decoded is
  // returned as an error and left untouched.
  if (current || !isNotExist(current.error())) return current;
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link fails the regular file check instead of
  // being followed.
  if (::lstat(paths.privateKey.c_str(), &st) == 0) {
    // A generator only ever writes a regular file here; anything else was put there by hand.
    if (!S_ISREG(st.st_mode)) {
      return fail(Error::Format("{} is not a regular file", paths.privateKey));
    }
    // A concurrent generator may have written both files since the first look.
    current = loadIdentity(paths.state);
    // Generators write the record before the key, so a key with still no record has no known
    // owner. Adopting it would hand it to whichever caller came first.
    if (!current && isNotExist(current.error())) {
      return fail(Error::WithCause(
          ErrIdentityConflict.message() + ": private key exists without deploy state",
          ErrIdentityConflict));
    }
    return current;
  }
  if (errno != ENOENT) return fail(pathError("lstat", paths.privateKey, errno));
  // A false result without an error means another caller created the record first. That record is
  // then loaded, and the caller's owner check decides whether it matches.
  auto created = foundation::writeJSONExclusive(paths.state, toJson(wanted), 0600);
  if (!created) return fail(created.error());
  if (*created) return wanted;
  return loadIdentity(paths.state);
}

}  // namespace

const JsonRecord<Identity>& Identity::jsonRecord() {
  static const JsonRecord<Identity> record{
      member("schema", &Identity::Schema),
      member("operation_id", &Identity::OperationID),
      member("client_id", &Identity::ClientID),
      member("state", &Identity::State),
      member("public_key", &Identity::PublicKey, JsonPresence::OmitEmpty),
      member("fingerprint", &Identity::Fingerprint, JsonPresence::OmitEmpty),
      member("private_key_path", &Identity::PrivateKeyPath, JsonPresence::OmitEmpty),
  };
  return record;
}

Outcome<Identity> loadIdentity(const std::string& path) {
  auto text = readStateFile(path);
  if (!text) return fail(text.error());
  auto parsed = parseJson(*text);
  // Valid JSON such as a list parses without an error, so that case needs a message of its own.
  if (!parsed || !parsed->is_object()) {
    return fail(wrap("decode installation identity state",
                     parsed ? Error::New("state is not a JSON object") : parsed.error()));
  }
  auto identity = fromJson<Identity>(*parsed);
  if (!identity) return fail(wrap("decode installation identity state", identity.error()));
  return identity;
}

Outcome<Identity> IdentityGenerator::GenerateInstallationIdentity(const std::string& operationID,
                                                                  const std::string& clientID) {
  if (auto id = parseUuid(operationID); !id) {
    return fail(wrap("operation_id must be UUID", id.error()));
  }
  // The trimmed form is what gets stored and compared, so " acme " and "acme" are one client. The
  // operation ID is kept exactly as passed.
  std::string client(trimSpace(clientID));
  if (client.empty()) return fail(Error::New("client_id is required"));
  if (Root.empty() || Root.front() != '/')
    return fail(Error::New("identity root must be absolute"));
  const std::string root = foundation::cleanPath(Root);
  if (Error err = foundation::EnsureOwnDir(root)) return fail(wrap("secure identity root", err));

  const identityPaths paths{joinPath(root, std::string(kIdentityStateFile)),
                            joinPath(root, std::string(kIdentityPrivateFile)),
                            joinPath(root, std::string(kIdentityPublicFile))};
  Identity wanted;
  wanted.Schema = kIdentitySchema;
  wanted.OperationID = operationID;
  wanted.ClientID = client;
  wanted.State = "generating";
  wanted.PrivateKeyPath = paths.privateKey;

  auto current = currentRecord(paths, wanted);
  if (!current) return current;
  if (current->Schema != kIdentitySchema || current->OperationID != operationID ||
      current->ClientID != client) {
    return fail(ErrIdentityConflict);
  }

  // An identity that is already active also takes this path, so repeated calls rewrite the public
  // file and record from the same key.
  auto existing = ssh::readKeyFile(paths.privateKey, Links::Refuse);
  if (existing) return finishIdentity(paths, *existing, *current);
  if (!isNotExist(existing.error())) return fail(existing.error());

  auto pair = ssh::generateEd25519(Random);
  if (!pair) return fail(wrap("generate Ed25519 identity", pair.error()));
  auto pem = ssh::encodeOpenSSHPrivateKey(*pair, "vantle:" + client + ":" + operationID, Random);
  if (!pem) return fail(wrap("marshal OpenSSH private key", pem.error()));
  if (pem->empty()) return fail(Error::New("marshal OpenSSH private key: empty output"));
  // Exclusive creation lets one key win when two callers of the same operation get this far. The
  // loser drops its own pair and finishes with the key on disk, so both return the same public
  // key.
  auto created = foundation::writeBytesExclusive(paths.privateKey, pem->view(), 0600);
  if (!created) return fail(created.error());
  if (*created) {
    return persistFinishedIdentity(paths, ssh::ed25519PublicKey(pair->publicKey), *current);
  }
  auto winner = ssh::readKeyFile(paths.privateKey, Links::Refuse);
  if (!winner) return fail(winner.error());
  return finishIdentity(paths, *winner, *current);
}

}  // namespace vantle::activation
