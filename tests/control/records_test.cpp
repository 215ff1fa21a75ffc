/*
 * Pins the JSON form of the control records: what strict decoding refuses, what encoding writes
 * and leaves out, and how validation words a bad payload. Small helpers turn outcomes into
 * strings, so most tests are tables comparing exact text. The first tests take decoding and
 * encoding apart, the round trips join the two, and the last tests go through Validate on whole
 * tickets and results, where the type string selects the record that the payload is read as.
 * Because messages and member order are compared literally, a change to either shows up here.
 */
#include "control/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_text.h"

namespace vantle::control {
namespace {

using ::testing::HasSubstr;

using testing::textOf;

// Gives the empty string for a successful decode, so a table can hold accepted and refused inputs
// side by side, with an empty want for the accepted ones.
template <typename T>
std::string errorOf(const vantle::Outcome<T>& decoded) {
  return decoded ? "" : decoded.error().message();
}

TEST(DecodeStrict, RefusesWhatTheRecordDoesNotDeclare) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The text null decodes to a record of defaults, while zero bytes are an error, so an absent
  // payload is not mistaken for an empty one. White space may follow the value, but a second value
  // may not. The integer 9223372036854775808 is 2^63, one more than a signed 64 bit integer can
  // hold, and must be refused rather than wrapped or rounded.
  const Case cases[] = {
      {"one value", R"({"repo_id":"r"})", ""},
      {"white space after the value", "{\"repo_id\":\"r\"} \n\t", ""},
      {"null is a record of defaults", "null", ""},
      {"zero bytes", "", "payload is required"},
      {"unknown member", R"({"repo_id":"r","force":true})", R"(unknown member "force")"},
      {"member names are exact", R"({"Repo_ID":"r"})", R"(unknown member "Repo_ID")"},
      {"two values", R"({"repo_id":"r"} {"repo_id":"s"})", "multiple JSON values"},
      {"string for a boolean", R"({"apply_current_ignore_policy":"yes"})",
       R"(member "apply_current_ignore_policy": expected a boolean, found a string)"},
      {"string for an integer", R"({"keep_last_revisions":"3"})",
       R"(member "keep_last_revisions": expected an integer, found a string)"},
      {"fraction for an integer", R"({"keep_last_revisions":1.5})",
       R"(member "keep_last_revisions": expected an integer, found a number with a fraction )"
       R"(or exponent)"},
      {"integer out of range", R"({"keep_last_revisions":9223372036854775808})",
       R"(member "keep_last_revisions": 9223372036854775808 is out of range)"},
      {"array for the record", "[]", "expected an object, found an array"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(decodeStrict<LoadRepositoryDumpPayload>(c.text)), c.want) << c.name;
  }
}

TEST(DecodeStrict, OptionalIntegersTellNotGivenFromZero) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // A missing member and an explicit null both give nullopt, while 0 stays a given value. The row
  // with -4 shows that decoding passes negative numbers through; it checks the type and the 64 bit
  // range, not whether the value makes sense.
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"keep_last_revisions":null})", std::nullopt},
      {R"({"keep_last_revisions":0})", 0},
      {R"({"keep_last_revisions":-4})", -4},
  };
  for (const Case& c : cases) {
    auto payload = decodeStrict<LoadRepositoryDumpPayload>(c.text);
    ASSERT_TRUE(payload) << c.text;
    // Compares optional with optional, so a decoder that turned a missing member into 0 would fail
    // the first two rows.
    EXPECT_EQ(payload->KeepLastRevisions, c.want) << c.text;
  }

  // The same distinction has to hold inside array elements: the first size is null and the second
  // is 0. The second element also lacks its public_id, which decoding accepts.
  auto share = decodeStrict<PublicShareDeclaration>(
      R"({"do-not-follow":0,"object_map":[{"public_id":"a","size":null},{"size":0}]})");
  ASSERT_TRUE(share) << share.error().message();
  EXPECT_EQ(share->DoNotFollow, 0);
  EXPECT_EQ(share->ObjectMap[0].Size, std::nullopt);
  EXPECT_EQ(share->ObjectMap[1].Size, 0);
  // This member is spelled with hyphens, unlike its neighbours, and the underscore form is not
  // taken as an alias.
  EXPECT_EQ(errorOf(decodeStrict<PublicShareDeclaration>(R"({"do_not_follow":1})")),
            R"(unknown member "do_not_follow")");
  // For a nested member the message gives the path with the array index, so the faulty element can
  // be found in a long list.
  EXPECT_EQ(errorOf(decodeStrict<PublicShareDeclaration>(R"({"object_map":[{"sizes":1}]})")),
            R"(unknown member "object_map[0].sizes")");
}

TEST(Encode, DocumentedOrderWithOptionalMembersLeftOut) {
  // Members left unset vanish from the text instead of appearing as null or false. The next case
  // sets them, and there the 0 is written because it was given.
  EXPECT_EQ(encodeJson(LoadRepositoryDumpPayload{.RepoID = "r"}, JsonLayout::Compact),
            R"({"repo_id":"r"})");
  EXPECT_EQ(encodeJson(
                LoadRepositoryDumpPayload{
                    .RepoID = "r", .ApplyCurrentIgnorePolicy = true, .KeepLastRevisions = 0},
                JsonLayout::Compact),
            R"({"repo_id":"r","apply_current_ignore_policy":true,"keep_last_revisions":0})");
  // Required numbers are written even when they are 0. Only the optional reservation_expires_at is
  // missing.
  EXPECT_EQ(encodeJson(StoragePreflightResult{}, JsonLayout::Compact),
            R"({"available_bytes":0,"required_bytes":0})");
  // Required strings and maps likewise appear when empty, as "" and {}, while
  // ignore_policy_version is left out.
  EXPECT_EQ(encodeJson(LoadRepositoryDumpResult{}, JsonLayout::Compact),
            R"({"repo_id":"","old_uuid":"","new_uuid":"","source_revision_range":"",)"
            R"("tool_versions":{}})");
  // Here object_map is written as an empty list, but recipients, password_hash and do-not-follow
  // are left out. The next case gives do-not-follow the value 0, and it then appears between slug
  // and object_map.
  EXPECT_EQ(encodeJson(UpdatePublicSharePayload{.ChannelID = "c"}, JsonLayout::Compact),
            R"({"channel_id":"c","repo_id":"","source_root":"","slug":"","object_map":[]})");
  EXPECT_EQ(encodeJson(PublicShareDeclaration{.DoNotFollow = 0}, JsonLayout::Compact),
            R"({"repo_id":"","source_root":"","slug":"","do-not-follow":0,"object_map":[]})");
  // A result without an outcome or an error leaves both members out.
  EXPECT_EQ(encodeJson(Result{.Status = "ok"}, JsonLayout::Compact),
            R"({"schema":"","operation_id":"","request_id":"","type":"","status":"ok",)"
            R"("completed_at":""})");
  // A ticket differs from a result here: its payload is a required member, so an unset one is
  // written as null.
  EXPECT_EQ(encodeJson(Ticket{}, JsonLayout::Compact),
            R"({"schema":"","operation_id":"","request_id":"","type":"","client_id":"",)"
            R"("created_at":"","payload":null})");
}

// Each instantiation has the same signature whatever the record type, so the table below can store
// it as a plain function pointer. A failed decode returns text starting with "decode: ", which
// cannot equal the JSON input, so the comparison fails and shows the reason.
template <typename T>
std::string roundTrip(std::string_view text) {
  vantle::Outcome<T> record = decodeStrict<T>(text);
  if (!record) return "decode: " + record.error().message();
  return encodeJson(*record, JsonLayout::Compact);
}

// One fully populated record per family, keys in the documented order: decoding and encoding
// again must give the same text back.
TEST(Records, RoundTripEveryFamily) {
  struct Case {
    const char* family;
    std::string (*roundTrip)(std::string_view);
    std::string text;
  };
  // The comparison is textual, so the rows must be compact, without white space between tokens,
  // and each optional member must hold a value the encoder writes. Numbers such as 0 and -2 are
  // there to show that they are kept. Only decoding and encoding run here, not Validate, which is
  // why placeholders like "t" can stand for a time. The manifest times are real ones: .25 must
  // come back without padding, .000000001 without loss, and unset times as null. The second grant
  // recipient omits access and state, which must stay absent. The ticket inside the passport
  // cancellation carries its payload through unread, nested null included.
  const Case cases[] = {
      {"result envelope", roundTrip<Result>,
       R"({"schema":"vantle.control/v1","operation_id":"o","request_id":"q","type":"T",)"
       R"("status":"error","completed_at":"t","error":{"code":"c","message":"m",)"
       R"("details":{"a":"1"}}})"},
      {"preflight", roundTrip<StoragePreflightResult>,
       R"({"available_bytes":10,"required_bytes":-2,"reservation_expires_at":"t"})"},
      {"repository", roundTrip<LoadRepositoryDumpResult>,
       R"({"repo_id":"r","old_uuid":"a","new_uuid":"b","source_revision_range":"1:9",)"
       R"("ignore_policy_version":"v2","tool_versions":{"svnadmin":"1.14"}})"},
      {"initial commit", roundTrip<InitialCommitPayload>,
       R"({"repo_id":"r","revision":5,"paths":0})"},
      {"recovery manifest", roundTrip<PrepareRepositoryRecoveryResult>,
       R"({"manifest":{"schema":"s","operation_id":"o","realm_id":"m","archives":[)"
       R"({"archive_id":"a","repo_id":"r","sha256":"h","size":42}],)"
       R"("download_until":"2025-02-01T00:00:00.25Z","admin_grace_until":"2025-03-01T00:00:00Z",)"
       R"("created_at":"2025-01-31T08:15:00.000000001Z"}})"},
      {"realm removal", roundTrip<RealmRemoveConfirmResult>,
       R"({"state":"completed","manifest":{"schema":"","operation_id":"","realm_id":"",)"
       R"("archives":[],"download_until":null,"admin_grace_until":null,"created_at":null},)"
       R"("admin_contact":"a@b","erasure_requested":true,"erasure_max_days":30})"},
      {"grants", roundTrip<ListGrantRecipientsResult>,
       R"({"recipients":[{"realm_id":"r","alias":"team","access":"rw","state":"active"},)"
       R"({"realm_id":"s","alias":"other"}]})"},
      {"branding", roundTrip<RealmPublicBrandingPayload>,
       R"({"branding":{"leading_color":"#FF6A00","logo_media_type":"image/png",)"
       R"("logo_base64":"AA=="}})"},
      {"public share declaration", roundTrip<UpdatePublicSharePayload>,
       R"({"channel_id":"c","keep_password":true,"repo_id":"r","source_root":"docs",)"
       R"("slug":"my-share","recipients":["a@b"],"password_hash":"h","do-not-follow":3,)"
       R"("object_map":[{"public_id":"p","repo_path":"docs/a","display_name":"A","size":0}]})"},
      {"public share summaries", roundTrip<ListPublicSharesResult>,
       R"({"shares":[{"public_url":"u","channel_id":"c","repo_id":"r","alias":"a","slug":"s",)"
       R"("state":"active","source_root":".","recipients":["a@b"],"password_protected":true,)"
       R"("do-not-follow":1,"object_map":[],"updated_at":"t"}]})"},
      {"upload channel declaration", roundTrip<UpdateUploadChannelPayload>,
       R"({"channel_id":"c","manage_invitations":true,"invitation_message":"hi",)"
       R"("resend_invitations":true,"authority_repo_id":"r","slug":"s","kind":"k",)"
       R"("recipients":["a@b"],"require_otp":true,"collision_policy":"deny"})"},
      {"upload channel summaries", roundTrip<ListUploadChannelsResult>,
       R"({"can_manage_invitations":true,"channels":[{"invitation_message":"m",)"
       R"("channel_id":"c","authority_repo_id":"r","upload_repo_id":"u","alias":"a","slug":"s",)"
       R"("kind":"k","state":"active","recipients":[],"require_otp":true,)"
       R"("collision_policy":"","updated_at":"t"}],"quarantine_alias":"qa",)"
       R"("quarantine_slug":"qs","quarantine_invitation":"qi"})"},
      {"upload channel", roundTrip<UploadChannelResult>,
       R"({"channel_id":"c","alias":"a","slug":"s","state":"active","upload_repo_id":"u",)"
       R"("upload_repo_url":"uu","trash_repo_id":"t","trash_repo_url":"tu",)"
       R"("recipient_deliveries":2,"quarantine_alias":"qa","quarantine_slug":"qs",)"
       R"("quarantine_invitation":"qi"})"},
      {"shelf", roundTrip<ListShelfResult>,
       R"({"channel_id":"c","items":[{"upload_id":"u","repo_path":"p","original_name":"n",)"
       R"("size":7,"sha256":"h","revision":3,"accepted_at":"t"}]})"},
      {"quarantine", roundTrip<ListQuarantineResult>,
       R"({"items":[{"upload_id":"u","original_name":"n","size":0,"av_verdict":"clean",)"
       R"("received_at":"t","remaining_hours":0}],)"
       R"("purged":[{"upload_id":"v","original_name":"o","purged_at":"t"}],"message":"m"})"},
      {"quarantine fetch", roundTrip<FetchQuarantineResult>,
       R"({"upload_id":"u","original_name":"n","payload":"aGVsbG8=","remaining_hours":5})"},
      {"lock release", roundTrip<LockReleaseResult>,
       R"({"request_id":"q","repo_id":"r","path":"p","observed_lock_id":"l","state":"pending",)"
       R"("expires_at":"t"})"},
      {"passport replacement", roundTrip<PreparePassportReplacementPayload>,
       R"({"repo_id":"r","path":"p","observed_lock_id":"l","passport_id":"i",)"
       R"("instance_uid":"u","mode":"renew"})"},
      {"passport cancellation", roundTrip<CancelPassportPreparationPayload>,
       R"({"preparation":{"schema":"vantle.control/v1","operation_id":"o","request_id":"q",)"
       R"("type":"PREPARE_PASSPORT_REPLACEMENT","client_id":"c","created_at":"t",)"
       R"("payload":{"mode":"migrate","extra":[1,{"b":null}]}}})"},
      {"gui blob", roundTrip<guiblob::State>,
       R"({"realm_id":"r","version":"v","data":"d","conflict":true})"},
  };
  for (const Case& c : cases) {
    // Prints the family on failure, since the function pointer says nothing about which record was
    // involved.
    EXPECT_EQ(c.roundTrip(c.text), c.text) << c.family;
  }
}

// Every listed type is known to the contract and reads its records strictly, on both sides.
TEST(Records, EveryTypeRefusesUnknownMembers) {
  // This list is kept by hand, so a new operation type is covered only once it is added here.
  const char* const types[] = {
      "STORAGE_PREFLIGHT",
      "CREATE_REPOSITORY",
      "INITIAL_COMMIT",
      "LOAD_REPOSITORY_DUMP",
      "DELETE_REPOSITORY",
      "PREPARE_REPOSITORY_RECOVERY",
      "SET_REPOSITORY_EDITING_POLICY",
      "GRANT_ACCESS",
      "REVOKE_ACCESS",
      "LIST_GRANT_RECIPIENTS",
      "RESOLVE_OWNER_LABELS",
      "CLAIM_REALM_ALIAS",
      "SET_REALM_DIRECTORY_VISIBILITY",
      "GET_REALM_PUBLIC_BRANDING",
      "SET_REALM_PUBLIC_BRANDING",
      "REALM_REMOVE_REQUEST",
      "REALM_REMOVE_CONFIRM",
      "CLIENT_DEACTIVATE",
      "MOBILE_PAIRING",
      "GET_GUI_BLOB",
      "SET_GUI_BLOB",
      "LIST_PUBLIC_SHARES",
      "CREATE_PUBLIC_SHARE",
      "UPDATE_PUBLIC_SHARE",
      "REVOKE_PUBLIC_SHARE",
      "DELETE_PUBLIC_SHARE",
      "LIST_UPLOAD_CHANNELS",
      "CREATE_UPLOAD_CHANNEL",
      "UPDATE_UPLOAD_CHANNEL",
      "REVOKE_UPLOAD_CHANNEL",
      "DELETE_UPLOAD_CHANNEL",
      "LIST_SHELF",
      "LIST_QUARANTINE",
      "FETCH_QUARANTINE",
      "HIDE_QUARANTINE",
      "REQUEST_LOCK_RELEASE",
      "ACCEPT_LOCK_RELEASE",
      "DISMISS_LOCK_RELEASE",
      "ARM_PASSPORT_ACQUISITION",
      "SETTLE_PASSPORT_ACQUISITION",
      "EXPIRE_PASSPORT_PATH",
      "PREPARE_PASSPORT_REPLACEMENT",
      "CANCEL_PASSPORT_PREPARATION",
  };
  // Serves as both operation and request id. The envelope has to be acceptable to Validate,
  // otherwise an error about the envelope could take the place of the one about the payload.
  const std::string id = "6f1c2b8e-3d4a-4b5c-9d6e-7f8091a2b3c4";
  // Dereferenced without a check because the literal is valid JSON. Its one member is declared by
  // none of the records, so the same value serves every type in both directions.
  const RawJson stray(*parseJson(R"({"zz_stray":1})"));
  for (const char* type : types) {
    // Filled by position: schema, operation id, request id, type, client id, creation time,
    // payload. Reordering the members of Ticket would shift these values, and as most are strings
    // the compiler might not object.
    Ticket ticket{std::string(Schema), id, id, type, "c", "2025-01-31T08:15:00Z", stray};
    // Matches a substring because some families put their own label in front of the message. The
    // exact wording is checked in the next test.
    EXPECT_THAT(textOf(ticket.Validate()), HasSubstr(R"(unknown member "zz_stray")")) << type;
    // The status is "ok" so that the stray object is read as the outcome of the operation. The
    // trailing braces leave the error member empty.
    Result result{std::string(Schema), id, id, type, "ok", "2025-01-31T08:15:00Z", stray, {}};
    EXPECT_THAT(textOf(result.Validate()), HasSubstr(R"(unknown member "zz_stray")")) << type;
  }
}

TEST(Records, FamiliesWordDecodingFailuresUnderTheirLabel) {
  const std::string id = "6f1c2b8e-3d4a-4b5c-9d6e-7f8091a2b3c4";
  const RawJson stray(*parseJson(R"({"zz":1})"));
  struct Case {
    const char* type;
    std::string want;
  };
  // The label does not simply repeat the type. GRANT_ACCESS and DELETE_PUBLIC_SHARE report under a
  // family name in words, GET_REALM_PUBLIC_BRANDING loses its GET_ prefix, DELETE_REPOSITORY uses
  // its full type name, and GET_GUI_BLOB adds no label at all.
  const Case cases[] = {
      {"GRANT_ACCESS", R"(realm grant result: unknown member "zz")"},
      {"GET_REALM_PUBLIC_BRANDING", R"(REALM_PUBLIC_BRANDING result: unknown member "zz")"},
      {"GET_GUI_BLOB", R"(unknown member "zz")"},
      {"DELETE_PUBLIC_SHARE", R"(public share result: unknown member "zz")"},
      {"DELETE_REPOSITORY", R"(DELETE_REPOSITORY result: unknown member "zz")"},
  };
  for (const Case& c : cases) {
    Result result{std::string(Schema), id, id, c.type, "ok", "2025-01-31T08:15:00Z", stray, {}};
    // Compares the whole text, so a label that is missing, doubled or added fails here, although
    // the substring match above would let it pass.
    EXPECT_EQ(textOf(result.Validate()), c.want) << c.type;
  }
  // The rows above cover results only. This ticket shows the other direction, where the label ends
  // in "payload" instead of "result".
  Ticket decision{std::string(Schema),    id,   id, "ACCEPT_LOCK_RELEASE", "c",
                  "2025-01-31T08:15:00Z", stray};
  EXPECT_EQ(textOf(decision.Validate()), R"(lock release decision payload: unknown member "zz")");
}

}  // namespace
}  // namespace vantle::control
