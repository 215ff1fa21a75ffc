/*
 * Checks the Zarar wire protocol without a server: the rules for paths, identities and requests,
 * the JSON written for a request, the parsing of a response, and the framing that carries headers
 * over a byte stream. The identity and request tables start from a value that passes, apply a
 * small change and compare the exact message, so they pin the order in which rules apply as well
 * as the rules themselves. identity() supplies the passing value and request() fits it to an
 * operation. The frame tests put StringReader and StringWriter where a connection would be, and
 * one feeds the writer's output back through ReadHeader.
 */
#include "zarar/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "support/error_text.h"
#include "support/ok.h"

namespace vantle::zarar {
namespace {

constexpr const char* kProtocolRepo = "0b8c4d36-4a1f-4f0e-9d52-7a4c1e2b9f10";
constexpr const char* kProtocolGen = "5f2e8a71-3c9d-4b6e-8f1a-2d7c9e0b4a63";
constexpr const char* kTransfer = "9a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kToken = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
constexpr const char* kRequest = "7e6d5c4b-3a29-4817-9605-f4e3d2c1b0a9";
// Has the shape of a digest (64 lowercase hexadecimal characters) but is not computed from any
// content; the rules tested here look at the form alone.
const std::string kSha(64, 'a');

// Serves a fixed string as a stream. Once the string is used up, read returns 0 rather than an
// error, and the frame tests rely on BufferedReader turning that into "EOF" or "unexpected EOF".
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Outcome<std::size_t> read(std::span<char> buffer) override {
    // The minimum keeps pos_ from passing the end of data_, so the unsigned subtraction cannot
    // wrap on a later call.
    std::size_t n = std::min(buffer.size(), data_.size() - pos_);
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Keeps each write call as its own element, so a test can see where one call ended and the next
// began, and can tell that nothing was written at all.
class StringWriter final : public Writer {
 public:
  Error write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    return {};
  }
  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
};

// An identity that passes every rule, built anew on each call. The size of 1000 is what the offset
// and payload cases of the request table are measured against.
Identity identity() { return {kProtocolRepo, "docs/a.bin", kProtocolGen, 1000, kSha}; }

using testing::message;

// Two messages cover dot segments. A path that lexical cleaning would alter, such as
// "docs/../a.bin", is not canonical; one that cleaning leaves alone, such as "../a", gets as far
// as the segment rule. The reserved name counts only as the first segment, so
// "docs/.vantle-whales/x" passes. The size limit counts bytes, not characters: 4096 pass and 4097
// do not.
TEST(LogicalPathTest, EachRuleWithItsMessage) {
  const std::string canonical = "logical_path must be a canonical repository-relative slash path";
  const std::string segment = "logical_path contains a non-canonical segment";
  const std::string size = "logical_path must be non-empty valid UTF-8 up to 4096 bytes";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"docs/a.bin", "ok"},
      {"docs/.vantle-whales/x", "ok"},
      {"docs/\xc3\xa9t\xc3\xa9.bin", "ok"},
      {std::string(4096, 'a'), "ok"},
      {std::string(4097, 'a'), size},
      {"", size},
      {"docs/\xff", size},
      {"/docs/a.bin", canonical},
      {"docs/", canonical},
      {"docs//a.bin", canonical},
      {"docs/./a.bin", canonical},
      {"docs/../a.bin", canonical},
      {"docs\\a.bin", canonical},
      {".", segment},
      {"..", segment},
      {"../a", segment},
      {"docs/a\tb", "logical_path contains a control character"},
      {"docs/a\x7f", "logical_path contains a control character"},
      {".vantle-whales/x", "logical_path targets the reserved Zarar namespace"},
      {".vantle-whales", "logical_path targets the reserved Zarar namespace"},
  };
  for (const Case& c : cases) {
    // The path is cut to 40 characters in the failure text because two cases are thousands of
    // bytes long.
    EXPECT_EQ(message(ValidateLogicalPath(c.path)), c.want) << c.path.substr(0, 40);
  }
}

// A UUID must be in lowercase hyphenated form: capitals, braces, a "urn:uuid:" prefix and missing
// hyphens are each refused. The size is tested on both sides of both ends: 0 and 107374182401
// fail, 1 and 107374182400 pass.
TEST(IdentityTest, EachRuleWithItsMessage) {
  struct Case {
    std::function<void(Identity&)> change;
    std::string want;
  } cases[] = {
      {[](Identity&) {}, "ok"},
      {[](Identity& i) { i.LogicalRepoID = "0B8C4D36-4A1F-4F0E-9D52-7A4C1E2B9F10"; },
       "logical_repo_id must be a canonical UUID"},
      {[](Identity& i) { i.LogicalRepoID = std::string("{") + kProtocolRepo + "}"; },
       "logical_repo_id must be a canonical UUID"},
      {[](Identity& i) { i.LogicalRepoID = std::string("urn:uuid:") + kProtocolRepo; },
       "logical_repo_id must be a canonical UUID"},
      {[](Identity& i) { i.LogicalPath = "/x"; },
       "logical_path must be a canonical repository-relative slash path"},
      {[](Identity& i) { i.GenerationID = "5f2e8a713c9d4b6e8f1a2d7c9e0b4a63"; },
       "generation_id must be a canonical UUID"},
      {[](Identity& i) { i.ExpectedSize = 0; }, "expected_size must be in range 1..107374182400"},
      {[](Identity& i) { i.ExpectedSize = 107374182401; },
       "expected_size must be in range 1..107374182400"},
      {[](Identity& i) { i.ExpectedSize = 1; }, "ok"},
      {[](Identity& i) { i.ExpectedSize = 107374182400; }, "ok"},
      {[](Identity& i) { i.SHA256 = std::string(64, 'A'); },
       "sha256 must be 64 lowercase hexadecimal characters"},
      {[](Identity& i) { i.SHA256 = std::string(63, 'a'); },
       "sha256 must be 64 lowercase hexadecimal characters"},
      {[](Identity& i) { i.SHA256 = std::string(64, 'g'); },
       "sha256 must be 64 lowercase hexadecimal characters"},
  };
  for (std::size_t i = 0; i < std::size(cases); i++) {
    // A fresh identity for each case keeps one case's change from leaking into the next.
    Identity id = identity();
    cases[i].change(id);
    EXPECT_EQ(message(id.Validate()), cases[i].want) << "case " << i;
  }
}

// Builds a request that passes validation for any of the seven known operations, so that a failing
// case owes its message to its own change. An unknown name gets the plain identity and no other
// fields, which leaves the operation itself as the fault to report.
Request request(std::string_view op) {
  Request r{.Schema = std::string(Schema),
            .RequestID = kRequest,
            .Operation = std::string(op),
            .Identity = identity()};
  // Discovery may name only the repository and the path, so the generation, size and digest are
  // blanked; a full identity would be refused.
  if (op == GetDiscover) r.Identity = {kProtocolRepo, "docs/a.bin", "", 0, ""};
  // GET operations need a positive revision, whereas a PUT window, commit or status carrying one
  // is refused.
  if (op.starts_with("GET")) r.Revision = 7;
  if (op == GetWindow || op == GetRelease) {
    r.TransferID = kTransfer;
    r.ConfirmationToken = kToken;
  }
  // With offset 0 the 100 bytes fit the generation of 1000. They still fit at offset 900, where
  // the window ends exactly at 1000; a payload of 101 there would end at 1001 and is refused.
  if (op == GetWindow || op == PutWindow) r.PayloadSize = 100;
  return r;
}

// Offset and payload have separate rules. Offset 1000 equals expected_size and passes the offset
// rule, but leaves no room for a payload, so the payload message appears; 1001 already fails the
// offset rule. The payload of 1073741825 is set against a generation of 2147483648, so that only
// the cap on one window can refuse it. The last case has both an unknown operation and an empty
// digest and expects the digest message: the identity is checked before the operation is looked
// up.
TEST(RequestTest, EachOperationsRuleWithItsMessage) {
  const std::string range = "payload_size must fit the generation and be in range 1..1073741824";
  struct Case {
    std::string_view op;
    std::function<void(Request&)> change;
    std::string want;
  } cases[] = {
      {GetDiscover, [](Request&) {}, "ok"},
      {GetQuote, [](Request&) {}, "ok"},
      {GetWindow, [](Request&) {}, "ok"},
      {GetRelease, [](Request&) {}, "ok"},
      {PutWindow, [](Request&) {}, "ok"},
      {PutCommit, [](Request&) {}, "ok"},
      {PutStatus, [](Request&) {}, "ok"},
      {PutStatus, [](Request& r) { r.Schema = "vantle.zarar/v2"; },
       "unsupported Zarar schema \"vantle.zarar/v2\""},
      {PutStatus, [](Request& r) { r.RequestID = "nope"; }, "request_id must be a canonical UUID"},
      {GetDiscover, [](Request& r) { r.Identity.GenerationID = kProtocolGen; },
       "GET discovery requires only logical repository and path"},
      {GetDiscover, [](Request& r) { r.Identity.LogicalPath = "/a"; },
       "GET discovery requires only logical repository and path"},
      {GetDiscover, [](Request& r) { r.Revision = 0; },
       "GET discovery requires only a positive snapshot revision"},
      {GetDiscover, [](Request& r) { r.Offset = 1; },
       "GET discovery requires only a positive snapshot revision"},
      {GetQuote, [](Request& r) { r.Identity.SHA256 = ""; },
       "sha256 must be 64 lowercase hexadecimal characters"},
      {GetQuote, [](Request& r) { r.TransferID = kTransfer; },
       "GET quote requires only a positive revision"},
      {GetWindow, [](Request& r) { r.ConfirmationToken = ""; },
       "GET window requires revision, transfer_id and confirmation_token"},
      {GetWindow, [](Request& r) { r.Revision = 0; },
       "GET window requires revision, transfer_id and confirmation_token"},
      {GetWindow, [](Request& r) { r.Offset = -1; }, "offset must be in range 0..expected_size"},
      {GetRelease, [](Request& r) { r.PayloadSize = 5; },
       "GET release requires revision, transfer_id and confirmation_token only"},
      {PutWindow, [](Request& r) { r.Revision = 3; }, "PUT window cannot carry GET fields"},
      {PutWindow, [](Request& r) { r.ConfirmationToken = kToken; },
       "PUT window cannot carry GET fields"},
      {PutWindow, [](Request& r) { r.Offset = 1001; }, "offset must be in range 0..expected_size"},
      {PutWindow, [&](Request& r) { r.Offset = 1000; }, range},
      {PutWindow, [&](Request& r) { r.Offset = 900, r.PayloadSize = 101; }, range},
      {PutWindow, [&](Request& r) { r.Offset = 900; }, "ok"},
      {PutWindow, [&](Request& r) { r.PayloadSize = 0; }, range},
      {PutWindow,
       [&](Request& r) { r.Identity.ExpectedSize = 1073741824, r.PayloadSize = 1073741824; }, "ok"},
      {PutWindow,
       [&](Request& r) { r.Identity.ExpectedSize = 2147483648, r.PayloadSize = 1073741825; },
       range},
      {PutCommit, [](Request& r) { r.Offset = 5; },
       "status and commit requests cannot carry offset or payload"},
      {PutStatus, [](Request& r) { r.Revision = 5; },
       "status and commit requests cannot carry offset or payload"},
      {"PUT_DELETE", [](Request&) {}, "unsupported Zarar operation \"PUT_DELETE\""},
      {"PUT_DELETE", [](Request& r) { r.Identity.SHA256 = ""; },
       "sha256 must be 64 lowercase hexadecimal characters"},
  };
  for (std::size_t i = 0; i < std::size(cases); i++) {
    Request r = request(cases[i].op);
    cases[i].change(r);
    EXPECT_EQ(message(r.Validate()), cases[i].want) << "case " << i << " " << cases[i].op;
  }
}

// The whole text is compared, so a change in key order, spacing or omission shows up.
TEST(RequestTest, EncodesKeysInOrderAndOmitsEmptyOptionalOnes) {
  // A status request leaves revision, transfer_id, confirmation_token, offset and payload_size at
  // their empty or zero values, and none of them appears in the output.
  EXPECT_EQ(encodeJson(request(PutStatus), JsonLayout::Compact),
            std::string(R"({"schema":"vantle.zarar/v1","request_id":")") + kRequest +
                R"(","operation":"PUT_STATUS","identity":{"logical_repo_id":")" + kProtocolRepo +
                R"(","logical_path":"docs/a.bin","generation_id":")" + kProtocolGen +
                R"(","expected_size":1000,"sha256":")" + kSha + R"("}})");
  // Inside an identity nothing is omitted: a discovery still writes the empty generation_id and
  // sha256 and the zero expected_size.
  EXPECT_EQ(
      encodeJson(request(GetDiscover).Identity, JsonLayout::Compact),
      std::string(R"({"logical_repo_id":")") + kProtocolRepo +
          R"(","logical_path":"docs/a.bin","generation_id":"","expected_size":0,"sha256":""})");
}

// Puts body into the object as raw text, just before the closing brace. A body must therefore
// bring its own leading comma, and it can add unknown or contradictory members that an encoder
// would not produce.
std::string response(std::string_view status, std::string_view body) {
  return std::string(R"({"schema":"vantle.zarar/v1","request_id":")") + kRequest +
         R"(","operation":"PUT_WINDOW","status":")" + std::string(status) + "\"" +
         std::string(body) + "}";
}

// The status decides which member must be present: "ok" and "continue" take only result, "error"
// only error, with code, key and message filled in. White space after the object is accepted,
// while a second value or stray text is refused. An unknown member is named by its path, as in
// "result.size". In the last two cases the schema is checked first, then the request identifier,
// before the missing result is noticed.
TEST(ParseResponseTest, EachRuleWithItsMessage) {
  const std::string result = R"(,"result":{"generation_id":"g","offset":5,"state":"transferring"})";
  const std::string error =
      R"(,"error":{"code":"conflict","key":"zarar.offset_conflict","message":"m"})";
  struct Case {
    std::string header;
    std::string want;
  } cases[] = {
      {response("ok", result), "ok"},
      {response("continue", result), "ok"},
      {response("error", error), "ok"},
      {response("ok", result) + " \n", "ok"},
      {response("continue", ""), "successful Zarar response must carry only result"},
      {response("ok", result + error), "successful Zarar response must carry only result"},
      {response("error", R"(,"error":{"code":"c","message":"m"})"),
       "failed Zarar response must carry only error"},
      {response("error", R"(,"error":{"code":"c","key":"k","message":""})"),
       "failed Zarar response must carry only error"},
      {response("error", error + result), "failed Zarar response must carry only error"},
      {response("done", result), "invalid Zarar response status"},
      {response("ok", result) + "{}", "trailing JSON value"},
      {response("ok", result) + "x", "trailing JSON value"},
      {response("ok", result + R"(,"extra":1)"), R"(unknown member "extra")"},
      {response("ok", R"(,"result":{"generation_id":"g","offset":5,"state":"s","size":1})"),
       R"(unknown member "result.size")"},
      {std::string(R"({"schema":"vantle.zarar/v0","request_id":"x","status":"ok"})"),
       "unsupported Zarar schema \"vantle.zarar/v0\""},
      {std::string(R"({"schema":"vantle.zarar/v1","request_id":"x","status":"ok"})"),
       "request_id must be a canonical UUID"},
  };
  for (const Case& c : cases) {
    Outcome<Response> r = ParseResponse(c.header);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.want) << c.header;
  }
  // The table only shows that a valid header is accepted; this shows that its values arrive in the
  // parsed result.
  Outcome<Response> ok = ParseResponse(response("ok", result));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Result->Offset, 5);
  EXPECT_EQ(ok->Result->State, "transferring");
}

TEST(FrameTest, WritesMagicAndLengthThenTheHeaderUpToTheLimit) {
  StringWriter out;
  ASSERT_OK(WriteFrame(out, RequestMagic, "{}"));
  // Two writes are expected: the magic and length lines together, then the header. The length
  // counts the header's bytes alone, hence 2 for "{}".
  EXPECT_EQ(out.writes, (std::vector<std::string>{"VANTLE-ZARAR/1\n2\n", "{}"}));

  // Exactly at the limit. Spaces will do because the framing counts bytes and does not parse the
  // header as JSON.
  std::string largest(65536, ' ');
  StringWriter big;
  ASSERT_OK(WriteFrame(big, ResponseMagic, largest));
  StringReader back(big.all());
  BufferedReader in(back);
  Outcome<std::string> header = ReadHeader(in, ResponseMagic);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->size(), 65536u);

  StringWriter refused;
  EXPECT_EQ(message(WriteFrame(refused, RequestMagic, largest + " ")),
            "Zarar frame header exceeds limit");
  // The length is checked before the first write, so a refused header leaves no partial frame on
  // the stream.
  EXPECT_TRUE(refused.writes.empty());
}

// Lines may end in LF or CRLF, and a length may carry a plus sign, but zero, a negative number,
// trailing text and an empty line are refused. A stream that ends inside one of the two lines
// gives "EOF"; once a length of 10 has been announced, a short or absent header gives "unexpected
// EOF".
TEST(FrameTest, ReadingRefusesBadLinesAndLengths) {
  struct Case {
    std::string stream;
    std::string want;  // the header, or the error
  } cases[] = {
      {"VANTLE-ZARAR/1\n2\n{}", "{}"},
      {"VANTLE-ZARAR/1\r\n2\r\n{}", "{}"},
      {"VANTLE-ZARAR/1\n+2\n{}", "{}"},
      {"VANTLE-ZARAR/2\n2\n{}", "unexpected Zarar frame magic \"VANTLE-ZARAR/2\""},
      {"VANTLE-ZARAR-RESULT/1\n2\n{}", "unexpected Zarar frame magic \"VANTLE-ZARAR-RESULT/1\""},
      {std::string(65, 'V') + "\n2\n{}", "Zarar frame line exceeds limit"},
      {"VANTLE-ZARAR/1\n0\n", "invalid Zarar frame header length"},
      {"VANTLE-ZARAR/1\n65537\n", "invalid Zarar frame header length"},
      {"VANTLE-ZARAR/1\n-1\n", "invalid Zarar frame header length"},
      {"VANTLE-ZARAR/1\n2x\n{}", "invalid Zarar frame header length"},
      {"VANTLE-ZARAR/1\n\n", "invalid Zarar frame header length"},
      {"VANTLE-ZARAR/1\n10\n{}", "unexpected EOF"},
      {"VANTLE-ZARAR/1\n10\n", "unexpected EOF"},
      {"VANTLE-ZARAR/1", "EOF"},
      {"", "EOF"},
  };
  for (const Case& c : cases) {
    StringReader src(c.stream);
    BufferedReader in(src);
    Outcome<std::string> header = ReadHeader(in, RequestMagic);
    EXPECT_EQ(header ? *header : header.error().message(), c.want) << c.stream.substr(0, 30);
  }
  // The line limit excludes the newline: 64 characters pass here, while the 65 in the table above
  // are refused.
  std::string line64(64, 'x');
  StringReader src(line64 + "\n");
  BufferedReader in(src);
  Outcome<std::string> line = readFrameLine(in);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, line64);
}

// A buffered reader may take in payload bytes while it reads the header, so the payload must come
// from the same BufferedReader; going back to the source beneath it could skip those bytes.
TEST(FrameTest, PayloadFollowingTheHeaderIsReadFromTheSameStream) {
  std::string payload(10000, 'p');
  StringReader src("VANTLE-ZARAR-RESULT/1\n2\n{}" + payload);
  BufferedReader in(src);
  ASSERT_TRUE(ReadHeader(in, ResponseMagic));
  std::string got(payload.size(), '\0');
  ASSERT_OK(in.readFull(std::span(got.data(), got.size())));
  EXPECT_EQ(got, payload);
  // One more byte must give EOF, which shows that the payload was consumed exactly to its end.
  char more;
  EXPECT_TRUE(is(in.readFull(std::span(&more, 1)), ErrEOF));
}

// "failed" and "paused" are not terminal, since an operation in either state can still be retried;
// neither is the empty state.
TEST(StateTest, TerminalStates) {
  for (std::string_view s : {"published", "local", "cancelled"}) EXPECT_TRUE(Terminal(s)) << s;
  for (std::string_view s : {"failed", "paused", "ready", "verifying", ""}) {
    EXPECT_FALSE(Terminal(s)) << s;
  }
}

}  // namespace
}  // namespace vantle::zarar
