// The payload and result rules of the 39 types this program receives but does not send, one
// table per family, seen through Ticket::Validate and Result::Validate as every caller sees
// them. JSON texts name fixed values by $-tokens (see expand).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "control/default_branding.h"
#include "control/envelope.h"
#include "support/error_text.h"

namespace vantle::control {
namespace {

// Operation ID of the tickets and results built here, and the value of $ID. A row that writes $ID
// therefore names the same identifier as its envelope, which matters for the manifest and
// cancellation rules.
constexpr char kId[] = "6f1c2b8e-3d4a-4b5c-9d6e-7f8091a2b3c4";
// Request ID of the envelopes and the value of $ID2, for rows that need a second identifier
// distinct from $ID.
constexpr char kId2[] = "0d9e4c52-8b1f-4e0a-a6f3-2c7d5b9e1a08";
// The preparation rows depend on this value: a cancellation is accepted when the ticket nested in
// it carries the same client.
constexpr char kClient[] = "client-1";
// A third identifier, equal to neither $ID nor $ID2. It has no token, so rows splice it in as
// text.
constexpr char kOther[] = "9a9a9a9a-9a9a-4a9a-8a9a-9a9a9a9a9a9a";

// Builds the SSH wire form: a four-byte big-endian length and the name of the key type, then a
// four-byte length and the key bytes. The line ends after the base64 text, with no comment field,
// which is the form the recovery_public_key rules accept.
std::string bareEd25519Line() {
  // The explicit length is needed because the text starts with a zero byte, at which a plain C
  // string would end. It counts 4 + 11 + 4 = 19 bytes.
  std::string blob("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  // The 32 bytes match the length 0x20 written just before. With them the blob is 51 bytes, a
  // multiple of three, so its base64 is 68 characters without padding.
  blob += std::string(32, '\x07');
  return "ssh-ed25519 " + encodeBase64(blob, Base64::Standard);
}

// The result still holds $ID and $ID2 and must go through expand before it is parsed. The
// operation may itself be a token: "$ID" gives a manifest that matches the envelope, "$ID2" one
// that belongs to another operation.
std::string manifestJson(std::string_view operation) {
  return R"({"schema":"vantle.realm-recovery-manifest/v1","operation_id":")" +
         std::string(operation) +
         R"(","realm_id":"$ID2","archives":[{"archive_id":"$ID",)"
         R"("repo_id":"$ID2","sha256":")" +
         std::string(64, 'a') +
         R"(","size":1}],"download_until":"2025-02-10T00:00:00Z",)"
         R"("admin_grace_until":"2025-03-01T00:00:00Z","created_at":"2025-01-31T00:00:00Z"})";
}

// Replaces, in this order: $MANIFEST (a valid recovery manifest of operation $ID), $KEY (an
// Ed25519 key line), $LOGO (the default PNG logo in base64), $ID2 and $ID (two UUIDs).
std::string expand(std::string json) {
  // The order matters twice. $MANIFEST comes first because its value contains $ID and $ID2, which
  // the later passes then fill in. $ID2 comes before $ID because "$ID" is a prefix of it: the
  // other way round, "$ID2" would turn into the first UUID followed by a stray 2. A new token that
  // begins with the name of an existing one must be placed ahead of it.
  const std::vector<std::pair<std::string, std::string>> tokens = {
      {"$MANIFEST", manifestJson("$ID")},
      {"$KEY", bareEd25519Line()},
      {"$LOGO", encodeBase64(realmbranding::defaultLogoPNG(), Base64::Standard)},
      {"$ID2", kId2},
      {"$ID", kId},
  };
  for (const auto& [token, value] : tokens) {
    for (size_t at = json.find(token); at != std::string::npos; at = json.find(token, at)) {
      json.replace(at, token.size(), value);
      // Continues after the inserted value, so a value that contained its own token could not make
      // the loop run for ever. Tokens inside a value are left to the later passes.
      at += value.size();
    }
  }
  return json;
}

using testing::textOf;

// One row of a table: a type, the JSON of its payload or record, and the exact error text, which
// is empty when validation must pass. The same shape serves tickets and results; the helper that
// the table is passed to decides which envelope is built.
struct Case {
  const char* type;
  // An empty text is not the same as "{}" or "null". It leaves the field unset, which gives
  // "payload is required" even for types that accept an empty object.
  std::string json;  // empty: no payload or result at all
  std::string want;
};

// Wraps a payload in an envelope that is valid in itself, so the answer depends on the payload and
// its type. The JSON is expanded here, which means rows can use tokens freely.
Ticket ticketOf(const char* type, const std::string& json) {
  // Filled by position, so the values must follow the order in which Ticket declares its fields.
  // The final {} leaves Payload absent.
  Ticket ticket{std::string(Schema), kId, kId2, type, kClient, "2025-01-31T08:15:00Z", {}};
  if (!json.empty()) {
    Outcome<OrderedJson> value = parseJson(expand(json));
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and cannot
    // be used in a function that returns a Ticket. The check on the next line then keeps a failed
    // parse from being dereferenced.
    EXPECT_TRUE(value) << json;
    if (value) ticket.Payload = RawJson(*value);
  }
  return ticket;
}

// Runs each row through Ticket::Validate. The failure message prints the row's JSON with its
// tokens unexpanded, which keeps the logo and the manifest out of the log and makes the row easy
// to find in the table.
void checkPayloads(std::span<const Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(textOf(ticketOf(c.type, c.json).Validate()), c.want) << c.type << " " << c.json;
  }
}

// The counterpart of checkPayloads for records returned by the server. It covers successful
// results; error results are not judged by the type's rules and are tested with the envelope.
void checkResults(std::span<const Case> cases) {
  for (const Case& c : cases) {
    // Status "ok" is what makes Validate judge Record by its type. The last two fields, Record and
    // Error, start out unset, and Error has to stay that way for a successful result.
    Result result{std::string(Schema), kId, kId2, c.type, "ok", "2025-01-31T08:15:00Z", {}, {}};
    if (!c.json.empty()) {
      Outcome<OrderedJson> value = parseJson(expand(c.json));
      // Ends the whole table and not just this row, so after a JSON mistake in one row the later
      // rows are not reported until it is corrected.
      ASSERT_TRUE(value) << c.json;
      result.Record = RawJson(*value);
    }
    EXPECT_EQ(textOf(result.Validate()), c.want) << c.type << " " << c.json;
  }
}

// The tail of the message for a one-character identifier such as "x" or "r". Rows with an empty
// identifier spell the text out, since the length in it is then 0.
const std::string kBadUuid = " must be UUID: invalid UUID length: 1";

// Payload rules for repositories and grants. A missing editing policy is accepted, whereas an
// unknown word such as "locked" is not. The repo_id of LIST_GRANT_RECIPIENTS is optional but must
// be a UUID when given. Access words are matched exactly, so "R" is refused, and a recovery key
// followed by "me@h" fails because the key line may not carry a comment.
TEST(RepositoryTypeRules, Payloads) {
  const Case cases[] = {
      {"DELETE_REPOSITORY", R"({"repo_id":"$ID"})", ""},
      {"DELETE_REPOSITORY", R"({"repo_id":"r"})", "DELETE_REPOSITORY payload.repo_id" + kBadUuid},
      {"DELETE_REPOSITORY", R"({"repo_id":"$ID","force":true})",
       R"(DELETE_REPOSITORY payload: unknown member "force")"},
      {"DELETE_REPOSITORY", "", "DELETE_REPOSITORY payload: payload is required"},
      {"PREPARE_REPOSITORY_RECOVERY", R"({"repo_id":"$ID","recovery_public_key":"$KEY"})", ""},
      {"PREPARE_REPOSITORY_RECOVERY", R"({"repo_id":"$ID","recovery_public_key":"$KEY me@h"})",
       "PREPARE_REPOSITORY_RECOVERY recovery_public_key: must be one comment-free Ed25519 "
       "public key"},
      {"SET_REPOSITORY_EDITING_POLICY", R"({"repo_id":"$ID","policy":"free"})", ""},
      {"SET_REPOSITORY_EDITING_POLICY", R"({"repo_id":"$ID"})", ""},
      {"SET_REPOSITORY_EDITING_POLICY", R"({"repo_id":"x","policy":"free"})",
       "SET_REPOSITORY_EDITING_POLICY repo_id must be a UUID"},
      {"SET_REPOSITORY_EDITING_POLICY", R"({"repo_id":"$ID","policy":"locked"})",
       "SET_REPOSITORY_EDITING_POLICY policy must be free or lock_required"},
      {"GRANT_ACCESS", R"({"repo_id":"$ID","recipient_realm_id":"$ID2","access":"rw"})", ""},
      {"GRANT_ACCESS", R"({"repo_id":"$ID","recipient_realm_id":"$ID2","access":"R"})",
       "GRANT_ACCESS payload.access must be r or rw"},
      {"GRANT_ACCESS", R"({"repo_id":"$ID","recipient_realm_id":"x","access":"r"})",
       "GRANT_ACCESS payload.recipient_realm_id" + kBadUuid},
      {"REVOKE_ACCESS", R"({"repo_id":"$ID","recipient_realm_id":"$ID2"})", ""},
      {"REVOKE_ACCESS", R"({"repo_id":"x","recipient_realm_id":"$ID2"})",
       "REVOKE_ACCESS payload.repo_id" + kBadUuid},
      {"LIST_GRANT_RECIPIENTS", "{}", ""},
      {"LIST_GRANT_RECIPIENTS", R"({"repo_id":"$ID"})", ""},
      {"LIST_GRANT_RECIPIENTS", R"({"repo_id":"x"})",
       "LIST_GRANT_RECIPIENTS payload.repo_id" + kBadUuid},
  };
  checkPayloads(cases);
}

// A result is not held to the same words as its payload: SET_REPOSITORY_EDITING_POLICY takes
// "free" in the request, but its result must say "lock_required" or leave the policy empty. Some
// messages name a shared record and not the type, such as "realm grant result", so changing that
// prefix affects more than one row.
TEST(RepositoryTypeRules, Results) {
  // Left open so that rows can add access and state. A grant needs an access word and state
  // "active". A revocation needs state "revoked" and no access at all, so the two types accept
  // opposite shapes of the same record.
  const std::string grant = R"({"repo_id":"$ID","recipient_realm_id":"$ID2",)";
  // A listed recipient passes in one of three shapes: neither access nor state, "active" with r or
  // rw, or "revoked" without access. The failing rows near the end mix these shapes, for example
  // access without a state. The duplicate row repeats a realm_id in two otherwise valid entries.
  const Case cases[] = {
      {"DELETE_REPOSITORY", R"({"repo_id":"$ID","retain_until":"2025-03-01T00:00:00Z"})", ""},
      {"DELETE_REPOSITORY", R"({"repo_id":"$ID","retain_until":"later"})",
       R"(invalid DELETE_REPOSITORY retain_until: parsing time "later": not in RFC 3339 form)"},
      {"DELETE_REPOSITORY", "", "DELETE_REPOSITORY result: payload is required"},
      {"PREPARE_REPOSITORY_RECOVERY", R"({"manifest":$MANIFEST})", ""},
      {"PREPARE_REPOSITORY_RECOVERY", R"({"manifest":{}})", "schema is invalid"},
      {"SET_REPOSITORY_EDITING_POLICY", R"({"repo_id":"$ID","policy":"lock_required"})", ""},
      {"SET_REPOSITORY_EDITING_POLICY", R"({"repo_id":"$ID","policy":""})", ""},
      {"SET_REPOSITORY_EDITING_POLICY", R"({"repo_id":"$ID","policy":"free"})",
       "SET_REPOSITORY_EDITING_POLICY result policy is invalid"},
      {"SET_REPOSITORY_EDITING_POLICY", R"({"repo_id":""})",
       "SET_REPOSITORY_EDITING_POLICY result repo_id must be a UUID"},
      {"GRANT_ACCESS", grant + R"("access":"r","state":"active"})", ""},
      {"GRANT_ACCESS", grant + R"("access":"rw","state":"revoked"})",
       "GRANT_ACCESS result is invalid"},
      {"GRANT_ACCESS", grant + R"("state":"active"})", "GRANT_ACCESS result is invalid"},
      {"GRANT_ACCESS", R"({"repo_id":"$ID","recipient_realm_id":"x"})",
       "realm grant result.recipient_realm_id" + kBadUuid},
      {"GRANT_ACCESS", R"({"repo_id":1})",
       R"(realm grant result: member "repo_id": expected a string, found an integer)"},
      {"REVOKE_ACCESS", grant + R"("state":"revoked"})", ""},
      {"REVOKE_ACCESS", grant + R"("access":"r","state":"revoked"})",
       "REVOKE_ACCESS result is invalid"},
      {"REVOKE_ACCESS", grant + R"("state":"active"})", "REVOKE_ACCESS result is invalid"},
      {"LIST_GRANT_RECIPIENTS",
       R"({"recipients":[{"realm_id":"$ID","alias":"Team.One"},)"
       R"({"realm_id":"$ID2","alias":"acme","access":"rw","state":"active"}]})",
       ""},
      {"LIST_GRANT_RECIPIENTS",
       R"({"recipients":[{"realm_id":"$ID","alias":"old","state":"revoked"}]})", ""},
      {"LIST_GRANT_RECIPIENTS", R"({"recipients":[{"realm_id":"x","alias":"acme"}]})",
       "LIST_GRANT_RECIPIENTS result.realm_id" + kBadUuid},
      {"LIST_GRANT_RECIPIENTS",
       R"({"recipients":[{"realm_id":"$ID","alias":"acme"},{"realm_id":"$ID","alias":"acme"}]})",
       "LIST_GRANT_RECIPIENTS result contains duplicate realm"},
      {"LIST_GRANT_RECIPIENTS", R"({"recipients":[{"realm_id":"$ID","alias":"a"}]})",
       "LIST_GRANT_RECIPIENTS alias: alias must contain 3 to 32 characters"},
      {"LIST_GRANT_RECIPIENTS",
       R"({"recipients":[{"realm_id":"$ID","alias":"acme","access":"r"}]})",
       "LIST_GRANT_RECIPIENTS ungranted recipient has access"},
      {"LIST_GRANT_RECIPIENTS",
       R"({"recipients":[{"realm_id":"$ID","alias":"acme","access":"x","state":"active"}]})",
       "LIST_GRANT_RECIPIENTS active grant has invalid access"},
      {"LIST_GRANT_RECIPIENTS",
       R"({"recipients":[{"realm_id":"$ID","alias":"acme","access":"r","state":"revoked"}]})",
       "LIST_GRANT_RECIPIENTS revoked grant has access"},
      {"LIST_GRANT_RECIPIENTS",
       R"({"recipients":[{"realm_id":"$ID","alias":"acme","state":"pending"}]})",
       "LIST_GRANT_RECIPIENTS result has invalid grant state"},
  };
  checkResults(cases);
}

// The entries are empty objects, which have no alias of the required 3 to 32 characters, yet the
// expected error is about size. The length of the list is therefore judged before its entries are
// looked at.
TEST(RepositoryTypeRules, GrantRecipientListIsBounded) {
  std::string many = R"({"recipients":[)";
  // The separator is left out before the first entry. Wrapping it in std::string makes the + a
  // concatenation and not an attempt to add two pointers.
  for (int i = 0; i < 1025; i++) many += std::string(i ? "," : "") + "{}";
  many += "]}";
  const Case cases[] = {
      {"LIST_GRANT_RECIPIENTS", many, "LIST_GRANT_RECIPIENTS result is too large"}};
  checkResults(cases);
}

// Payload rules for realms, clients and GUI blobs. Branding must already be canonical: "#FF6A00"
// passes and "#ff6a00" does not, so callers have to normalise before sending. Some types take no
// members and accept {}, and CLIENT_DEACTIVATE also accepts null, but an unknown member is still
// an error. GUI blob messages carry no type name.
TEST(RealmTypeRules, Payloads) {
  // One identifier more than the 128 allowed. The same $ID is repeated, which would also break the
  // rule on duplicates, so the expected text shows that the count is checked first.
  std::string ids129 = R"({"owner_ids":[)";
  for (int i = 0; i < 129; i++) ids129 += std::string(i ? "," : "") + "\"$ID\"";
  ids129 += "]}";
  // The failing removal rows break one field at a time. "ops" is not a mailbox, so the email is
  // reported although the key is good; with "o@e" the email passes and the bad key is reached. The
  // two OTP rows differ in the last character alone: 5 is accepted and 1 is not.
  const Case cases[] = {
      {"RESOLVE_OWNER_LABELS", R"({"owner_ids":["$ID","$ID2"]})", ""},
      {"RESOLVE_OWNER_LABELS", R"({"owner_ids":[]})",
       "RESOLVE_OWNER_LABELS requires 1 to 128 owner IDs"},
      {"RESOLVE_OWNER_LABELS", ids129, "RESOLVE_OWNER_LABELS requires 1 to 128 owner IDs"},
      {"RESOLVE_OWNER_LABELS", R"({"owner_ids":["$ID","x"]})",
       "RESOLVE_OWNER_LABELS owner_id" + kBadUuid},
      {"RESOLVE_OWNER_LABELS", R"({"owner_ids":["$ID","$ID2","$ID"]})",
       "RESOLVE_OWNER_LABELS contains duplicate owner ID"},
      {"CLAIM_REALM_ALIAS", R"({"alias":"Team.One"})", ""},
      {"CLAIM_REALM_ALIAS", R"({"alias":"-team"})",
       "CLAIM_REALM_ALIAS alias: alias must start and end with a letter or digit"},
      {"SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":"listed"})", ""},
      {"SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":"Listed"})",
       "SET_REALM_DIRECTORY_VISIBILITY visibility must be hidden or listed"},
      {"GET_REALM_PUBLIC_BRANDING", "{}", ""},
      {"GET_REALM_PUBLIC_BRANDING", R"({"x":1})",
       R"(GET_REALM_PUBLIC_BRANDING payload: unknown member "x")"},
      {"SET_REALM_PUBLIC_BRANDING",
       R"({"branding":{"leading_color":"#FF6A00","logo_media_type":"image/png","logo_base64":"$LOGO"}})",
       ""},
      {"SET_REALM_PUBLIC_BRANDING", R"({"branding":{"leading_color":"#ff6a00"}})",
       "SET_REALM_PUBLIC_BRANDING payload is invalid or non-canonical"},
      {"SET_REALM_PUBLIC_BRANDING",
       R"({"branding":{"leading_color":"#FF6A00","logo_media_type":"image/jpeg","logo_base64":"$LOGO"}})",
       "SET_REALM_PUBLIC_BRANDING payload is invalid or non-canonical"},
      {"REALM_REMOVE_REQUEST",
       R"({"notification_email":"ops@example.org","erasure_requested":true,"recovery_public_key":"$KEY"})",
       ""},
      {"REALM_REMOVE_REQUEST", R"({"notification_email":"ops","recovery_public_key":"$KEY"})",
       "REALM_REMOVE_REQUEST notification_email: must be a plain mailbox address"},
      {"REALM_REMOVE_REQUEST", R"({"notification_email":"o@e","recovery_public_key":"x"})",
       "REALM_REMOVE_REQUEST recovery_public_key: must be one comment-free Ed25519 public key"},
      {"REALM_REMOVE_CONFIRM", R"({"otp":"ABCDEFGH2345"})", ""},
      {"REALM_REMOVE_CONFIRM", R"({"otp":"ABCDEFGH2341"})", "REALM_REMOVE_CONFIRM otp is invalid"},
      {"CLIENT_DEACTIVATE", "{}", ""},
      {"CLIENT_DEACTIVATE", "null", ""},
      {"CLIENT_DEACTIVATE", R"({"force":true})",
       R"(CLIENT_DEACTIVATE payload: unknown member "force")"},
      {"MOBILE_PAIRING", "{}", ""},
      {"MOBILE_PAIRING", "", "MOBILE_PAIRING payload: payload is required"},
      {"GET_GUI_BLOB", "{}", ""},
      {"GET_GUI_BLOB", R"({"x":1})", R"(unknown member "x")"},
      {"SET_GUI_BLOB", R"({"expected":"","data":"{}"})", ""},
      {"SET_GUI_BLOB", R"({"expected":"v1","data":"{}"})", "invalid GUI blob version"},
      {"SET_GUI_BLOB", "", "payload is required"},
  };
  checkPayloads(cases);
}

// Result rules for the same types. GET and SET of the public branding share one record, so their
// messages say REALM_PUBLIC_BRANDING without the verb. A GUI blob may have an empty version as
// long as its data is empty too; data without a version is refused as "unversioned GUI blob".
TEST(RealmTypeRules, Results) {
  // Labels are an object keyed by owner, unlike the array of identifiers in the request, so going
  // over the limit takes 129 different keys.
  std::string labels129 = R"({"labels":{)";
  for (int i = 0; i < 129; i++) {
    // The counter is written as eight hexadecimal digits, which makes the keys distinct and keeps
    // them in UUID form. They run from 00000000-0000-4000-8000-000000000000 to
    // 00000080-0000-4000-8000-000000000000, since 128 is 80 in hexadecimal. With valid keys and a
    // valid alias, the number of labels is what remains to be refused.
    labels129 += fmt::format("{}\"{:08x}-0000-4000-8000-000000000000\":\"acme\"", i ? "," : "", i);
  }
  labels129 += "}}";
  // Left open for admin_contact. The zero in foreign_grant_count belongs to a row that passes, so
  // the rule on counts refuses negative numbers and not zero.
  const std::string removal = R"({"expires_at":"2025-02-01T00:00:00Z","active_client_count":2,)"
                              R"("owned_repository_count":1,"foreign_grant_count":0,)";
  // Left open so that rows can vary the manifest, which has to pass its own rules and also belong
  // to this operation.
  const std::string confirm = R"({"state":"completed","admin_contact":"admin@example.org",)";
  // The row with manifestJson("$ID2") holds a manifest that is well formed, but its operation
  // becomes the second UUID while the result carries the first, hence "belongs to another
  // operation". With $MANIFEST the two are equal. An admin contact in angle brackets is refused
  // even though the address inside has the usual shape.
  const Case cases[] = {
      {"RESOLVE_OWNER_LABELS", R"({"labels":{"$ID":"acme","$ID2":"Team.One"}})", ""},
      {"RESOLVE_OWNER_LABELS", R"({"labels":{}})", ""},
      {"RESOLVE_OWNER_LABELS", labels129, "RESOLVE_OWNER_LABELS result contains too many labels"},
      {"RESOLVE_OWNER_LABELS", R"({"labels":{"x":"acme"}})",
       "RESOLVE_OWNER_LABELS result owner_id" + kBadUuid},
      {"RESOLVE_OWNER_LABELS", R"({"labels":{"$ID":"a b c"}})",
       "RESOLVE_OWNER_LABELS result label: alias may contain only letters, digits, '.', '_' and "
       "'-'"},
      {"CLAIM_REALM_ALIAS", R"({"alias":"acme"})", ""},
      {"CLAIM_REALM_ALIAS", R"({"alias":"ac"})",
       "CLAIM_REALM_ALIAS result alias: alias must contain 3 to 32 characters"},
      {"SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":"hidden"})", ""},
      {"SET_REALM_DIRECTORY_VISIBILITY", R"({"visibility":""})",
       "SET_REALM_DIRECTORY_VISIBILITY result is invalid"},
      {"GET_REALM_PUBLIC_BRANDING", R"({"branding":{"leading_color":"#00AA00"}})", ""},
      {"GET_REALM_PUBLIC_BRANDING", R"({"branding":{}})",
       "REALM_PUBLIC_BRANDING result is invalid or non-canonical"},
      {"SET_REALM_PUBLIC_BRANDING", R"({"branding":{"leading_color":"#00AA00","x":1}})",
       R"(REALM_PUBLIC_BRANDING result: unknown member "branding.x")"},
      {"SET_REALM_PUBLIC_BRANDING",
       R"({"branding":{"leading_color":"#00AA00","logo_media_type":"image/png","logo_base64":"$LOGO"}})",
       ""},
      {"REALM_REMOVE_REQUEST", removal + R"("admin_contact":"admin@example.org"})", ""},
      {"REALM_REMOVE_REQUEST", R"({"expires_at":"","admin_contact":"admin@example.org"})",
       R"(invalid REALM_REMOVE_REQUEST expiry: parsing time "": not in RFC 3339 form)"},
      {"REALM_REMOVE_REQUEST",
       R"({"expires_at":"2025-02-01T00:00:00Z","foreign_grant_count":-1,"admin_contact":"a@b"})",
       "REALM_REMOVE_REQUEST result counts cannot be negative"},
      {"REALM_REMOVE_REQUEST", removal + R"("admin_contact":"admin"})",
       "REALM_REMOVE_REQUEST admin contact is invalid"},
      {"REALM_REMOVE_CONFIRM", confirm + R"("erasure_requested":true,"manifest":$MANIFEST})", ""},
      {"REALM_REMOVE_CONFIRM", R"({"state":"pending","manifest":$MANIFEST,"admin_contact":"a@b"})",
       "REALM_REMOVE_CONFIRM result state is invalid"},
      {"REALM_REMOVE_CONFIRM", confirm + R"("manifest":{"schema":"x"}})",
       "REALM_REMOVE_CONFIRM recovery manifest: schema is invalid"},
      {"REALM_REMOVE_CONFIRM", confirm + R"("manifest":)" + manifestJson("$ID2") + "}",
       "REALM_REMOVE_CONFIRM manifest belongs to another operation"},
      {"REALM_REMOVE_CONFIRM",
       R"({"state":"completed","admin_contact":"<a@b>","manifest":$MANIFEST})",
       "REALM_REMOVE_CONFIRM admin contact is invalid"},
      {"CLIENT_DEACTIVATE", R"({"service_revision":7})", ""},
      {"CLIENT_DEACTIVATE", R"({"service_revision":0})",
       "CLIENT_DEACTIVATE result service revision must be positive"},
      {"MOBILE_PAIRING", R"({"token":"t0k","expires_at":"2025-01-31T08:20:00+01:00"})", ""},
      {"MOBILE_PAIRING", R"({"token":" ","expires_at":"2025-01-31T08:20:00Z"})",
       "MOBILE_PAIRING result requires token"},
      {"MOBILE_PAIRING", R"({"token":"t","expires_at":"2025-01-31"})",
       R"(invalid MOBILE_PAIRING expires_at: parsing time "2025-01-31": not in RFC 3339 form)"},
      {"GET_GUI_BLOB", R"({"realm_id":"$ID","version":"$ID2","data":"{}","conflict":true})", ""},
      {"GET_GUI_BLOB", R"({"realm_id":"$ID","version":"","data":""})", ""},
      {"GET_GUI_BLOB", R"({"realm_id":"$ID","version":"","data":"{}"})", "unversioned GUI blob"},
      {"SET_GUI_BLOB", R"({"realm_id":"$ID","version":"$ID2","data":"{}"})", ""},
      {"SET_GUI_BLOB", R"({"realm_id":"r","version":"$ID2","data":"{}"})",
       "invalid GUI blob realm"},
      {"SET_GUI_BLOB", R"({"realm_id":"$ID","extra":1})", R"(unknown member "extra")"},
  };
  checkResults(cases);
}

// Payload rules for public shares and upload channels. Create and update share one declaration;
// update adds a channel_id, which create refuses as an unknown member. Failures in the shared part
// are prefixed with the type that was being checked.
TEST(ShareTypeRules, Payloads) {
  // A run of members without the outer braces, so that rows can put others before or after it. As
  // it stands it declares an open share: it names no recipients and carries no password.
  const std::string decl = R"("repo_id":"$ID","source_root":"docs","slug":"annual-report",)"
                           R"("object_map":[{"public_id":"abcdefghij012345","repo_path":"docs/a",)"
                           R"("display_name":"a.pdf"}])";
  // Also without braces. It always names a recipient, because an upload channel with an empty list
  // is refused, unlike a public share, which may leave recipients out.
  const std::string channel = R"("authority_repo_id":"$ID","slug":"inbox","recipients":["a@b.c"])";
  const Case cases[] = {
      {"LIST_PUBLIC_SHARES", R"({"repo_id":"$ID"})", ""},
      {"LIST_PUBLIC_SHARES", R"({})",
       "LIST_PUBLIC_SHARES payload.repo_id must be UUID: invalid "
       "UUID length: 0"},
      {"CREATE_PUBLIC_SHARE", "{" + decl + "}", ""},
      {"CREATE_PUBLIC_SHARE", "{" + decl + R"(,"recipients":["a@b.c"],"password_hash":"x"})",
       "CREATE_PUBLIC_SHARE payload: closed share cannot carry a shared password"},
      {"CREATE_PUBLIC_SHARE",
       R"({"repo_id":"$ID","source_root":".","slug":"My-Share","object_map":[]})",
       "CREATE_PUBLIC_SHARE payload: slug must be normalized"},
      {"CREATE_PUBLIC_SHARE", "{" + decl + R"(,"channel_id":"$ID"})",
       R"(CREATE_PUBLIC_SHARE payload: unknown member "channel_id")"},
      {"UPDATE_PUBLIC_SHARE", R"({"channel_id":"$ID2","keep_password":true,)" + decl + "}", ""},
      {"UPDATE_PUBLIC_SHARE", R"({"channel_id":"x",)" + decl + "}",
       "UPDATE_PUBLIC_SHARE payload.channel_id" + kBadUuid},
      {"UPDATE_PUBLIC_SHARE",
       R"({"channel_id":"$ID2",)" + decl + R"(,"recipients":["a@b.c","A@b.c"]})",
       "UPDATE_PUBLIC_SHARE payload: recipient list contains duplicate address"},
      {"UPDATE_PUBLIC_SHARE",
       R"({"channel_id":"$ID2","keep_password":true,)" + decl + R"(,"recipients":["a@b.c"]})",
       "UPDATE_PUBLIC_SHARE keep_password requires an open declaration without a new verifier"},
      {"REVOKE_PUBLIC_SHARE", R"({"channel_id":"$ID"})", ""},
      {"REVOKE_PUBLIC_SHARE", R"({"channel_id":"x"})",
       "REVOKE_PUBLIC_SHARE payload.channel_id" + kBadUuid},
      {"DELETE_PUBLIC_SHARE", R"({"channel_id":"$ID"})", ""},
      {"DELETE_PUBLIC_SHARE", R"({"channel_id":"x"})",
       "DELETE_PUBLIC_SHARE payload.channel_id" + kBadUuid},
      {"LIST_UPLOAD_CHANNELS", R"({"include_invitations":true,"authority_repo_id":"$ID"})", ""},
      {"LIST_UPLOAD_CHANNELS", R"({"authority_repo_id":"x"})",
       "LIST_UPLOAD_CHANNELS payload.authority_repo_id" + kBadUuid},
      {"CREATE_UPLOAD_CHANNEL", "{" + channel + "}", ""},
      {"CREATE_UPLOAD_CHANNEL",
       R"({"manage_invitations":true,"invitation_message":"Hello",)" + channel + "}", ""},
      {"CREATE_UPLOAD_CHANNEL",
       R"({"manage_invitations":true,"resend_invitations":true,)" + channel + "}",
       "resend requires an existing shelf"},
      {"CREATE_UPLOAD_CHANNEL", R"({"resend_invitations":true,)" + channel + "}",
       "CREATE_UPLOAD_CHANNEL payload: invitation options require explicit support"},
      {"CREATE_UPLOAD_CHANNEL", R"({"authority_repo_id":"$ID","slug":"inbox","recipients":[]})",
       "CREATE_UPLOAD_CHANNEL payload: upload channel requires a recipient list"},
      {"UPDATE_UPLOAD_CHANNEL", R"({"channel_id":"$ID2",)" + channel + "}", ""},
      {"UPDATE_UPLOAD_CHANNEL",
       R"({"channel_id":"$ID2","collision_policy":"rename",)" + channel + "}",
       "UPDATE_UPLOAD_CHANNEL payload: collision_policy must be deny"},
      {"UPDATE_UPLOAD_CHANNEL", R"({"channel_id":"",)" + channel + "}",
       "UPDATE_UPLOAD_CHANNEL payload.channel_id must be UUID: invalid UUID length: 0"},
      {"REVOKE_UPLOAD_CHANNEL", R"({"channel_id":"$ID"})", ""},
      {"REVOKE_UPLOAD_CHANNEL", R"({"channel_id":"x"})",
       "REVOKE_UPLOAD_CHANNEL payload.channel_id" + kBadUuid},
      {"DELETE_UPLOAD_CHANNEL", R"({"channel_id":"$ID"})", ""},
      {"DELETE_UPLOAD_CHANNEL", R"({"channel_id":"x"})",
       "DELETE_UPLOAD_CHANNEL payload.channel_id" + kBadUuid},
  };
  checkPayloads(cases);
}

// The accepted state depends on the type: "active" after create or update, "revoked" after revoke,
// "deleted" after delete. The messages name the family, "public share result" or "upload channel
// result", and not the type, so one wording serves create, update, revoke and delete.
TEST(ShareTypeRules, Results) {
  // Left open for state and the optional delivery count. The same valid prefix is used for the
  // four share types, so in most rows the state is what varies.
  const std::string share = R"({"channel_id":"$ID","alias":"acme","slug":"annual-report",)";
  // Includes upload_repo_id, which a revocation must still report. A deletion may leave it out, as
  // one of the passing rows does.
  const std::string channel = R"({"channel_id":"$ID","alias":"acme","slug":"inbox",)"
                              R"("upload_repo_id":"$ID2",)";
  // An alias error is expected from a record that has neither slug nor state, so the alias is
  // judged before the fields that are missing. An unknown member is reported even though
  // channel_id is absent too, since decoding comes before the rules. The trash_repo_id "t" passes,
  // which shows that it is not required to be a UUID.
  const Case cases[] = {
      {"CREATE_PUBLIC_SHARE", share + R"("state":"active","recipient_deliveries":2})", ""},
      {"CREATE_PUBLIC_SHARE", share + R"("state":"revoked"})",
       "public share result state is invalid"},
      {"UPDATE_PUBLIC_SHARE", share + R"("state":"active"})", ""},
      {"UPDATE_PUBLIC_SHARE", R"({"channel_id":"x"})", "public share result.channel_id" + kBadUuid},
      {"REVOKE_PUBLIC_SHARE", share + R"("state":"revoked"})", ""},
      {"REVOKE_PUBLIC_SHARE", R"({"channel_id":"$ID","alias":"-","slug":"s","state":"revoked"})",
       "public share result alias is invalid"},
      {"DELETE_PUBLIC_SHARE", share + R"("state":"deleted"})", ""},
      {"DELETE_PUBLIC_SHARE",
       R"({"channel_id":"$ID","alias":"acme","slug":"api","state":"deleted"})",
       "public share result slug is invalid"},
      {"DELETE_PUBLIC_SHARE", share + R"("state":"deleted","recipient_deliveries":-1})",
       "public share result recipient_deliveries cannot be negative"},
      {"DELETE_PUBLIC_SHARE", R"({"state":"deleted","repo_id":"x"})",
       R"(public share result: unknown member "repo_id")"},
      {"CREATE_UPLOAD_CHANNEL", channel + R"("state":"active","trash_repo_id":"t"})", ""},
      {"UPDATE_UPLOAD_CHANNEL", channel + R"("state":"active"})", ""},
      {"UPDATE_UPLOAD_CHANNEL", channel + R"("state":"revoked"})",
       "upload channel result state is invalid"},
      {"REVOKE_UPLOAD_CHANNEL", channel + R"("state":"revoked"})", ""},
      {"REVOKE_UPLOAD_CHANNEL",
       R"({"channel_id":"$ID","alias":"acme","slug":"inbox","state":"revoked"})",
       "upload channel result.upload_repo_id must be UUID: invalid UUID length: 0"},
      {"DELETE_UPLOAD_CHANNEL",
       R"({"channel_id":"$ID","alias":"acme","slug":"inbox","state":"deleted"})", ""},
      {"DELETE_UPLOAD_CHANNEL",
       R"({"channel_id":"$ID","alias":"acme","slug":"in","state":"deleted"})",
       "upload channel result slug is invalid"},
      {"CREATE_UPLOAD_CHANNEL", R"({"channel_id":"$ID","alias":"a c m e"})",
       "upload channel result alias is invalid"},
      {"CREATE_UPLOAD_CHANNEL", channel + R"("state":"active","recipient_deliveries":-2})",
       "upload channel result recipient_deliveries cannot be negative"},
      {"CREATE_UPLOAD_CHANNEL", "", "upload channel result: payload is required"},
  };
  checkResults(cases);
}

// Listings hold summaries that are judged one by one, with a further rule that a channel may
// appear once. A summary may be "active" or "revoked" but not "deleted". Many failing rows leave
// out later fields such as updated_at, so they also fix the order in which the fields are judged.
TEST(ShareTypeRules, Listings) {
  // Left open for state and updated_at. The empty object_map is accepted together with "." as the
  // source root.
  const std::string summary =
      R"({"channel_id":"$ID","repo_id":"$ID2","alias":"acme","slug":"annual-report",)"
      R"("source_root":".","object_map":[],"password_protected":true,)";
  // Builds an open upload summary whose authority repository is $ID2. The upload repository is a
  // parameter because the rule being tested compares the two. The empty collision_policy passes,
  // although an update payload that names a policy other than deny is refused.
  auto upload = [](std::string_view uploadRepo) {
    return R"({"channel_id":"$ID","authority_repo_id":"$ID2","upload_repo_id":")" +
           std::string(uploadRepo) +
           R"(","alias":"acme","slug":"inbox","recipients":["a@b.c"],"collision_policy":"",)";
  };
  // Three different identifiers, so the summary passes once a state and a time are added.
  const std::string uploadOther = upload(kOther);
  // After expansion the upload and authority repositories are the same UUID, which the summary
  // rule forbids.
  const std::string uploadSame = upload("$ID2");
  const Case cases[] = {
      {"LIST_PUBLIC_SHARES", R"({"shares":[]})", ""},
      {"LIST_PUBLIC_SHARES",
       R"({"shares":[)" + summary + R"("state":"active","updated_at":"2025-01-31T08:00:00Z"}]})",
       ""},
      {"LIST_PUBLIC_SHARES", R"({"shares":[{"channel_id":"x"}]})",
       "public share summary.channel_id" + kBadUuid},
      {"LIST_PUBLIC_SHARES",
       R"({"shares":[)" + summary + R"("state":"active","updated_at":"2025-01-31T08:00:00Z"},)" +
           summary + R"("state":"revoked","updated_at":"2025-01-31T08:00:00Z"}]})",
       "LIST_PUBLIC_SHARES result contains duplicate channel"},
      {"LIST_PUBLIC_SHARES", R"({"shares":[{"channel_id":"$ID","alias":"ac"}]})",
       "public share summary alias is invalid"},
      {"LIST_PUBLIC_SHARES", R"({"shares":[)" + summary + R"("state":"deleted"}]})",
       "public share summary state is invalid"},
      {"LIST_PUBLIC_SHARES",
       R"({"shares":[{"channel_id":"$ID","repo_id":"$ID2","alias":"acme","slug":"Annual",)"
       R"("state":"active","source_root":"."}]})",
       "public share summary: slug must be normalized"},
      {"LIST_PUBLIC_SHARES", R"({"shares":[)" + summary + R"("state":"active","updated_at":"x"}]})",
       "public share summary updated_at is invalid"},
      {"LIST_UPLOAD_CHANNELS",
       R"({"can_manage_invitations":true,"channels":[)" + uploadOther +
           R"("invitation_message":"Hi","state":"active","updated_at":"2025-01-31T08:00:00Z"}],)"
           R"("quarantine_slug":"not checked"})",
       ""},
      {"LIST_UPLOAD_CHANNELS", R"({"channels":[{"channel_id":""}]})",
       "upload channel summary.channel_id must be UUID: invalid UUID length: 0"},
      {"LIST_UPLOAD_CHANNELS",
       R"({"channels":[)" + uploadOther +
           R"("state":"active","updated_at":"2025-01-31T08:00:00Z"},)" + uploadOther +
           R"("state":"active","updated_at":"2025-01-31T08:00:00Z"}]})",
       "LIST_UPLOAD_CHANNELS result contains duplicate channel"},
      {"LIST_UPLOAD_CHANNELS", R"({"channels":[{"channel_id":"$ID","authority_repo_id":"a"}]})",
       "upload channel summary.authority_repo_id" + kBadUuid},
      {"LIST_UPLOAD_CHANNELS",
       R"({"channels":[{"channel_id":"$ID","authority_repo_id":"$ID2","upload_repo_id":"u"}]})",
       "upload channel summary.upload_repo_id" + kBadUuid},
      {"LIST_UPLOAD_CHANNELS", R"({"channels":[)" + uploadSame + R"("state":"active"}]})",
       "upload channel summary must not reuse the project repository"},
      {"LIST_UPLOAD_CHANNELS",
       R"({"channels":[{"channel_id":"$ID","authority_repo_id":"$ID2","upload_repo_id":")" +
           std::string(kOther) + R"(","alias":"x"}]})",
       "upload channel summary alias is invalid"},
      {"LIST_UPLOAD_CHANNELS", R"({"channels":[)" + uploadOther + R"("state":"deleted"}]})",
       "upload channel summary state is invalid"},
      {"LIST_UPLOAD_CHANNELS",
       R"({"channels":[)" + uploadOther + R"("invitation_message":"\u001b","state":"active"}]})",
       "upload channel summary: invitation message contains a control character"},
      {"LIST_UPLOAD_CHANNELS", R"({"channels":[)" + uploadOther + R"("state":"active"}]})",
       "upload channel summary updated_at is invalid"},
  };
  checkResults(cases);
}

// Covers the shelf and quarantine types, payloads first and then results. The payloads hold at
// most one identifier, so most of the rules are on the result side.
TEST(ShelfTypeRules, PayloadsAndResults) {
  const Case payloads[] = {
      {"LIST_SHELF", R"({"channel_id":"$ID"})", ""},
      {"LIST_SHELF", R"({"channel_id":"x"})", "LIST_SHELF payload.channel_id" + kBadUuid},
      {"LIST_QUARANTINE", "{}", ""},
      {"LIST_QUARANTINE", "[]", "LIST_QUARANTINE payload: expected an object, found an array"},
      {"FETCH_QUARANTINE", R"({"upload_id":"$ID"})", ""},
      {"FETCH_QUARANTINE", R"({"upload_id":"x"})", "FETCH_QUARANTINE payload.upload_id" + kBadUuid},
      {"HIDE_QUARANTINE", R"({"upload_id":"$ID"})", ""},
      {"HIDE_QUARANTINE", R"({"upload_id":"x"})", "HIDE_QUARANTINE payload.upload_id" + kBadUuid},
  };
  checkPayloads(payloads);
  // Quarantine times are not parsed: "t" passes as received_at and an empty text as purged_at.
  // Entries under purged are judged more loosely than those under items, since an upload_id of "x"
  // passes in the first and fails in the second. Zero remaining hours is accepted, while an item
  // needs a name. The fetched payload "aGk=" is base64 for the two bytes "hi".
  const Case results[] = {
      {"LIST_SHELF",
       R"({"channel_id":"$ID","items":[{"upload_id":"$ID2","repo_path":"in/a.txt",)"
       R"("original_name":"a.txt","size":3,"revision":4,"accepted_at":"2025-01-31T08:00:00Z"}]})",
       ""},
      {"LIST_SHELF", R"({"channel_id":"x","items":[]})", "LIST_SHELF result.channel_id" + kBadUuid},
      {"LIST_SHELF", R"({"channel_id":"$ID","items":[{"upload_id":"u"}]})",
       "LIST_SHELF result.items[].upload_id" + kBadUuid},
      {"LIST_SHELF", R"({"channel_id":"$ID","items":[{"upload_id":"$ID2"}]})",
       "LIST_SHELF item is invalid"},
      {"LIST_SHELF",
       R"({"channel_id":"$ID","items":[{"upload_id":"$ID2","repo_path":"a","size":-1}]})",
       "LIST_SHELF item is invalid"},
      {"LIST_QUARANTINE",
       R"({"items":[{"upload_id":"$ID","original_name":"a","size":1,"received_at":"t",)"
       R"("remaining_hours":0}],"purged":[{"upload_id":"x","original_name":"","purged_at":""}]})",
       ""},
      {"LIST_QUARANTINE", R"({"items":[{"upload_id":"x"}]})",
       "quarantine item.upload_id" + kBadUuid},
      {"LIST_QUARANTINE",
       R"({"items":[{"upload_id":"$ID","original_name":"a","remaining_hours":-1}]})",
       "quarantine item is invalid"},
      {"LIST_QUARANTINE", R"({"items":[{"upload_id":"$ID"}]})", "quarantine item is invalid"},
      {"FETCH_QUARANTINE",
       R"({"upload_id":"$ID","original_name":"a.txt","payload":"aGk=","remaining_hours":5})", ""},
      {"FETCH_QUARANTINE", R"({"upload_id":"$ID","original_name":"","payload":"aGk="})",
       "FETCH_QUARANTINE result is invalid"},
      {"FETCH_QUARANTINE", R"({"upload_id":"$ID","original_name":"a","remaining_hours":-1})",
       "FETCH_QUARANTINE result is invalid"},
      {"FETCH_QUARANTINE", R"({"upload_id":"x"})", "FETCH_QUARANTINE result.upload_id" + kBadUuid},
      {"HIDE_QUARANTINE", R"({"upload_id":"$ID"})", ""},
      {"HIDE_QUARANTINE", R"({"upload_id":"x"})", "HIDE_QUARANTINE result.upload_id" + kBadUuid},
  };
  checkResults(results);
}

// The limit of 4096 entries applies to items and to purged. The passing row has exactly 4096, so
// the comparison must let the limit itself through.
TEST(ShelfTypeRules, QuarantineListingsAreBounded) {
  // Makes a result with n empty objects under the given key. They pass under purged, whose entries
  // are not judged one by one. Under items they would fail for lack of an upload_id, so the size
  // error expected there shows that the length is checked first.
  auto list = [](const char* key, int n) {
    std::string json = std::string(R"({")") + key + R"(":[)";
    for (int i = 0; i < n; i++) json += std::string(i ? "," : "") + "{}";
    return json + "]}";
  };
  const Case cases[] = {
      {"LIST_QUARANTINE", list("purged", 4096), ""},
      {"LIST_QUARANTINE", list("purged", 4097), "LIST_QUARANTINE result is too large"},
      {"LIST_QUARANTINE", list("items", 4097), "LIST_QUARANTINE result is too large"},
  };
  checkResults(cases);
}

// A lock release is asked for by path and then accepted or dismissed by request_id. The two
// decisions share a payload whose messages say "lock release decision" and do not name the type,
// and the three types share one result record.
TEST(LockReleaseTypeRules, PayloadsAndResults) {
  // Path errors come in three wordings: "docs/" has a relative segment, "/docs" is not canonical,
  // and a path with a line break is reported together with the length rule. The \n is a JSON
  // escape, so the validator sees a real line break. A lock ID with a leading space is refused and
  // not trimmed.
  const Case payloads[] = {
      {"REQUEST_LOCK_RELEASE", R"({"repo_id":"$ID","path":"docs/a.txt","observed_lock_id":"l1"})",
       ""},
      {"REQUEST_LOCK_RELEASE", R"({"repo_id":"$ID","path":"docs/","observed_lock_id":"l1"})",
       "lock release path contains a relative segment"},
      {"REQUEST_LOCK_RELEASE", R"({"repo_id":"$ID","path":"/docs","observed_lock_id":"l1"})",
       "lock release path is not a canonical repository-relative path"},
      {"REQUEST_LOCK_RELEASE", R"({"repo_id":"$ID","path":"docs/a\nb","observed_lock_id":"l1"})",
       "lock release path is too long or contains a line break"},
      {"REQUEST_LOCK_RELEASE", R"({"repo_id":"$ID","path":"a","observed_lock_id":" l1"})",
       "observed_lock_id is invalid"},
      {"REQUEST_LOCK_RELEASE", R"({"repo_id":"x","path":"a","observed_lock_id":"l1"})",
       "REQUEST_LOCK_RELEASE payload.repo_id" + kBadUuid},
      {"ACCEPT_LOCK_RELEASE", R"({"request_id":"$ID"})", ""},
      {"ACCEPT_LOCK_RELEASE", R"({"request_id":"x"})",
       "lock release decision payload.request_id" + kBadUuid},
      {"DISMISS_LOCK_RELEASE", R"({"request_id":"$ID"})", ""},
      {"DISMISS_LOCK_RELEASE", R"({"request_id":true})",
       R"(lock release decision payload: member "request_id": expected a string, found a boolean)"},
  };
  checkPayloads(payloads);
  // Left open for state and expires_at, the two fields that the rows using it vary.
  const std::string head = R"({"request_id":"$ID","repo_id":"$ID2","path":"docs/a.txt",)"
                           R"("observed_lock_id":"l1",)";
  // The rows built without head each get one field further than the one before: request_id, then
  // repo_id, then path, then observed_lock_id. That fixes the order of the checks, with the first
  // bad field being the one reported. The state must match a known word in full, so "lock_gone"
  // passes and "gone" does not.
  const Case results[] = {
      {"REQUEST_LOCK_RELEASE", head + R"("state":"pending","expires_at":"2025-02-01T00:00:00Z"})",
       ""},
      {"ACCEPT_LOCK_RELEASE", head + R"("state":"accepted","expires_at":"2025-02-01T00:00:00Z"})",
       ""},
      {"DISMISS_LOCK_RELEASE", head + R"("state":"lock_gone","expires_at":"2025-02-01T00:00:00Z"})",
       ""},
      {"DISMISS_LOCK_RELEASE", head + R"("state":"gone","expires_at":"2025-02-01T00:00:00Z"})",
       "lock release result state is invalid"},
      {"REQUEST_LOCK_RELEASE", head + R"("state":"stale","expires_at":"soon"})",
       R"(invalid lock release result expiry: parsing time "soon": not in RFC 3339 form)"},
      {"ACCEPT_LOCK_RELEASE", R"({"request_id":"x"})", "lock release result.request_id" + kBadUuid},
      {"ACCEPT_LOCK_RELEASE", R"({"request_id":"$ID","repo_id":"x"})",
       "lock release result.repo_id" + kBadUuid},
      {"ACCEPT_LOCK_RELEASE", R"({"request_id":"$ID","repo_id":"$ID","path":""})",
       "lock release path is not a canonical repository-relative path"},
      {"ACCEPT_LOCK_RELEASE", R"({"request_id":"$ID","repo_id":"$ID","path":"a"})",
       "observed_lock_id is invalid"},
      {"REQUEST_LOCK_RELEASE", R"([])", "lock release result: expected an object, found an array"},
  };
  checkResults(results);
}

// Arming and settling an acquisition require a comment, while expiring a path forbids one. The
// messages carry no type name, so the same text can come from more than one type.
TEST(PassportTypeRules, Execution) {
  // The comment may not be missing, contain a carriage return or run to 4097 characters. The path
  // goes through the lock release rules, which explains why a passport type answers with "lock
  // release path". There "a//b" is called not canonical, a different wording from the one for a
  // trailing slash.
  const Case payloads[] = {
      {"ARM_PASSPORT_ACQUISITION", R"({"repo_id":"$ID","path":"a/b","comment":"why"})", ""},
      {"SETTLE_PASSPORT_ACQUISITION", R"({"repo_id":"$ID","path":"a/b","comment":"why"})", ""},
      {"EXPIRE_PASSPORT_PATH", R"({"repo_id":"$ID","path":"a/b"})", ""},
      {"ARM_PASSPORT_ACQUISITION", R"({"repo_id":"$ID","path":"a/b"})",
       "invalid acquisition comment"},
      {"SETTLE_PASSPORT_ACQUISITION", R"({"repo_id":"$ID","path":"a/b","comment":"a\rb"})",
       "invalid acquisition comment"},
      {"ARM_PASSPORT_ACQUISITION",
       R"({"repo_id":"$ID","path":"a/b","comment":")" + std::string(4097, 'c') + "\"}",
       "invalid acquisition comment"},
      {"EXPIRE_PASSPORT_PATH", R"({"repo_id":"$ID","path":"a/b","comment":"why"})",
       "expiry cannot select an acquisition comment"},
      {"EXPIRE_PASSPORT_PATH", R"({"repo_id":"x","path":"a/b"})", "repo_id" + kBadUuid},
      {"EXPIRE_PASSPORT_PATH", R"({"repo_id":"$ID","path":"a//b"})",
       "lock release path is not a canonical repository-relative path"},
      {"ARM_PASSPORT_ACQUISITION", R"({"repo_id":"$ID","path":"a","x":1})",
       R"(unknown member "x")"},
  };
  checkPayloads(payloads);
  // Results repeat the request's fields under the same comment rules and add a state fixed by the
  // type: "armed" for arm, "closed" for settle, "checked" for expire. A state that belongs to
  // another type is refused, as the armed request answered with "closed" shows.
  const Case results[] = {
      {"ARM_PASSPORT_ACQUISITION", R"({"repo_id":"$ID","path":"a","comment":"c","state":"armed"})",
       ""},
      {"SETTLE_PASSPORT_ACQUISITION",
       R"({"repo_id":"$ID","path":"a","comment":"c","state":"closed"})", ""},
      {"EXPIRE_PASSPORT_PATH", R"({"repo_id":"$ID","path":"a","state":"checked"})", ""},
      {"ARM_PASSPORT_ACQUISITION", R"({"repo_id":"$ID","path":"a","comment":"c","state":"closed"})",
       "invalid acquisition receipt state"},
      {"EXPIRE_PASSPORT_PATH", R"({"repo_id":"$ID","path":"a","comment":"c","state":"checked"})",
       "expiry cannot select an acquisition comment"},
      {"SETTLE_PASSPORT_ACQUISITION", R"({"repo_id":"$ID","path":"a","state":"closed"})",
       "invalid acquisition comment"},
      {"EXPIRE_PASSPORT_PATH", "", "payload is required"},
  };
  checkResults(results);
}

// Writes a complete ticket as JSON, for nesting inside a cancellation. The payload is inserted as
// it stands and must be JSON itself. The request_id stays a token, so the text still has to pass
// through expand, which the table helper does.
std::string preparation(std::string_view operation, std::string_view client, std::string_view type,
                        std::string_view payload) {
  // Doubled braces stand for literal ones in fmt. The arguments follow the order of the text, with
  // type ahead of client, and not the order of the parameters. Since the four have the same type,
  // a mix-up would compile and show up only as failing rows.
  return fmt::format(
      R"({{"schema":"vantle.control/v1","operation_id":"{}","request_id":"$ID","type":"{}",)"
      R"("client_id":"{}","created_at":"2025-01-31T08:00:00Z","payload":{}}})",
      operation, type, client, payload);
}

// A replacement is first prepared and may then be cancelled by sending the original preparation
// ticket back inside a new one. The cancellation has to come from the same client and have an
// operation ID of its own, and the nested ticket must be a valid preparation.
TEST(PassportTypeRules, ReplacementAndCancellation) {
  // Used twice: directly as the payload of a preparation and as the payload of the ticket nested
  // in a cancellation.
  const std::string prepare =
      R"({"repo_id":"$ID","path":"a","observed_lock_id":"l","passport_id":"$ID2",)"
      R"("instance_uid":"$ID","mode":"renew"})";
  // The outer ticket uses kId, so the nested one needs a different operation ID. The row that
  // passes kId instead expects the mismatch error.
  const std::string other = kOther;
  // The nested ticket is compared with the outer one before it is validated. {"schema":"v0"} has
  // no client, so it is reported as a mismatch and its schema is not mentioned. The operation "op"
  // differs from the outer one and the client matches, so that row gets past the comparison and
  // fails on the UUID. The mode "swap" gets further still and is caught by the payload rules of
  // the preparation.
  const Case payloads[] = {
      {"PREPARE_PASSPORT_REPLACEMENT", prepare, ""},
      {"PREPARE_PASSPORT_REPLACEMENT",
       R"({"repo_id":"$ID","path":"a","observed_lock_id":"l","passport_id":"$ID2",)"
       R"("instance_uid":"$ID","mode":"Renew"})",
       "passport replacement mode must be renew or migrate"},
      {"PREPARE_PASSPORT_REPLACEMENT",
       R"({"repo_id":"$ID","path":"a","observed_lock_id":"l","passport_id":"p"})",
       "passport_id" + kBadUuid},
      {"PREPARE_PASSPORT_REPLACEMENT",
       R"({"repo_id":"$ID","path":"a","passport_id":"$ID","instance_uid":"$ID"})",
       "observed_lock_id is invalid"},
      {"CANCEL_PASSPORT_PREPARATION",
       R"({"preparation":)" + preparation(other, kClient, "PREPARE_PASSPORT_REPLACEMENT", prepare) +
           "}",
       ""},
      {"CANCEL_PASSPORT_PREPARATION",
       R"({"preparation":)" + preparation(kId, kClient, "PREPARE_PASSPORT_REPLACEMENT", prepare) +
           "}",
       "cancellation actor or operation mismatch"},
      {"CANCEL_PASSPORT_PREPARATION",
       R"({"preparation":)" +
           preparation(other, "client-2", "PREPARE_PASSPORT_REPLACEMENT", prepare) + "}",
       "cancellation actor or operation mismatch"},
      {"CANCEL_PASSPORT_PREPARATION",
       R"({"preparation":)" +
           preparation(other, kClient, "DELETE_REPOSITORY", R"({"repo_id":"$ID"})") + "}",
       "cancellation requires an original preparation"},
      {"CANCEL_PASSPORT_PREPARATION",
       R"({"preparation":)" +
           preparation(other, kClient, "PREPARE_PASSPORT_REPLACEMENT",
                       R"({"repo_id":"$ID","path":"a","observed_lock_id":"l","passport_id":"$ID2",)"
                       R"("instance_uid":"$ID","mode":"swap"})") +
           "}",
       "passport replacement mode must be renew or migrate"},
      {"CANCEL_PASSPORT_PREPARATION",
       R"({"preparation":)" + preparation("op", kClient, "PREPARE_PASSPORT_REPLACEMENT", prepare) +
           "}",
       "operation_id must be UUID: invalid UUID length: 2"},
      {"CANCEL_PASSPORT_PREPARATION", R"({"preparation":{"schema":"v0"}})",
       "cancellation actor or operation mismatch"},
  };
  checkPayloads(payloads);
  // The state words are exact. A preparation must answer "prepared", since "armed" would not
  // describe a reservation, and a cancellation must answer "canceled" with one l. A cancellation
  // result identifies the preparation by both its operation and its request, so leaving out the
  // second fails as an identifier of length 0.
  const Case results[] = {
      {"PREPARE_PASSPORT_REPLACEMENT",
       R"({"repo_id":"$ID","path":"a","observed_lock_id":"l","state":"prepared"})", ""},
      {"PREPARE_PASSPORT_REPLACEMENT",
       R"({"repo_id":"$ID","path":"a","observed_lock_id":"l","state":"armed"})",
       "passport preparation is not a reservation"},
      {"PREPARE_PASSPORT_REPLACEMENT", R"({"repo_id":"$ID","path":"a"})",
       "observed_lock_id is invalid"},
      {"CANCEL_PASSPORT_PREPARATION",
       R"({"preparation_operation_id":"$ID","preparation_request_id":"$ID2","state":"canceled"})",
       ""},
      {"CANCEL_PASSPORT_PREPARATION",
       R"({"preparation_operation_id":"$ID","preparation_request_id":"$ID2","state":"cancelled"})",
       "preparation cancellation is not a lock receipt"},
      {"CANCEL_PASSPORT_PREPARATION", R"({"preparation_operation_id":"$ID"})",
       "preparation_request_id must be UUID: invalid UUID length: 0"},
  };
  checkResults(results);
}

}  // namespace
}  // namespace vantle::control
