/*
 * Checks addresses, paths, keys and whole declarations whose rules go beyond a single table row.
 * The small validators work on one string each, and the manifest and declaration validators
 * combine them, adding limits, duplicate tests and rules between members. They stop at the first
 * failure, so the order of the tests decides which message a caller sees when several rules are
 * broken. No input is changed: where trimming or normalising takes place, it is done on a view or
 * a copy.
 */
#include "control/validators.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "base/uuid.h"
#include "control/realm_alias.h"
#include "control/share_manifest.h"
#include "control/slug.h"
#include "control/type_rules.h"

namespace vantle::control {

using namespace std::string_view_literals;

namespace {

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

bool hasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

constexpr std::string_view kLineBreaks = "\r\n";
// The sv suffix keeps the leading NUL: built from a plain literal, the view would stop there and
// be empty, and hasAny would find nothing.
constexpr std::string_view kNulOrLineBreak = "\0\r\n"sv;

// At most `limit` recipients, each a plain mailbox, none twice (compared trimmed and in lower
// case). The count is checked apart, since the two declarations word it at different steps.
Error checkRecipients(const std::vector<std::string>& recipients) {
  // Holds the trimmed, lower-cased forms, so "A@b" and " a@B " count as one recipient. An empty
  // list passes; a caller that needs recipients tests for that itself.
  std::set<std::string> seen;
  for (const std::string& recipient : recipients) {
    Outcome<std::string> address = validatePlainEmail(recipient);
    if (!address) return Error::New("recipient address is invalid");
    if (!seen.insert(toLowerASCII(*address)).second) {
      return Error::New("recipient list contains duplicate address");
    }
  }
  return {};
}

// The blob of an Ed25519 public key: string "ssh-ed25519", then a string of 32 bytes.
bool ed25519Blob(const std::vector<std::uint8_t>& blob) {
  constexpr std::string_view kType = "ssh-ed25519";
  size_t at = 0;
  // Reads one field: a four-byte big-endian length, then that many bytes. `at` never passes
  // blob.size(), because both sizes are compared before it moves, so the unsigned subtractions
  // cannot wrap. `out` is a view into the blob and is valid only as long as the blob is.
  auto field = [&](size_t want, std::string_view& out) {
    if (blob.size() - at < 4) return false;
    std::uint32_t n = std::uint32_t{blob[at]} << 24 | std::uint32_t{blob[at + 1]} << 16 |
                      std::uint32_t{blob[at + 2]} << 8 | blob[at + 3];
    at += 4;
    if (n != want || blob.size() - at < n) return false;
    out = std::string_view(reinterpret_cast<const char*>(blob.data()) + at, n);
    at += n;
    return true;
  };
  std::string_view type, key;
  // The && chain reads the fields in order, and the last test refuses extra bytes. An accepted
  // blob is 4 + 11 + 4 + 32 = 51 bytes long.
  return field(kType.size(), type) && type == kType && field(32, key) && at == blob.size();
}

bool lowerLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Outcome<std::string> validatePlainEmail(std::string_view address) {
  std::string_view text = trimSpace(address);
  size_t at = text.find('@');
  // The order matters: text.size() - 1 is only reached for a non-empty text. "a@b" passes, "a@b@c"
  // fails on the second '@', and "@b" and "a@" fail because one side is empty. The limit of 254
  // bytes applies after trimming.
  bool ok = !text.empty() && text.size() <= 254 && !hasAny(text, "<>\r\n\t ") &&
            at != std::string_view::npos && text.find('@', at + 1) == std::string_view::npos &&
            at != 0 && at != text.size() - 1;
  if (!ok) return fail(Error::New("must be a plain mailbox address"));
  return std::string(text);
}

Error validatePublicSharePath(std::string_view label, std::string_view path) {
  if (path.empty() || trimSpace(path) != path || path.front() == '/' || hasAny(path, "\\\0"sv) ||
      contains(path, "//")) {
    return Error::Format("{} is not a canonical repository-relative path", label);
  }
  // Walks the elements between slashes; the last one ends at path.size(). For "a/" the second
  // round starts at 2, the end of the path, and finds an empty element, so a trailing slash is
  // refused. Names that merely begin with dots, such as "..a", pass.
  for (size_t start = 0;;) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") {
      return Error::Format("{} contains a relative segment", label);
    }
    if (end == path.size()) break;
    start = end + 1;
  }
  return {};
}

Error validateLockReleasePath(std::string_view path) {
  // The general path rules come first, so a path that is both too long and not canonical gets the
  // canonical-path message.
  if (Error err = validatePublicSharePath("lock release path", path)) return err;
  if (path.size() > 4096 || hasAny(path, kLineBreaks)) {
    return Error::New("lock release path is too long or contains a line break");
  }
  return {};
}

Error validateObservedLockID(std::string_view id) {
  if (id.empty() || id.size() > 2048 || trimSpace(id) != id || hasAny(id, kNulOrLineBreak)) {
    return Error::New("observed_lock_id is invalid");
  }
  return {};
}

bool validRealmRemovalOTP(std::string_view otp) {
  std::string_view text = trimSpace(otp);
  // The text is not folded to upper case, so lower-case letters are refused, as are the digits 0,
  // 1, 8 and 9.
  return text.size() >= 12 && text.size() <= 64 && std::ranges::all_of(text, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
         });
}

Error validateRecoveryPublicKey(std::string_view key) {
  std::vector<std::string> parts = fields(key);
  Outcome<std::vector<std::uint8_t>> blob;
  if (parts.size() == 2 && parts[0] == "ssh-ed25519") {
    blob = decodeBase64(parts[1], Base64::Standard);
  }
  // The part count and key type are tested again before `blob` is looked at, so it is dereferenced
  // only after a decoding that succeeded. All causes share one message.
  if (parts.size() != 2 || parts[0] != "ssh-ed25519" || !blob || !ed25519Blob(*blob)) {
    return Error::New("must be one comment-free Ed25519 public key");
  }
  return {};
}

Error validateRealmRecoveryManifest(const RealmRecoveryManifest& m) {
  if (m.Schema != "vantle.realm-recovery-manifest/v1") return Error::New("schema is invalid");
  if (Error err = validateUUID("operation_id", m.OperationID)) return err;
  if (Error err = validateUUID("realm_id", m.RealmID)) return err;
  // A missing time would come before any set one, so each of the three must be there for the
  // ordering to hold.
  if (!m.CreatedAt || !m.DownloadUntil || !m.AdminGraceUntil || *m.DownloadUntil < *m.CreatedAt ||
      *m.AdminGraceUntil < *m.DownloadUntil) {
    return Error::New("retention is invalid");
  }
  std::set<std::string> archives;
  for (const RealmRecoveryArchive& a : m.Archives) {
    constexpr std::int64_t kMaxArchive = std::int64_t{1} << 50;
    // The insert comes after both UUID tests and also serves as the duplicate test: its second
    // member is false when the same ID text was seen before. A size of 0 and one of exactly 2^50
    // both pass.
    if (!parseUuid(a.ArchiveID) || !parseUuid(a.RepoID) || !archives.insert(a.ArchiveID).second ||
        a.Size < 0 || a.Size > kMaxArchive || a.SHA256.size() != 64) {
      return Error::New("archive is invalid");
    }
    // With the length of 64 already checked, this leaves 32 bytes written in hex, in either letter
    // case.
    if (!std::ranges::all_of(a.SHA256, hexDigit)) return Error::New("archive digest is invalid");
  }
  return {};
}

Error validatePublicShareDeclaration(const PublicShareDeclaration& d) {
  if (Error err = validateUUID("repo_id", d.RepoID)) return err;
  // validateUUID accepts other textual forms too, so this second test narrows the ID to the
  // canonical one and has its own message.
  if (!isCanonicalUuid(d.RepoID)) return Error::New("repo_id must be a canonical UUID");
  if (!canonicalSlug(d.Slug)) return Error::New("slug must be normalized");
  // "." is let through here because validatePublicSharePath would refuse it as a relative segment.
  // The same value switches off the source_root prefix test below.
  if (d.SourceRoot != ".") {
    if (Error err = validatePublicSharePath("source_root", d.SourceRoot)) return err;
  }
  if (d.Recipients.size() > 256) return Error::New("recipients exceeds 256 addresses");
  if (!d.Recipients.empty() && !d.PasswordHash.empty()) {
    return Error::New("closed share cannot carry a shared password");
  }
  // The length is tested first, so the verifier is parsed only when it has at most 512 bytes. The
  // parser's reason is replaced by one fixed message.
  if (!d.PasswordHash.empty() && (d.PasswordHash.size() > 512 ||
                                  manifest::ValidatePasswordVerifier(d.PasswordHash).failed())) {
    return Error::New("password_hash is not a bounded Argon2id verifier");
  }
  if (Error err = checkRecipients(d.Recipients)) return err;
  if (d.DoNotFollow && *d.DoNotFollow < 1) return Error::New("do-not-follow must be at least 1");
  if (d.ObjectMap.size() > 4096) {
    return Error::New("object_map must contain at most 4096 objects");
  }
  std::set<std::string> ids;
  for (size_t i = 0; i < d.ObjectMap.size(); i++) {
    const PublicShareObject& o = d.ObjectMap[i];
    if (o.PublicID.size() < 16 || o.PublicID.size() > 64) {
      return Error::Format("object_map[{}].public_id has invalid length", i);
    }
    if (!std::ranges::all_of(o.PublicID, lowerLetterOrDigit)) {
      return Error::Format("object_map[{}].public_id is invalid", i);
    }
    if (!ids.insert(o.PublicID).second) {
      return Error::New("object_map contains duplicate public_id");
    }
    if (Error err =
            validatePublicSharePath(fmt::format("object_map[{}].repo_path", i), o.RepoPath)) {
      return err;
    }
    // The added slash makes the prefix end at an element: with source_root "docs", "docs/a" passes
    // while "docs2/a" and "docs" itself fail. source_root cannot end in a slash here, since the
    // path check above refuses that.
    if (d.SourceRoot != "." && !o.RepoPath.starts_with(d.SourceRoot + "/")) {
      return Error::Format("object_map[{}].repo_path is outside source_root", i);
    }
    if (trimSpace(o.DisplayName).empty() || o.DisplayName.size() > 512 ||
        hasAny(o.DisplayName, kNulOrLineBreak)) {
      return Error::Format("object_map[{}].display_name is invalid", i);
    }
    if (o.Size && *o.Size < 0) return Error::Format("object_map[{}].size is invalid", i);
  }
  return {};
}

Error validateUploadChannelDeclaration(const UploadChannelDeclaration& d) {
  // Without ManageInvitations, a message or a resend request is an error rather than being
  // ignored, so the message check below sees only an empty text in that case.
  if (!d.ManageInvitations && (!d.InvitationMessage.empty() || d.ResendInvitations)) {
    return Error::New("invitation options require explicit support");
  }
  if (Error err = manifest::ValidateInvitationMessage(d.InvitationMessage)) return err;
  if (Error err = validateUUID("authority_repo_id", d.AuthorityRepoID)) return err;
  if (!canonicalSlug(d.Slug)) return Error::New("slug must be normalized");
  if (d.Recipients.empty()) return Error::New("upload channel requires a recipient list");
  if (d.Recipients.size() > 256) return Error::New("recipients exceeds 256 addresses");
  if (Error err = checkRecipients(d.Recipients)) return err;
  // An empty policy is accepted as well as "deny"; any other text is refused.
  if (!d.CollisionPolicy.empty() && d.CollisionPolicy != "deny") {
    return Error::New("collision_policy must be deny");
  }
  return {};
}

bool canonicalSlug(std::string_view text) {
  Outcome<std::string> normal = slug::Normalize(text);
  // "My-Slug" normalises to "my-slug" and so is not canonical, though slug::Normalize accepts it.
  return normal && *normal == text;
}

bool validRealmAlias(std::string_view alias) { return realmalias::Normalize(alias).has_value(); }

}  // namespace vantle::control
