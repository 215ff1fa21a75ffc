// Validators that several ticket types share. The labels passed in become part of the
// messages; each returns the first failing rule's fixed text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "control/records.h"

namespace vantle::control {

// The trimmed address, or "must be a plain mailbox address".
Outcome<std::string> validatePlainEmail(std::string_view address);

// A repository-relative path in canonical form: "<label> is not a canonical repository-relative
// path" or "<label> contains a relative segment".
Error validatePublicSharePath(std::string_view label, std::string_view path);
// A share path of at most 4096 bytes without line breaks, labelled "lock release path".
Error validateLockReleasePath(std::string_view path);
Error validateObservedLockID(std::string_view id);
// 12 to 64 characters of the base32 alphabet (A-Z, 2-7) after trimming.
bool validRealmRemovalOTP(std::string_view otp);
// Exactly one "ssh-ed25519 <key>" line: no options, no comment, nothing after it.
Error validateRecoveryPublicKey(std::string_view key);
Error validateRealmRecoveryManifest(const RealmRecoveryManifest& manifest);
Error validatePublicShareDeclaration(const PublicShareDeclaration& declaration);
Error validateUploadChannelDeclaration(const UploadChannelDeclaration& declaration);

// The slug normalises and normalising leaves it unchanged.
bool canonicalSlug(std::string_view slug);
bool validRealmAlias(std::string_view alias);

}  // namespace vantle::control
