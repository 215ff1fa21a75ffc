// The Zarar wire protocol: the request and response records, the content identity of one
// generation of a file, what each of the seven operations must and may carry, and the framing
// of both directions on the byte stream of one exec session. Nothing here does input or output
// beyond reading and writing frames on the streams it is handed.
//
// Inside this namespace `Result` is the result record of a response; the value-or-error
// template is spelled `vantle::Outcome`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "zarar/stream.h"

namespace vantle::zarar {

inline constexpr std::string_view Schema = "vantle.zarar/v1";

// Wire operations.
inline constexpr std::string_view GetDiscover = "GET_DISCOVER";
inline constexpr std::string_view GetQuote = "GET_QUOTE";
inline constexpr std::string_view GetWindow = "GET_WINDOW";
inline constexpr std::string_view GetRelease = "GET_RELEASE";
inline constexpr std::string_view PutWindow = "PUT_WINDOW";
inline constexpr std::string_view PutCommit = "PUT_COMMIT";
inline constexpr std::string_view PutStatus = "PUT_STATUS";

using Direction = std::string;
inline constexpr std::string_view DirectionPut = "put";
inline constexpr std::string_view DirectionGet = "get";

// The state of a transfer as both sides name it; the names are the operation store's.
using State = std::string;
// True for "published", "local" and "cancelled".
bool Terminal(std::string_view state);

inline constexpr std::string_view StatusOK = "ok";
inline constexpr std::string_view StatusContinue = "continue";
inline constexpr std::string_view StatusError = "error";

inline constexpr std::string_view RequestMagic = "VANTLE-ZARAR/1";
inline constexpr std::string_view ResponseMagic = "VANTLE-ZARAR-RESULT/1";

// Limits.
inline constexpr std::int64_t MaxGenerationSize = 107374182400;  // 100 GiB
inline constexpr std::int64_t MaxWindowSize = 1073741824;        // 1 GiB
inline constexpr std::size_t MaxLogicalPath = 4096;
inline constexpr std::size_t MaxFrameHeader = 65536;
inline constexpr std::size_t MaxFrameLine = 64;

inline constexpr std::int64_t DefaultWindowSize = 67108864;  // 64 MiB
// The window size in force for a configured one: it holds within 1..MaxWindowSize, else the
// default.
inline constexpr std::int64_t windowSizeOf(std::int64_t configured) {
  return configured >= 1 && configured <= MaxWindowSize ? configured : DefaultWindowSize;
}

// The first element of a path in this namespace belongs to the server.
inline constexpr std::string_view ReservedNamespace = ".vantle-whales";

struct Identity {
  std::string LogicalRepoID;
  std::string LogicalPath;
  std::string GenerationID;
  std::int64_t ExpectedSize = 0;
  std::string SHA256;

  // The first failing rule's message.
  Error Validate() const;
  friend bool operator==(const Identity&, const Identity&) = default;
  static const JsonRecord<Identity>& jsonRecord();
};

struct Request {
  std::string Schema;
  std::string RequestID;
  std::string Operation;
  zarar::Identity Identity;
  std::int64_t Revision = 0;
  std::string TransferID;
  std::string ConfirmationToken;
  std::int64_t Offset = 0;
  std::int64_t PayloadSize = 0;

  // Schema, request identifier, identity, then the operation's own rule; the first failing
  // rule's message. A request that fails here is never sent.
  Error Validate() const;
  static const JsonRecord<Request>& jsonRecord();
};

struct Result {
  std::string GenerationID;
  std::string TransferID;
  std::int64_t Offset = 0;
  zarar::State State;
  std::int64_t Revision = 0;
  std::int64_t ExpectedSize = 0;
  std::string SHA256;
  std::optional<zarar::Identity> Identity;
  std::int64_t PayloadSize = 0;
  std::string ExpiresAt;

  static const JsonRecord<Result>& jsonRecord();
};

struct ErrorBody {
  std::string Code;
  std::string Key;  // a fault key of the server's catalogue, such as "zarar.offset_conflict"
  std::string Message;
  std::map<std::string, std::string> Details;

  static const JsonRecord<ErrorBody>& jsonRecord();
};

struct Response {
  std::string Schema;
  std::string RequestID;
  std::string Operation;
  std::string Status;
  std::optional<zarar::Result> Result;
  std::optional<ErrorBody> Error;

  static const JsonRecord<Response>& jsonRecord();
};

// The 36-character lower-case hyphenated form, exactly as it formats back.
bool isCanonicalUUID(std::string_view text);

Error ValidateLogicalPath(std::string_view path);

// Decodes and checks the JSON header of a response frame. The request identifier and operation
// are not compared with any request here.
Outcome<Response> ParseResponse(std::string_view header);

// Magic line, length line (one write), then the header (a second write). A header over 65536
// bytes fails with "Zarar frame header exceeds limit" and nothing is written.
Error WriteFrame(Writer& out, std::string_view magic, std::string_view header);

// One frame header: the magic line must equal `magic`, the length line must lie in 1..65536,
// then exactly that many bytes. The stream is left just after the header, where a payload
// that follows the frame starts.
Outcome<std::string> ReadHeader(BufferedReader& in, std::string_view magic);

// One line of at most 64 bytes before its line feed, a carriage return before the line feed
// dropped; read errors (the end of the stream among them) are returned unchanged.
Outcome<std::string> readFrameLine(BufferedReader& in);

}  // namespace vantle::zarar
