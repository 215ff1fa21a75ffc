/*
 * Defines the JSON shape of the Zarar messages, checks them, and frames their headers on a byte
 * stream. A request is checked as a whole by Request::Validate, which checks the identity and then
 * the fields its operation may carry. On the way back ReadHeader takes the header off the stream
 * and ParseResponse decodes and checks it. Checks stop at the first failure and refuse bad input
 * rather than repair it.
 */
#include "zarar/protocol.h"


#include "base/integer.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "foundation/portable_path.h"

namespace vantle::zarar {

// "failed" and "paused" are not terminal, and neither is a name unknown here.
bool Terminal(std::string_view state) {
  return state == "published" || state == "local" || state == "cancelled";
}

const JsonRecord<Identity>& Identity::jsonRecord() {
  static const JsonRecord<Identity> record{
      member("logical_repo_id", &Identity::LogicalRepoID),
      member("logical_path", &Identity::LogicalPath),
      member("generation_id", &Identity::GenerationID),
      member("expected_size", &Identity::ExpectedSize),
      member("sha256", &Identity::SHA256),
  };
  return record;
}

// Identity is a plain member, so a discovery request has one as well, with its generation, size
// and checksum left empty.
const JsonRecord<Request>& Request::jsonRecord() {
  static const JsonRecord<Request> record{
      member("schema", &Request::Schema),
      member("request_id", &Request::RequestID),
      member("operation", &Request::Operation),
      member("identity", &Request::Identity),
      member("revision", &Request::Revision, JsonPresence::OmitEmpty),
      member("transfer_id", &Request::TransferID, JsonPresence::OmitEmpty),
      member("confirmation_token", &Request::ConfirmationToken, JsonPresence::OmitEmpty),
      member("offset", &Request::Offset, JsonPresence::OmitEmpty),
      member("payload_size", &Request::PayloadSize, JsonPresence::OmitEmpty),
  };
  return record;
}

const JsonRecord<Result>& Result::jsonRecord() {
  static const JsonRecord<Result> record{
      member("generation_id", &Result::GenerationID),
      member("transfer_id", &Result::TransferID, JsonPresence::OmitEmpty),
      member("offset", &Result::Offset),
      member("state", &Result::State),
      member("revision", &Result::Revision, JsonPresence::OmitEmpty),
      member("expected_size", &Result::ExpectedSize, JsonPresence::OmitEmpty),
      member("sha256", &Result::SHA256, JsonPresence::OmitEmpty),
      member("identity", &Result::Identity, JsonPresence::OmitEmpty),
      member("payload_size", &Result::PayloadSize, JsonPresence::OmitEmpty),
      member("expires_at", &Result::ExpiresAt, JsonPresence::OmitEmpty),
  };
  return record;
}

const JsonRecord<ErrorBody>& ErrorBody::jsonRecord() {
  static const JsonRecord<ErrorBody> record{
      member("code", &ErrorBody::Code),
      member("key", &ErrorBody::Key),
      member("message", &ErrorBody::Message),
      member("details", &ErrorBody::Details, JsonPresence::OmitEmpty),
  };
  return record;
}

const JsonRecord<Response>& Response::jsonRecord() {
  static const JsonRecord<Response> record{
      member("schema", &Response::Schema),
      member("request_id", &Response::RequestID),
      member("operation", &Response::Operation),
      member("status", &Response::Status),
      member("result", &Response::Result, JsonPresence::OmitEmpty),
      member("error", &Response::Error, JsonPresence::OmitEmpty),
  };
  return record;
}

bool isCanonicalUUID(std::string_view text) { return isCanonicalUuid(text); }

// The limit counts bytes, not characters. The empty test must come first, because front() and
// back() need at least one byte.
Error ValidateLogicalPath(std::string_view path) {
  if (path.empty() || path.size() > MaxLogicalPath || !validUTF8(path)) {
    return Error::New("logical_path must be non-empty valid UTF-8 up to 4096 bytes");
  }
  // A path that cleaning would change is refused, not replaced by its cleaned form, so one file
  // cannot be addressed by several spellings.
  if (path.front() == '/' || path.back() == '/' || path.find('\\') != std::string_view::npos ||
      foundation::cleanPath(path) != path) {
    return Error::New("logical_path must be a canonical repository-relative slash path");
  }
  // The bytes are read as unsigned because, where char is signed, the bytes of a multi-byte UTF-8
  // character would be negative and count as below 32.
  for (unsigned char c : path) {
    if (c < 32 || c == 127) return Error::New("logical_path contains a control character");
  }
  // Without a slash, find returns npos and the whole path is the first element. The comparison is
  // of the full element, so the reserved name followed by more letters passes, and so does the
  // reserved name deeper in the path.
  std::string_view first = path.substr(0, path.find('/'));
  if (first == ReservedNamespace) {
    return Error::New("logical_path targets the reserved Zarar namespace");
  }
  std::size_t from = 0;
  // For "a/b" the first pass takes "a" and moves from to 2; the second finds no slash, takes "b"
  // and ends. This refuses "." and a leading ".." even where cleaning leaves them as they are.
  for (;;) {
    std::size_t slash = path.find('/', from);
    std::string_view elem =
        path.substr(from, slash == std::string_view::npos ? slash : slash - from);
    if (elem.empty() || elem == "." || elem == "..") {
      return Error::New("logical_path contains a non-canonical segment");
    }
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return {};
}

Error Identity::Validate() const {
  auto notCanonical = [](std::string_view label) {
    return Error::Format("{} must be a canonical UUID", label);
  };
  if (!isCanonicalUUID(LogicalRepoID)) return notCanonical("logical_repo_id");
  if (Error err = ValidateLogicalPath(LogicalPath)) return err;
  if (!isCanonicalUUID(GenerationID)) return notCanonical("generation_id");
  // The lower bound of 1 means that an empty file has no valid identity.
  if (ExpectedSize < 1 || ExpectedSize > MaxGenerationSize) {
    return Error::Format("expected_size must be in range 1..{}", MaxGenerationSize);
  }
  // Upper-case digits are refused so that one checksum has one spelling; the defaulted operator==
  // compares it as text.
  if (SHA256.size() != 64 || SHA256.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return Error::New("sha256 must be 64 lowercase hexadecimal characters");
  }
  return {};
}

namespace {

// A window never starts at the end of the content, although an offset equal to the size
// passes the first test.
Error validateWindowRange(const Request& r) {
  if (r.Offset < 0 || r.Offset > r.Identity.ExpectedSize) {
    return Error::New("offset must be in range 0..expected_size");
  }
  // The first test keeps the offset within the size, so the difference is never negative. With a
  // size of 100 and an offset of 60 there is room for 40 bytes, and 41 fails. At offset 100 the
  // room is 0, which the minimum of 1 cannot fit.
  if (r.PayloadSize < 1 || r.PayloadSize > MaxWindowSize ||
      r.PayloadSize > r.Identity.ExpectedSize - r.Offset) {
    return Error::Format("payload_size must fit the generation and be in range 1..{}",
                         MaxWindowSize);
  }
  return {};
}

// Discovery has its own check because Identity::Validate would refuse an empty generation ID, size
// and checksum, which are required to be empty here.
Error validateDiscoveryIdentity(const Identity& id) {
  if (!isCanonicalUUID(id.LogicalRepoID) || ValidateLogicalPath(id.LogicalPath).failed() ||
      !id.GenerationID.empty() || id.ExpectedSize != 0 || !id.SHA256.empty()) {
    return Error::New("GET discovery requires only logical repository and path");
  }
  return {};
}

Error validateOperationFields(const Request& r) {
  // noTransfer and confirmed are not opposites: a request with just one of the two identifiers
  // meets neither, so every operation refuses it. A negative revision is refused likewise, since
  // each branch wants it either positive or zero.
  bool noTransfer = r.TransferID.empty() && r.ConfirmationToken.empty();
  bool noWindow = r.Offset == 0 && r.PayloadSize == 0;
  bool confirmed =
      r.Revision > 0 && isCanonicalUUID(r.TransferID) && isCanonicalUUID(r.ConfirmationToken);
  const std::string& op = r.Operation;
  if (op == GetDiscover) {
    if (r.Revision > 0 && noTransfer && noWindow) return {};
    return Error::New("GET discovery requires only a positive snapshot revision");
  }
  if (op == GetQuote) {
    if (r.Revision > 0 && noTransfer && noWindow) return {};
    return Error::New("GET quote requires only a positive revision");
  }
  if (op == GetWindow) {
    if (!confirmed) {
      return Error::New("GET window requires revision, transfer_id and confirmation_token");
    }
    return validateWindowRange(r);
  }
  if (op == GetRelease) {
    if (confirmed && noWindow) return {};
    return Error::New("GET release requires revision, transfer_id and confirmation_token only");
  }
  if (op == PutWindow) {
    if (r.Revision != 0 || !noTransfer) return Error::New("PUT window cannot carry GET fields");
    return validateWindowRange(r);
  }
  if (op == PutCommit || op == PutStatus) {
    if (r.Revision == 0 && noTransfer && noWindow) return {};
    return Error::New("status and commit requests cannot carry offset or payload");
  }
  // An unknown operation gets here only with a complete, valid identity; otherwise
  // Request::Validate reports the identity first.
  return Error::Format("unsupported Zarar operation {}", quote(op));
}

}  // namespace

Error Request::Validate() const {
  // The qualifier is needed because the member Schema hides the namespace constant of the same
  // name.
  if (Schema != zarar::Schema) return Error::Format("unsupported Zarar schema {}", quote(Schema));
  if (!isCanonicalUUID(RequestID)) return Error::New("request_id must be a canonical UUID");
  Error identityErr =
      Operation == GetDiscover ? validateDiscoveryIdentity(Identity) : Identity.Validate();
  if (identityErr) return identityErr;
  return validateOperationFields(*this);
}

// The caller must still match the request ID and the operation against its own request. Decoding
// comes before the check for trailing text, so a malformed record is reported first.
Outcome<Response> ParseResponse(std::string_view header) {
  Outcome<JsonPrefix> prefix = parseJsonPrefix(header);
  if (!prefix) return fail(prefix.error());
  Outcome<Response> decoded = fromJson<Response>(prefix->value);
  if (!decoded) return fail(decoded.error());
  // Only JSON white space may follow the value; a second value or stray text makes the header
  // invalid.
  if (prefix->rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return fail(Error::New("trailing JSON value"));
  }
  const Response& r = *decoded;
  if (r.Schema != Schema)
    return fail(Error::Format("unsupported Zarar schema {}", quote(r.Schema)));
  if (!isCanonicalUUID(r.RequestID)) return fail(Error::New("request_id must be a canonical UUID"));
  // After this check a caller can read Result on "ok" or "continue", and Error on "error", without
  // testing whether it is there.
  if (r.Status == StatusOK || r.Status == StatusContinue) {
    if (!r.Result || r.Error) {
      return fail(Error::New("successful Zarar response must carry only result"));
    }
  } else if (r.Status == StatusError) {
    // The test for a missing error must stay first, since the ones after it dereference the
    // optional. Details may be empty.
    if (!r.Error || r.Error->Code.empty() || r.Error->Key.empty() || r.Error->Message.empty() ||
        r.Result) {
      return fail(Error::New("failed Zarar response must carry only error"));
    }
  } else {
    return fail(Error::New("invalid Zarar response status"));
  }
  return decoded;
}

// A 120-byte header under RequestMagic goes out as "VANTLE-ZARAR/1", "120", each with a line feed,
// then the 120 bytes with nothing after them. The header should not be empty, because ReadHeader
// wants a length of at least 1.
Error WriteFrame(Writer& out, std::string_view magic, std::string_view header) {
  if (header.size() > MaxFrameHeader) return Error::New("Zarar frame header exceeds limit");
  if (Error err = out.write(fmt::format("{}\n{}\n", magic, header.size()))) return err;
  return out.write(header);
}

Outcome<std::string> readFrameLine(BufferedReader& in) {
  std::string line;
  for (;;) {
    Outcome<char> c = in.readByte();
    if (!c) return fail(c.error());
    if (*c == '\n') break;
    // Tested before the byte is added, so a line of 64 bytes passes if a line feed comes next, and
    // a 65th byte fails. A carriage return counts towards the 64. The limit stops a peer that
    // sends no line feed from growing the string without end.
    if (line.size() == MaxFrameLine) return fail(Error::New("Zarar frame line exceeds limit"));
    line.push_back(*c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Outcome<std::string> ReadHeader(BufferedReader& in, std::string_view magic) {
  Outcome<std::string> first = readFrameLine(in);
  if (!first) return fail(first.error());
  // The magic is compared before the length is read, so a stream that speaks something else fails
  // at its first line.
  if (*first != magic) return fail(Error::Format("unexpected Zarar frame magic {}", quote(*first)));
  Outcome<std::string> lengthLine = readFrameLine(in);
  if (!lengthLine) return fail(lengthLine.error());
  // The range is enforced before the buffer is allocated, so the peer's number cannot ask for more
  // than MaxFrameHeader bytes.
  ParsedInteger length =
      parseInteger(*lengthLine, {.min = 1, .max = static_cast<std::int64_t>(MaxFrameHeader)});
  if (!length) return fail(Error::New("invalid Zarar frame header length"));
  std::string header(static_cast<std::size_t>(length.value), '\0');
  if (Error err = in.readFull(std::span(header.data(), header.size()))) {
    // The length line has promised at least one byte, so an end of stream here is a cut frame.
    // Passing on ErrEOF would make it look like an ordinary end between frames.
    return fail(is(err, ErrEOF) ? ErrUnexpectedEOF : err);
  }
  return header;
}

}  // namespace vantle::zarar
