// The activation commands. activate-begin onboards this installation with a server;
// activate-finish reads the one-time password of the activation ticket and runs the activation
// through the tunnel.
#include <chrono>
#include <cstdlib>
#include <variant>

#include "activation/activation.h"
#include "activation/passport.h"
#include "base/duration.h"
#include "base/secret.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/otp_line.h"
#include "cli/output.h"
#include "cli/run_flags.h"

namespace vantle::cli {
namespace {

constexpr auto kBeginTimeout = std::chrono::seconds(20);
constexpr auto kActivationTimeout = std::chrono::seconds(45);
constexpr std::int64_t kDefaultRemotePort = 42000;
// A password of at most the tunnel's limit, then CR LF or LF.
constexpr std::size_t kOTPLineLimit = activation::kOTPLimit + 1;
constexpr std::size_t kOTPReadLimit = activation::kOTPLimit + 2;

struct serverFlags {
  std::string serverID;
  std::string server;
  std::string knownHosts;
  std::string stateRoot;

  activation::ServerProfile profile() const { return {serverID, server, knownHosts}; }
};

// The limit of activate-finish and activate-resume. Tests shorten it through
// VANTLE_TEST_ACTIVATION_TIMEOUT (a duration such as "2s") to see it end a run without waiting
// 45 s; a build without tests never reads the setting.
Duration activationTimeout() {
#if defined(VANTLE_TEST_HOOKS) && VANTLE_TEST_HOOKS
  if (const char* setting = std::getenv("VANTLE_TEST_ACTIVATION_TIMEOUT")) {
    if (auto limit = parseDuration(setting); limit && *limit > Duration::zero()) return *limit;
  }
#endif
  return kActivationTimeout;
}

void addServerFlags(FlagSet& fs, serverFlags& f) {
  fs.stringVar(&f.serverID, "server-id", "", "local server profile ID");
  fs.stringVar(&f.server, "server", "", "Vantle server address (SSH port defaults to 22)");
  fs.stringVar(&f.knownHosts, "known-hosts", "", "absolute pinned known_hosts path");
  fs.stringVar(&f.stateRoot, "state-root", "", "absolute activation state root");
}

// What activate-finish and activate-resume both start from: their flags and the stored passport.
struct activationStart {
  activation::OnboardPassport passport;
  activation::ActivationOptions options;
  ResultSink out;
};

// The parsed start, or the exit code when the flags or the passport stop the command.
std::variant<int, activationStart> startActivation(const char* word,
                                                   std::span<const std::string> args) {
  FlagSet fs(word);
  serverFlags f;
  ResultSink out;
  std::int64_t remotePort = 0;
  addServerFlags(fs, f);
  out.addFlag(fs);
  fs.intVar(&remotePort, "remote-port", kDefaultRemotePort,
            "server-assigned reverse loopback port");
  if (auto status = parseCommandFlags(fs, args)) return *status;

  auto passport = activation::LoadOnboardPassport(f.stateRoot, f.profile());
  if (!passport) return out.fail(word, passport.error(), 1);
  return activationStart{std::move(*passport),
                         activation::ActivationOptions{f.stateRoot, f.profile(), remotePort}, out};
}

int printActive(const ResultSink& out, std::string_view command, const std::string& serverID) {
  return out.finish(command, fmt::format("active server_id={}\n", serverID),
                    {{"server_id", serverID}, {"state", "active"}});
}

}  // namespace

int cmdActivateFinish(std::span<const std::string> args) {
  auto start = startActivation("activate-finish", args);
  if (const int* status = std::get_if<int>(&start)) return *status;
  auto& [passport, options, out] = std::get<activationStart>(start);
  SecretBytes line(kOTPReadLimit);
  if (Error err = readOTPLine(line)) return out.fail("activate-finish", wrap("read OTP", err), 1);
  std::size_t size = line.size();
  const bool endedByLF = size > 0 && line.data()[size - 1] == '\n';
  if (endedByLF) size -= 1;
  if (endedByLF && size > 0 && line.data()[size - 1] == '\r') size -= 1;
  // A password goes out as a C string: a NUL would cut it short without a word.
  const bool hasNUL = line.view().substr(0, size).find('\0') != std::string_view::npos;
  if (size < 1 || size > activation::kOTPLimit || line.size() > kOTPLineLimit || hasNUL) {
    return out.fail("activate-finish", Error::New("invalid OTP input"), 1);
  }

  Context ctx = Context::Background().withTimeout(activationTimeout());
  Error err = activation::RunActivation(ctx, passport, options, line.span().first(size));
  if (err) {
    if (err.is(ErrDeadlineExceeded)) err = Error::New("activation timed out");
    return out.fail("activate-finish", err, 1);
  }
  return printActive(out, "activate-finish", passport.ServerID);
}

int cmdActivateResume(std::span<const std::string> args) {
  auto start = startActivation("activate-resume", args);
  if (const int* status = std::get_if<int>(&start)) return *status;
  auto& [passport, options, out] = std::get<activationStart>(start);
  Context ctx = Context::Background().withTimeout(activationTimeout());
  if (Error err = activation::ResumeActivation(ctx, passport, options)) {
    return out.fail("activate-resume", err, 1);
  }
  return printActive(out, "activate-resume", passport.ServerID);
}

int cmdActivateBegin(std::span<const std::string> args) {
  FlagSet fs("activate-begin");
  serverFlags f;
  std::string email;
  ResultSink out;
  addServerFlags(fs, f);
  fs.stringVar(&email, "email", "", "ticket delivery address");
  out.addFlag(fs);
  if (auto status = parseCommandFlags(fs, args)) return *status;

  Context ctx = Context::Background().withTimeout(kBeginTimeout);
  auto passport = activation::BeginOnboarding(ctx, f.stateRoot, f.profile(), email);
  if (!passport) return out.fail("activate-begin", passport.error(), 1);
  return out.finish("activate-begin",
                    fmt::format("accepted server_id={} onboarding_request_id={}\n",
                                passport->ServerID, passport->OnboardingRequestID),
                    {{"server_id", passport->ServerID},
                     {"state", "accepted"},
                     {"onboarding_request_id", passport->OnboardingRequestID}});
}

}  // namespace vantle::cli
