/*
 * Pins the wording and order of the ticket and result checks, plus the JSON both envelopes are
 * written as and read from. The rule tests start from a record that passes, apply a row's change
 * and compare the error text, where an empty text stands for no error. The NewTicket tests go the
 * other way, from typed payload to encoded ticket, and the ParseResult tests feed whole JSON texts
 * through decoding and validation. Expected texts are exact, so rewording a message or reordering
 * two checks shows up here.
 */
#include "control/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "control/records.h"
#include "support/error_text.h"

namespace vantle::control {
namespace {

using ::testing::HasSubstr;

// Differs from kRequest, so an encoder that swapped operation_id and request_id would fail the
// full-text comparison in the NewTicket test. It also serves as a repo_id in payloads that need a
// well-formed UUID.
constexpr char kOperation[] = "6f1c2b8e-3d4a-4b5c-9d6e-7f8091a2b3c4";
constexpr char kRequest[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The text must be valid JSON, because the parse outcome is dereferenced directly. Malformed input
// is covered through ParseResult, which takes plain text.
RawJson raw(std::string_view text) { return RawJson(*parseJson(text)); }

using testing::textOf;

// The baseline passes validation as it stands, so an error seen in a row comes from that row's
// change. Tests that switch Type must also replace Payload if the new type does not accept a
// "name" member.
Ticket validTicket() {
  return {.Schema = std::string(Schema),
          .OperationID = kOperation,
          .RequestID = kRequest,
          .Type = "CREATE_REPOSITORY",
          .ClientID = "client-7",
          .CreatedAt = "2025-01-31T08:15:00.5Z",
          .Payload = raw(R"({"name":"docs"})")};
}

// Rows broadly follow the order of the checks: schema, identifiers, client, time, type, payload.
// An absent payload and a JSON null are different inputs: the first is "payload is required",
// while null decodes to a record of defaults and then fails on the missing name, just as {} does.
TEST(TicketValidate, EnvelopeRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Ticket&)> change;
    // Exact error text; empty when the changed ticket must still pass.
    std::string want;
  };
  const Case cases[] = {
      {"valid", [](Ticket&) {}, ""},
      {"other schema", [](Ticket& t) { t.Schema = "vantle.control/v2"; },
       R"(unsupported control schema "vantle.control/v2")"},
      {"schema decides before identifiers",
       [](Ticket& t) {
         // Two fields are broken at once. The expected text names the schema, which proves that it
         // is judged before the identifiers.
         t.Schema = "";
         t.OperationID = "x";
       },
       R"(unsupported control schema "")"},
      {"operation id", [](Ticket& t) { t.OperationID = "6f1c2b8e-3d4a-4b5c-9d6e-7f8091a2b3cz"; },
       "operation_id must be UUID: invalid UUID format"},
      {"request id", [](Ticket& t) { t.RequestID = ""; },
       "request_id must be UUID: invalid UUID length: 0"},
      {"braced and urn identifiers",
       [](Ticket& t) {
         // Upper-case digits inside braces and, below, the urn:uuid: prefix are accepted
         // spellings, so code that compares identifiers as plain text cannot assume the hyphenated
         // lower-case form.
         t.OperationID = "{6F1C2B8E-3D4A-4B5C-9D6E-7F8091A2B3C4}";
         t.RequestID = "urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
       },
       ""},
      {"bare hexadecimal identifier",
       [](Ticket& t) { t.OperationID = "6f1c2b8e3d4a4b5c9d6e7f8091a2b3c4"; }, ""},
      {"blank client", [](Ticket& t) { t.ClientID = " \t "; }, "client_id is required"},
      {"numeric offset", [](Ticket& t) { t.CreatedAt = "2025-01-31T10:15:00+02:00"; }, ""},
      {"bad time", [](Ticket& t) { t.CreatedAt = "yesterday"; },
       R"(invalid created_at: parsing time "yesterday": not in RFC 3339 form)"},
      {"misspelt type", [](Ticket& t) { t.Type = "CREATE_REPO"; },
       R"(unsupported ticket type "CREATE_REPO")"},
      {"lower-case type", [](Ticket& t) { t.Type = "create_repository"; },
       R"(unsupported ticket type "create_repository")"},
      {"payload absent", [](Ticket& t) { t.Payload = RawJson(); },
       "CREATE_REPOSITORY payload: payload is required"},
      {"payload null is a record of defaults", [](Ticket& t) { t.Payload = raw("null"); },
       "CREATE_REPOSITORY payload.name is required"},
      {"empty payload judged by the rules", [](Ticket& t) { t.Payload = raw("{}"); },
       "CREATE_REPOSITORY payload.name is required"},
      {"empty payload passes preflight",
       [](Ticket& t) {
         // {} is refused for CREATE_REPOSITORY but passes here, so whether an empty payload is
         // acceptable is decided by the type's own rules and not by the envelope.
         t.Type = "STORAGE_PREFLIGHT";
         t.Payload = raw("{}");
       },
       ""},
      {"unknown payload member", [](Ticket& t) { t.Payload = raw(R"({"name":"a","size":1})"); },
       R"(CREATE_REPOSITORY payload: unknown member "size")"},
      {"payload member of the wrong type", [](Ticket& t) { t.Payload = raw(R"({"name":7})"); },
       R"(CREATE_REPOSITORY payload: member "name": expected a string, found an integer)"},
      {"payload not an object", [](Ticket& t) { t.Payload = raw(R"(["docs"])"); },
       "CREATE_REPOSITORY payload: expected an object, found an array"},
  };
  for (const Case& c : cases) {
    // A fresh ticket per row keeps one row's change from leaking into the next.
    Ticket ticket = validTicket();
    c.change(ticket);
    // EXPECT lets the remaining rows run after a mismatch, and the row name tells which one
    // failed.
    EXPECT_EQ(textOf(ticket.Validate()), c.want) << c.name;
  }
}

// Covers the normalisation done while building: 10:15:00.500 at +02:00 becomes 08:15:00.5Z, with
// the offset removed and trailing zeros dropped, and "  client-7\n" becomes "client-7".
TEST(NewTicket, StampsUtcTrimsClientAndEncodesInOrder) {
  // 10:15:00.5 at +02:00.
  SystemTime now = *parseRFC3339("2025-01-31T10:15:00.500+02:00");
  auto [ticket, err] = NewTicket(kOperation, kRequest, LoadRepositoryDump, "  client-7\n",
                                 LoadRepositoryDumpPayload{.RepoID = kOperation}, now);
  ASSERT_FALSE(err) << err.message();
  // Comparing the complete compact text fixes the member order as well as the values.
  EXPECT_EQ(encodeJson(ticket, JsonLayout::Compact),
            std::string(R"({"schema":"vantle.control/v1","operation_id":")") + kOperation +
                R"(","request_id":")" + kRequest +
                R"(","type":"LOAD_REPOSITORY_DUMP","client_id":"client-7",)"
                R"("created_at":"2025-01-31T08:15:00.5Z","payload":{"repo_id":")" +
                kOperation + R"("}})");

  // A time on a whole second is written without a fraction, so the stamp has no fixed width.
  auto [whole, wholeErr] =
      NewTicket(kOperation, kRequest, StoragePreflight, "c", StoragePreflightPayload{},
                *parseRFC3339("2025-01-31T08:15:00Z"));
  EXPECT_FALSE(wholeErr);
  EXPECT_EQ(whole.CreatedAt, "2025-01-31T08:15:00Z");
}

// NewTicket hands back the filled ticket beside the error, so a caller must look at the error
// before using the ticket. The current time is good enough here because created_at is not
// compared.
TEST(NewTicket, ReturnsTheTicketWithItsValidationError) {
  auto [ticket, err] =
      NewTicket(kOperation, kRequest, InitialCommit, " ",
                InitialCommitPayload{.RepoID = kOperation, .Revision = 1}, systemNow());
  EXPECT_EQ(textOf(err), "client_id is required");
  EXPECT_EQ(ticket.Type, "INITIAL_COMMIT");
  // Paths was not set by the caller and still appears as 0: default values are written out, not
  // omitted.
  EXPECT_EQ(ticket.Payload.text(),
            R"({"repo_id":")" + std::string(kOperation) + R"(","revision":1,"paths":0})");

  // The type's payload rules run during construction too, and a name made of blanks counts as
  // missing.
  auto [bad, badErr] = NewTicket(kOperation, kRequest, CreateRepository, "c",
                                 CreateRepositoryPayload{.Name = " "}, systemNow());
  EXPECT_EQ(textOf(badErr), "CREATE_REPOSITORY payload.name is required");
}

// Passes as a successful result. Error is left unset, since an "ok" result that carries one is
// refused.
Result validResult() {
  return {.Schema = std::string(Schema),
          .OperationID = kOperation,
          .RequestID = kRequest,
          .Type = "CREATE_REPOSITORY",
          .Status = "ok",
          .CompletedAt = "2025-01-31T08:15:01Z",
          .Record = raw(R"({"repo_id":"r1","repo_url":"svn+ssh://h/r1"})")};
}

ErrorBody refusal(std::string code = "quota", std::string message = "over quota") {
  return {std::move(code), std::move(message), {}};
}

TEST(ResultValidate, EnvelopeAndStatusRules) {
  struct Case {
    const char* name;
    std::function<void(Result&)> change;
    std::string want;
  };
  // Turns the baseline into a valid error result. It captures nothing, so it can stand in the
  // table as a change itself, while other rows capture it by reference and then break one more
  // thing.
  auto asError = [](Result& r) {
    r.Status = "error";
    // The success record has to go, since even {} is refused beside an error. Absent and null are
    // both accepted.
    r.Record = RawJson();
    r.Error = refusal();
  };
  const Case cases[] = {
      {"valid ok", [](Result&) {}, ""},
      {"other schema", [](Result& r) { r.Schema = "x"; }, R"(unsupported control schema "x")"},
      {"request id", [](Result& r) { r.RequestID = "nope"; },
       "request_id must be UUID: invalid UUID length: 4"},
      {"completion time", [](Result& r) { r.CompletedAt = ""; },
       R"(invalid completed_at: parsing time "": not in RFC 3339 form)"},
      {"unknown type", [](Result& r) { r.Type = "CREATE_REPO"; },
       R"(unsupported ticket type "CREATE_REPO")"},
      {"ok carrying an error", [](Result& r) { r.Error = refusal(); },
       "successful result cannot contain error"},
      {"ok without result", [](Result& r) { r.Record = RawJson(); },
       "CREATE_REPOSITORY result: payload is required"},
      {"ok judged by the type", [](Result& r) { r.Record = raw(R"({"repo_id":"r1"})"); },
       "CREATE_REPOSITORY result requires repo_id and repo_url"},
      {"ok with unknown member", [](Result& r) { r.Record = raw(R"({"repo":"r1"})"); },
       R"(CREATE_REPOSITORY result: unknown member "repo")"},
      {"error", asError, ""},
      {"error with null result",
       [&](Result& r) {
         asError(r);
         r.Record = raw("null");
       },
       ""},
      {"error with empty object result",
       [&](Result& r) {
         asError(r);
         r.Record = raw("{}");
       },
       "error result cannot contain success payload"},
      {"error with blank code",
       [&](Result& r) {
         asError(r);
         r.Error = refusal(" ", "over quota");
       },
       "error result requires error code and message"},
      {"error with blank message",
       [&](Result& r) {
         asError(r);
         r.Error = refusal("quota", "");
       },
       "error result requires error code and message"},
      {"error without body",
       [&](Result& r) {
         asError(r);
         // A missing body gets the same answer as a blank code or message, so callers cannot tell
         // the three apart by text.
         r.Error.reset();
       },
       "error result requires error code and message"},
      {"error does not judge the type's record",
       [&](Result& r) {
         asError(r);
         // INITIAL_COMMIT has its own rule for a successful record, but with status "error" the
         // absent record passes, so that rule is not applied.
         r.Type = "INITIAL_COMMIT";
       },
       ""},
      {"status in capitals", [](Result& r) { r.Status = "OK"; },
       R"(unsupported result status "OK")"},
  };
  for (const Case& c : cases) {
    Result result = validResult();
    c.change(result);
    EXPECT_EQ(textOf(result.Validate()), c.want) << c.name;
  }
}

// The tail must begin with a comma and supply the closing brace. The type is fixed to
// INITIAL_COMMIT, so a successful tail needs an acknowledged record.
std::string resultText(std::string_view tail) {
  return std::string(R"({"schema":"vantle.control/v1","operation_id":")") + kOperation +
         R"(","request_id":")" + kRequest +
         R"(","type":"INITIAL_COMMIT","completed_at":"2025-01-31T08:15:01Z")" + std::string(tail);
}

// Surrounding white space is allowed, but a second value or stray text after the first is not. For
// ok + " x" the reported offset is ok.size() + 1, the zero-based position of the x after the
// space. Nested members are named by their path, as in "error.details.a".
TEST(ParseResult, DecodesStrictlyAndValidates) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  const std::string ok = resultText(R"(,"status":"ok","result":{"acknowledged":true}})");
  const Case cases[] = {
      {"valid", ok, ""},
      {"white space around", " \n" + ok + "\r\n\t", ""},
      {"empty", "", "payload is required"},
      {"second value", ok + ok, "multiple JSON values"},
      {"trailing garbage", ok + " x",
       "invalid JSON at offset " + std::to_string(ok.size() + 1) +
           ": syntax error while parsing value - invalid literal"},
      {"unknown envelope member", resultText(R"(,"status":"ok","server":"a"})"),
       R"(unknown member "server")"},
      {"unknown error body member",
       resultText(R"(,"status":"error","error":{"code":"c","message":"m","hint":"h"}})"),
       R"(unknown member "error.hint")"},
      {"status of the wrong type", resultText(R"(,"status":true})"),
       R"(member "status": expected a string, found a boolean)"},
      {"details of the wrong type",
       resultText(R"(,"status":"error","error":{"code":"c","message":"m","details":{"a":1}}})"),
       R"(member "error.details.a": expected a string, found an integer)"},
      {"not acknowledged", resultText(R"(,"status":"ok","result":{"acknowledged":false}})"),
       "INITIAL_COMMIT result must be acknowledged"},
  };
  for (const Case& c : cases) {
    auto [result, err] = ParseResult(c.raw);
    EXPECT_EQ(textOf(err), c.want) << c.name;
  }
}

// Separates two kinds of failure. A text that decodes but breaks a rule returns its fields with
// the error, so the request can still be identified; a text that fails to decode returns an empty
// record.
TEST(ParseResult, KeepsTheRecordOnlyWhenItDecoded) {
  auto [invalid, invalidErr] = ParseResult(resultText(R"(,"status":"OK"})"));
  EXPECT_EQ(textOf(invalidErr), R"(unsupported result status "OK")");
  EXPECT_EQ(invalid.RequestID, kRequest);

  // The unknown member stops decoding, so even request_id, which was present and valid in the
  // text, comes back empty.
  auto [broken, brokenErr] = ParseResult(resultText(R"(,"status":"ok","extra":1})"));
  EXPECT_TRUE(brokenErr);
  EXPECT_EQ(broken.RequestID, "");

  auto [failed, failedErr] = ParseResult(
      resultText(R"(,"status":"error","result":null,"error":{"code":"busy","message":"later",)"
                 R"("details":{"z":"1","a":"2"}}})"));
  ASSERT_FALSE(failedErr) << failedErr.message();
  // Stops the test before the dereference below if no error body was decoded.
  ASSERT_TRUE(failed.Error);
  EXPECT_EQ(failed.Error->Code, "busy");
  // Details come out sorted, whatever order the server wrote them in.
  EXPECT_THAT(encodeJson(failed, JsonLayout::Compact),
              HasSubstr(R"("result":null,"error":{"code":"busy","message":"later",)"
                        R"("details":{"a":"2","z":"1"}}})"));
}

}  // namespace
}  // namespace vantle::control
