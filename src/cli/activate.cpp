// The activation commands. activate-begin onboards this installation with a server; finishing
// and resuming an activation come with the activation tunnel.
#include <chrono>

#include "activation/passport.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/run_flags.h"

namespace vantle::cli {
namespace {

constexpr auto kBeginTimeout = std::chrono::seconds(20);

struct serverFlags {
  std::string serverID;
  std::string server;
  std::string knownHosts;
  std::string stateRoot;

  activation::ServerProfile profile() const { return {serverID, server, knownHosts}; }
};

void addServerFlags(FlagSet& fs, serverFlags& f) {
  fs.stringVar(&f.serverID, "server-id", "", "local server profile ID");
  fs.stringVar(&f.server, "server", "", "Vantle server address (SSH port defaults to 22)");
  fs.stringVar(&f.knownHosts, "known-hosts", "", "absolute pinned known_hosts path");
  fs.stringVar(&f.stateRoot, "state-root", "", "absolute activation state root");
}

}  // namespace

int cmdActivateBegin(std::span<const std::string> args) {
  FlagSet fs("activate-begin");
  serverFlags f;
  std::string email;
  addServerFlags(fs, f);
  fs.stringVar(&email, "email", "", "ticket delivery address");
  if (auto status = parseCommandFlags(fs, args)) return *status;

  Context ctx = Context::Background().withTimeout(kBeginTimeout);
  auto passport = activation::BeginOnboarding(ctx, f.stateRoot, f.profile(), email);
  if (!passport) {
    reportFailure("activate-begin", passport.error());
    return 1;
  }
  writeStdout(fmt::format("accepted server_id={} onboarding_request_id={}\n", passport->ServerID,
                          passport->OnboardingRequestID));
  return 0;
}

}  // namespace vantle::cli
