/*
 * Sends one encoded ticket to a remote command and turns what comes back into a Result or an
 * error. Client::New joins the configuration with the fixed channel description into an endpoint,
 * from which each Exchange opens its own session. Exchange then writes the ticket, reads the
 * output to its end and waits for the command, in that order. judgeControlAnswer weighs output
 * against ending and needs no session.
 */
#include "control/control_client.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "ssh/session.h"

namespace vantle::control {

const Error ErrIdentityRefused = Error::New("control identity refused by pinned server");

namespace {

constexpr std::size_t kTicketLimit = 64 << 10;
constexpr std::size_t kShareTicketLimit = 2 << 20;
constexpr std::size_t kResultLimit = 64 << 10;
constexpr std::size_t kShareListResultLimit = 16 << 20;

// Built on first use. It holds the address of ErrIdentityRefused, not a copy, so that the error
// can be tested by identity.
const ssh::Channel& controlChannel() {
  static const ssh::Channel channel{
      .user = "_vantle-client",
      .command = "vantle control-v1",
      .defaultTimeout = std::chrono::seconds(30),
      .pathsNotAbsolute = "control client identity and known_hosts must be absolute",
      .portInvalid = "control client SSH port is invalid",
      .addressInvalid = "control client server address is invalid",
      .readIdentity = "read control identity",
      .identityNotEd25519 = "control identity must be Ed25519",
      .loadPin = "load control host pin",
      .connect = "connect repository control",
      .handshake = "repository control SSH handshake",
      .start = "start repository control",
      .identityRefused = &ErrIdentityRefused,
  };
  return channel;
}

// Bytes of the encoded ticket, its line feed included.
std::size_t ticketLimit(std::string_view type) {
  // Types not named here get the smaller limit, so a new type with large tickets needs its own
  // case.
  if (type == "CREATE_PUBLIC_SHARE" || type == "UPDATE_PUBLIC_SHARE") return kShareTicketLimit;
  return kTicketLimit;
}

std::size_t resultLimit(std::string_view type) {
  return type == "LIST_PUBLIC_SHARES" ? kShareListResultLimit : kResultLimit;
}

// The command's end says nothing about the server's verdict: the connection went before the
// command could report, so whatever arrived may still be a whole result.
bool interruptedControlTransport(const Error& end) {
  return is(end, ssh::ErrExitMissing) || ssh::isTransportFailure(end);
}

// Standard output up to its end, refused as soon as it holds more than `limit` bytes.
vantle::Outcome<std::string> readResult(ssh::Session& session, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    // Asks for at most one byte beyond the limit, which is enough to prove an overflow. With a
    // limit of 65536 and 65530 bytes held, room is 7; reading all 7 gives 65537 and is refused.
    // Room stays at least 1, so a count of 0 means the end of the output.
    std::size_t room = std::min(sizeof buf, limit + 1 - out.size());
    vantle::Outcome<std::size_t> n = session.readStdout(std::span(buf, room));
    if (!n) return fail(wrap("read repository control result", n.error()));
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > limit) return fail(ErrResultTooLarge);
  }
}

}  // namespace

vantle::Outcome<Client> Client::New(const Config& config) {
  vantle::Outcome<ssh::Endpoint> endpoint = ssh::Endpoint::New(config, controlChannel());
  if (!endpoint) return fail(endpoint.error());
  return Client(std::move(*endpoint));
}

vantle::Outcome<Result> Client::Exchange(const Context& ctx, const Ticket& ticket) const {
  if (Error err = ticket.Validate()) return fail(err);
  std::string request = encodeJson(ticket, JsonLayout::Compact);
  // The extra 1 is the line feed added below: under the 65536 limit, 65535 encoded bytes pass and
  // 65536 do not.
  if (request.size() + 1 > ticketLimit(ticket.Type)) return fail(ErrTicketTooLarge);
  request.push_back('\n');

  vantle::Outcome<std::unique_ptr<ssh::Session>> opened = ssh::Session::Open(ctx, endpoint_);
  if (!opened) return fail(opened.error());
  ssh::Session& session = **opened;
  if (Error err = session.start()) return fail(err);
  // A server that refuses the ticket may stop reading it; how the command ended says more than
  // the failed write, which therefore only counts when the command reports success.
  Error sent = session.writeStdin(request);
  if (!sent) sent = session.closeStdin();

  // Read before waiting, since a command blocked on unread output could not exit.
  vantle::Outcome<std::string> out = readResult(session, resultLimit(ticket.Type));
  if (!out) return fail(out.error());

  Error end = session.wait();
  if (!end) end = sent;
  return judgeControlAnswer(ticket, *out, end, session.stderrCapture().text());
}

vantle::Outcome<Result> judgeControlAnswer(const Ticket& ticket, std::string_view out,
                                          const Error& end, std::string_view diagnostic) {
  bool interrupted = end && interruptedControlTransport(end);
  if (end && !interrupted) {
    // The remote refusal is recognised by its text on standard error, so both sides must keep the
    // same wording. The cause is the error that the local size check returns.
    if (diagnostic.find(ErrTicketTooLarge.message()) != std::string_view::npos) {
      return fail(Error::WithCause(ErrTicketTooLarge.message() + ": server refused the request",
                                   ErrTicketTooLarge));
    }
    return fail(Error::WithCause(
        fmt::format("repository control failed: {}: {}", end.message(), diagnostic), end));
  }
  auto [result, invalid] = ParseResult(trimSpace(out));
  // A cut-off result also fails to parse, so after a lost connection the interruption is reported
  // and not the parse error.
  if (invalid) {
    if (interrupted) return fail(wrap("repository control result interrupted", end));
    return fail(wrap("parse repository control result", invalid));
  }
  // All three fields must match; a result with the right OperationID but another RequestID is
  // refused.
  if (result.OperationID != ticket.OperationID || result.RequestID != ticket.RequestID ||
      result.Type != ticket.Type) {
    return fail(Error::New("repository control result does not match ticket"));
  }
  return result;
}

}  // namespace vantle::control
