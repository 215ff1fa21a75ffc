#include "zarar/transport.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "foundation/logger.h"
#include "ssh/session.h"

namespace vantle::zarar {
namespace {

// Bytes moved per read or write of a window. Large pieces keep libssh's receive window, which
// follows the size of the read, open on long links; the memory of one exchange stays bounded.
constexpr std::size_t kWindowChunk = 1 << 20;
constexpr std::size_t kStdoutBuffer = 4096;

const ssh::Channel& zararChannel() {
  static const ssh::Channel channel{
      .user = "_vantle-client",
      .command = "vantle zarar-v1",
      .defaultTimeout = std::chrono::minutes(30),
      .pathsNotAbsolute = "Zarar client identity and known_hosts must be absolute",
      .portInvalid = "Zarar client SSH port is invalid",
      .addressInvalid = "Zarar client server address is invalid",
      .readIdentity = "read Zarar identity",
      .identityNotEd25519 = "Zarar identity must be Ed25519",
      .loadPin = "load Zarar host pin",
      .connect = "connect Zarar endpoint",
      .handshake = "Zarar SSH handshake",
      .start = "start Zarar session",
  };
  return channel;
}

class StdinWriter final : public Writer {
 public:
  explicit StdinWriter(ssh::Session& s) : session_(s) {}
  Error write(std::string_view bytes) override { return session_.writeStdin(bytes); }

 private:
  ssh::Session& session_;
};

class StdoutReader final : public Reader {
 public:
  explicit StdoutReader(ssh::Session& s) : session_(s) {}
  Outcome<std::size_t> read(std::span<char> buffer) override { return session_.readStdout(buffer); }

 private:
  ssh::Session& session_;
};

// When each step of an exchange ended, for the debug line that tells the server's share of a
// window's time (its handler's start before the first answer, its flush before the last) from
// the link's and the client's:
//   PUT_WINDOW offset=0 size=67108864: 985 ms: session 130, continue 150, payload 520, ...
class Steps {
 public:
  Steps() : began_(SteadyClock::now()) {}
  void mark(std::string_view name) { marks_.emplace_back(name, SteadyClock::now()); }
  std::string text() const {
    SteadyClock::time_point last = began_;
    std::string steps;
    for (const auto& [name, at] : marks_) {
      steps += fmt::format("{}{} {}", steps.empty() ? "" : ", ", name, ms(at - last));
      last = at;
    }
    return fmt::format("{} ms: {}", ms(last - began_), steps);
  }

 private:
  static std::int64_t ms(SteadyClock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  SteadyClock::time_point began_;
  std::vector<std::pair<std::string_view, SteadyClock::time_point>> marks_;
};

// The one exchange on an open session; every way out after the request frame leaves the
// write side closed and the command ended.
class Exchange {
 public:
  Exchange(ssh::Session& session, const Request& request, Steps& steps)
      : session_(session),
        request_(request),
        steps_(steps),
        stdin_(session),
        stdoutSource_(session),
        stdout_(stdoutSource_, kStdoutBuffer) {}

  Outcome<Response> run(std::string_view encoded, Reader* payload,
                        const std::vector<Writer*>& receivers);

 private:
  // Closes the write side and waits for the command, whose end is not looked at.
  std::unexpected<Error> abandon(Error err) {
    (void)session_.closeStdin();
    (void)session_.wait();
    return fail(std::move(err));
  }
  Outcome<Response> readResponse();
  Error sendWindow(Reader& payload);
  Error receiveWindow(const Response& response, const std::vector<Writer*>& receivers);
  // Whatever the command still writes is of no use once the answer failed; reading it lets a
  // command blocked on a full channel reach its end.
  void drainStdout();

  ssh::Session& session_;
  const Request& request_;
  Steps& steps_;
  StdinWriter stdin_;
  StdoutReader stdoutSource_;
  BufferedReader stdout_;
};

Outcome<Response> Exchange::readResponse() {
  Outcome<std::string> header = ReadHeader(stdout_, ResponseMagic);
  if (!header) return fail(wrap("read Zarar response", header.error()));
  Outcome<Response> response = ParseResponse(*header);
  if (!response) return fail(wrap("parse Zarar response", response.error()));
  if (response->RequestID != request_.RequestID || response->Operation != request_.Operation) {
    return fail(Error::New("Zarar response does not match request"));
  }
  if (response->Status == StatusError) {
    return fail(Error::WithPayload(response->Error->Message, RemoteError{*response->Error}));
  }
  return response;
}

Error Exchange::sendWindow(Reader& payload) {
  return copyWindow(payload, stdin_, request_.PayloadSize, kWindowChunk, "send");
}

Error Exchange::receiveWindow(const Response& response, const std::vector<Writer*>& receivers) {
  if (receivers.size() != 1 || receivers.front() == nullptr) {
    return Error::New("Zarar GET window requires one destination");
  }
  if (response.Result->Offset != request_.Offset ||
      response.Result->PayloadSize != request_.PayloadSize) {
    return Error::New("Zarar GET window does not match requested offset and size");
  }
  return copyWindow(stdout_, *receivers.front(), request_.PayloadSize, kWindowChunk, "receive");
}

void Exchange::drainStdout() {
  std::unique_ptr<char[]> buf(new char[kWindowChunk]);
  for (;;) {
    Outcome<std::size_t> n = stdout_.read(std::span(buf.get(), kWindowChunk));
    if (!n || *n == 0) return;
  }
}

Outcome<Response> Exchange::run(std::string_view encoded, Reader* payload,
                                const std::vector<Writer*>& receivers) {
  if (Error err = WriteFrame(stdin_, RequestMagic, encoded)) {
    return abandon(wrap("write Zarar request", err));
  }
  if (request_.Operation == PutWindow) {
    if (!receivers.empty()) return abandon(Error::New("Zarar PUT window cannot receive payload"));
    if (payload == nullptr) return abandon(Error::New("Zarar PUT window requires payload"));
    Outcome<Response> cont = readResponse();
    steps_.mark("continue");
    if (!cont) return abandon(cont.error());
    if (cont->Status != StatusContinue || cont->Result->Offset != request_.Offset) {
      return abandon(Error::New("Zarar server did not confirm the requested durable offset"));
    }
    if (Error err = sendWindow(*payload)) return abandon(err);
    steps_.mark("payload");
  } else if (payload != nullptr) {
    return abandon(Error::New("Zarar control operation cannot carry payload"));
  }
  if (Error err = session_.closeStdin()) {
    (void)session_.wait();  // the close's failure is the one to report
    return fail(err);
  }

  Outcome<Response> response = readResponse();
  steps_.mark("answer");
  if (response) {
    Error received;
    if (request_.Operation == GetWindow) {
      received = receiveWindow(*response, receivers);
      steps_.mark("payload");
    } else if (!receivers.empty()) {
      received = Error::New("Zarar control operation cannot receive payload");
    }
    if (received) response = fail(received);
  }
  if (!response) drainStdout();

  Error end = session_.wait();
  steps_.mark("end");
  if (end) {
    return fail(Error::WithCause(
        fmt::format("Zarar session failed: {}: {}", end.message(), session_.stderrCapture().text()),
        end));
  }
  return response;
}

}  // namespace

const RemoteError* asRemoteError(const Error& err) { return err.as<RemoteError>(); }

Outcome<Transport> NewTransport(const Config& config) {
  Outcome<ssh::Endpoint> endpoint = ssh::Endpoint::New(config, zararChannel());
  if (!endpoint) return fail(endpoint.error());
  return Transport(std::move(*endpoint));
}

Outcome<Response> Transport::Do(const Context& ctx, const Request& request, Reader* payload,
                                const std::vector<Writer*>& receivers) const {
  if (Error err = request.Validate()) return fail(err);
  std::string encoded = encodeJson(request, JsonLayout::Compact);

  Steps steps;
  Outcome<std::unique_ptr<ssh::Session>> opened = ssh::Session::Open(ctx, endpoint_);
  if (!opened) return fail(opened.error());
  ssh::Session& session = **opened;
  if (Error err = session.start()) return fail(err);
  steps.mark("session");
  Outcome<Response> response = Exchange(session, request, steps).run(encoded, payload, receivers);

  foundation::Logger::With("zarar").Debugf("{} offset={} size={}{}: {}", request.Operation,
                                           request.Offset, request.PayloadSize,
                                           response ? "" : " failed", steps.text());
  return response;
}

}  // namespace vantle::zarar
