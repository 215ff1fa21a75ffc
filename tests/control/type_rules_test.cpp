// The rules of the four ticket types this program sends, seen through Ticket::Validate and
// Result::Validate as every caller sees them.
#include <gtest/gtest.h>

#include "control/envelope.h"
#include "support/error_text.h"

namespace vantle::control {
namespace {

// Only lower-case hex digits and dashes, so withId never finds a new "ID" inside text it has just
// inserted. The same value fills two members of each Ticket and Result below.
constexpr char kTypeId[] = "6f1c2b8e-3d4a-4b5c-9d6e-7f8091a2b3c4";

// Both tests share this row: Payloads puts json into Ticket::Payload, Results puts it into
// Result::Record.
struct TypeCase {
  const char* type;
  // An empty string leaves the payload unset, which is not the same case as "{}": for an
  // INITIAL_COMMIT result the first gives "payload is required", the second "must be
  // acknowledged".
  std::string json;
  // The whole error text, compared exactly; an empty string means the row must pass.
  std::string want;
};

using testing::textOf;

// Substitutes the test identifier for every "ID" in a JSON text.
std::string withId(std::string json) {
  // The search resumes at the replaced spot and still ends, since the inserted text holds no "ID".
  // In {"repo_id":"ID"} the match is at index 12; the lower-case key is left alone because find is
  // case-sensitive.
  for (size_t at = json.find("ID"); at != std::string::npos; at = json.find("ID", at)) {
    json.replace(at, 2, kTypeId);
  }
  return json;
}

TEST(SentTypeRules, Payloads) {
  // Rows with two faults pin the order of the checks: repo_id is reported before revision or
  // keep_last_revisions, and revision before paths. A null keep_last_revisions passes like a
  // missing one, while 0 is refused, so null must not be read as zero.
  const TypeCase cases[] = {
      {"STORAGE_PREFLIGHT", R"({"content_bytes":10,"paths":2})", ""},
      {"STORAGE_PREFLIGHT", R"({"content_bytes":-1})",
       "STORAGE_PREFLIGHT sizes cannot be negative"},
      {"STORAGE_PREFLIGHT", R"({"paths":-1})", "STORAGE_PREFLIGHT sizes cannot be negative"},
      {"CREATE_REPOSITORY", R"({"name":"docs"})", ""},
      {"CREATE_REPOSITORY", R"({"name":" \t"})", "CREATE_REPOSITORY payload.name is required"},
      {"CREATE_REPOSITORY", "", "CREATE_REPOSITORY payload: payload is required"},
      {"INITIAL_COMMIT", R"({"repo_id":"ID","revision":5,"paths":0})", ""},
      {"INITIAL_COMMIT", R"({"repo_id":"ID","revision":0,"paths":0})", ""},
      {"INITIAL_COMMIT", R"({"repo_id":"ID","revision":0,"paths":3})",
       "INITIAL_COMMIT revision zero requires an empty snapshot"},
      {"INITIAL_COMMIT", R"({"repo_id":"ID","revision":-1,"paths":-1})",
       "INITIAL_COMMIT payload.revision cannot be negative"},
      {"INITIAL_COMMIT", R"({"repo_id":"ID","revision":1,"paths":-1})",
       "INITIAL_COMMIT payload.paths cannot be negative"},
      {"INITIAL_COMMIT", R"({"repo_id":"repo-1","revision":-1})",
       "INITIAL_COMMIT payload.repo_id must be UUID: invalid UUID length: 6"},
      {"LOAD_REPOSITORY_DUMP", R"({"repo_id":"ID"})", ""},
      {"LOAD_REPOSITORY_DUMP", R"({"repo_id":"ID","keep_last_revisions":null})", ""},
      {"LOAD_REPOSITORY_DUMP", R"({"repo_id":"ID","keep_last_revisions":1})", ""},
      {"LOAD_REPOSITORY_DUMP", R"({"repo_id":"ID","keep_last_revisions":0})",
       "LOAD_REPOSITORY_DUMP payload.keep_last_revisions must be at least 1"},
      {"LOAD_REPOSITORY_DUMP", R"({"keep_last_revisions":0})",
       "LOAD_REPOSITORY_DUMP payload.repo_id must be UUID: invalid UUID length: 0"},
      {"LOAD_REPOSITORY_DUMP", R"({"repo_id":"ID","apply_current_ignore_policy":1})",
       R"(LOAD_REPOSITORY_DUMP payload: member "apply_current_ignore_policy": expected a )"
       R"(boolean, found an integer)"},
  };
  for (const TypeCase& c : cases) {
    // Apart from type and payload, each row gets the same valid members, so any error comes from
    // the rules of the type.
    Ticket ticket{std::string(Schema), kTypeId, kTypeId, c.type, "c", "2025-01-31T08:15:00Z", {}};
    // The parse result is dereferenced directly, so a row must hold well-formed JSON; a fault
    // under test belongs in the values, not in the syntax.
    if (!c.json.empty()) ticket.Payload = RawJson(*parseJson(withId(c.json)));
    EXPECT_EQ(textOf(ticket.Validate()), c.want) << c.type << " " << c.json;
  }
}

TEST(SentTypeRules, Results) {
  // A tail of members without the outer braces: its last brace closes tool_versions, and each row
  // that uses it adds the final "}". Its "ID" is replaced later, when the joined text goes through
  // withId.
  const std::string dump =
      R"("repo_id":"ID","source_revision_range":"0:12","tool_versions":{"svnadmin":"1.14.2"})";
  // Blank checks ignore white space but the uuid comparison does not: an old_uuid of " " counts as
  // missing, yet "a " is a fresh new_uuid beside "a". CREATE_REPOSITORY takes "docs" as repo_id,
  // where LOAD_REPOSITORY_DUMP insists on a UUID.
  const TypeCase cases[] = {
      {"STORAGE_PREFLIGHT", R"({"available_bytes":100,"required_bytes":10})", ""},
      {"STORAGE_PREFLIGHT", R"({"available_bytes":0,"required_bytes":-10})",
       "STORAGE_PREFLIGHT result sizes cannot be negative"},
      {"STORAGE_PREFLIGHT", R"({"reservation_expires_at":"2025-01-31T10:00:00.25+02:00"})", ""},
      {"STORAGE_PREFLIGHT", R"({"reservation_expires_at":"soon"})",
       R"(invalid STORAGE_PREFLIGHT reservation expiry: parsing time "soon": not in RFC 3339 )"
       R"(form)"},
      {"CREATE_REPOSITORY", R"({"repo_id":"docs","repo_url":"svn+ssh://h/docs"})", ""},
      {"CREATE_REPOSITORY", R"({"repo_id":"docs","repo_url":" "})",
       "CREATE_REPOSITORY result requires repo_id and repo_url"},
      {"CREATE_REPOSITORY", R"({"repo_url":"svn+ssh://h/docs"})",
       "CREATE_REPOSITORY result requires repo_id and repo_url"},
      {"INITIAL_COMMIT", R"({"acknowledged":true})", ""},
      {"INITIAL_COMMIT", R"({"acknowledged":false})", "INITIAL_COMMIT result must be acknowledged"},
      {"INITIAL_COMMIT", "{}", "INITIAL_COMMIT result must be acknowledged"},
      {"INITIAL_COMMIT", "", "INITIAL_COMMIT result: payload is required"},
      {"LOAD_REPOSITORY_DUMP", R"({"old_uuid":"a","new_uuid":"b",)" + dump + "}", ""},
      {"LOAD_REPOSITORY_DUMP", R"({"old_uuid":"a","new_uuid":"a ",)" + dump + "}", ""},
      {"LOAD_REPOSITORY_DUMP", R"({"old_uuid":"a","new_uuid":"a",)" + dump + "}",
       "LOAD_REPOSITORY_DUMP result must report a fresh new_uuid"},
      {"LOAD_REPOSITORY_DUMP", R"({"old_uuid":" ","new_uuid":"b",)" + dump + "}",
       "LOAD_REPOSITORY_DUMP result requires old_uuid and new_uuid"},
      {"LOAD_REPOSITORY_DUMP",
       R"({"repo_id":"r","old_uuid":"a","new_uuid":"b","source_revision_range":"0:1"})",
       "LOAD_REPOSITORY_DUMP result.repo_id must be UUID: invalid UUID length: 1"},
      {"LOAD_REPOSITORY_DUMP",
       R"({"repo_id":"ID","old_uuid":"a","new_uuid":"b","source_revision_range":" ",)"
       R"("tool_versions":{"svnadmin":"1.14.2"}})",
       "LOAD_REPOSITORY_DUMP result requires source_revision_range"},
      {"LOAD_REPOSITORY_DUMP",
       R"({"repo_id":"ID","old_uuid":"a","new_uuid":"b","source_revision_range":"0:1",)"
       R"("tool_versions":{}})",
       "LOAD_REPOSITORY_DUMP result requires tool_versions"},
  };
  for (const TypeCase& c : cases) {
    Result result{std::string(Schema),    kTypeId, kTypeId, c.type, "ok",
                  "2025-01-31T08:15:00Z", {},      {}};
    if (!c.json.empty()) result.Record = RawJson(*parseJson(withId(c.json)));
    // Many rows share a type, so the JSON is printed too, as written in the table with "ID" still
    // in place.
    EXPECT_EQ(textOf(result.Validate()), c.want) << c.type << " " << c.json;
  }
}

}  // namespace
}  // namespace vantle::control
