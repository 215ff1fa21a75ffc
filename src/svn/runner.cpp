/*
 * Runs the svn program for execClient and turns the result into text and an error. The constructor
 * settles program, time limit and ssh command once; run then checks the arguments, builds the
 * environment, starts the process and sorts failures into not started, ended by the context, and
 * failed by svn.
 */
#include "svn/runner.h"

#include <chrono>

#include "base/process.h"
#include "base/process_output.h"
#include "base/text.h"
#include "svn/failure.h"
#include "svn/path_args.h"
#include "svn/ssh_command.h"

namespace vantle::svn {
namespace {

constexpr Duration kDefaultTimeout = std::chrono::minutes(30);
constexpr std::string_view kSSHScheme = "svn+ssh://";

}  // namespace

execClient::execClient(const Options& opts)
    : svnPath(opts.SvnPath.empty() ? "svn" : opts.SvnPath),
      timeout(opts.Timeout > Duration::zero() ? opts.Timeout : kDefaultTimeout),
      lg(foundation::Logger::With(opts.LogScope)) {
  // One of the two files is enough to try, but buildSSHCommand returns an empty string unless both
  // are usable. The client still works then, and run refuses svn+ssh URLs.
  if (!opts.SSHIdentityFile.empty() || !opts.SSHKnownHosts.empty()) {
    sshCommand =
        buildSSHCommand(opts.SSHIdentityFile, opts.SSHKnownHosts, opts.SSHPort, opts.SSHHostName);
  }
}

Error startFailure(std::string_view subcommand, const Error& cause) {
  return Error::WithCause(fmt::format("starting '{}' failed: {}", subcommand, cause.message()),
                          cause);
}

std::unique_ptr<execClient> New(const Options& opts) { return std::make_unique<execClient>(opts); }

Output execClient::run(const Context& ctx, const std::string& workingDir,
                       std::vector<std::string> args,
                       const std::function<void(std::string_view)>& observe) {
  // Held until the process has ended. `observe` is called during that time, so it must not start
  // another run on the same client.
  std::lock_guard lock(mu);

  bool svnXMLOutput = false;
  for (auto& arg : args) {
    if (arg == "--xml") svnXMLOutput = true;
    if (!arg.starts_with(kSSHScheme)) continue;
    if (sshCommand.empty()) {
      return {"", Error::New("svn+ssh transport requires an installation identity and pinned "
                             "known_hosts")};
    }
    // svn reads the last "@" as a peg revision; the one of the URL's user part must not be it.
    bool hasAt = arg.find('@', kSSHScheme.size()) != std::string::npos;
    if (hasAt && !arg.ends_with("@")) arg += '@';
  }

  ProcessSpec spec;
  spec.program = svnPath;
  spec.args = {"--non-interactive", "--no-auth-cache"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = svnProcessEnvironment(currentEnvironment(), sshCommand);
  spec.dir = workingDir;
  std::string captured;
  if (observe) {
    spec.stdoutSink = [&](std::string_view chunk) {
      captured.append(chunk);
      observe(chunk);
      return Error();
    };
  }

  // The limit starts after the lock is taken, so waiting for another run does not use it up.
  Context runCtx = ctx.withTimeout(timeout);
  lg.Tracef("exec: {} {} (dir={})", svnPath, fmt::join(spec.args, " "),
            workingDir.empty() ? "." : workingDir);
  ProcessResult res = runProcess(runCtx, spec);
  // The sink took the output, so the collected copy is put where the returns below read it.
  if (observe) res.out = std::move(captured);

  std::string name = args.empty() ? "svn" : args.front();
  if (!res.started) {
    return {processoutput::Text(res.out), startFailure(name, res.error)};
  }
  if (res.error) {
    std::string cleaned = processoutput::Text(res.err);
    std::string_view stderrText = trimSpace(cleaned);
    std::string diagnostic = stderrText.empty() ? "" : fmt::format("\n{}", stderrText);
    // Asked before cliFault, so that a cancelled or timed-out run is reported as such and not by
    // whatever svn printed while it was being stopped.
    if (Error ended = runCtx.err()) {
      return {processoutput::Text(res.out),
              Error::WithCause(fmt::format("komenda '{}' anulowana/przekroczono czas: {}{}", name,
                                           ended.message(), diagnostic),
                               ended)};
    }
    Error failed = Error::WithCause(
        fmt::format("command '{}' failed: {}{}", name, res.error.message(), diagnostic), res.error);
    // The message of `failed` already contains the diagnostic, which is how IsIdentityRefused gets
    // to see ssh's text.
    return {processoutput::Text(res.out), cliFault(failed, diagnostic)};
  }
  // XML is returned byte for byte and does not pass through processoutput::Text, so its encoding
  // has to be checked here.
  if (svnXMLOutput) {
    if (!validUTF8(res.out)) {
      return {"", Error::Wrap(fmt::format("command '{}' returned non-UTF-8 XML", name),
                              Error::New("process output is not valid UTF-8"))};
    }
    return {std::move(res.out), {}};
  }
  return {processoutput::Text(res.out), {}};
}

}  // namespace vantle::svn
