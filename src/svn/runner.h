// The Subversion client that runs the svn program: one child process per operation, one at a
// time per client, each under a time limit, with a fixed locale and, for svn+ssh URLs, an ssh
// command pinned to the installation identity and the realm's known_hosts file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "foundation/logger.h"
#include "svn/client.h"

namespace vantle::svn {

// How to build a client. The member defaults are the default record that callers fill in.
struct Options {
  std::string SvnPath;  // empty: "svn"
  Duration Timeout{};   // zero or negative: 30 minutes per svn run
  std::string LogScope = "svn:vantle-client";
  std::string SSHIdentityFile;  // with SSHKnownHosts, enables svn+ssh URLs
  std::string SSHKnownHosts;
  int SSHPort = 0;
  std::string SSHHostName;
};

// The failure of an svn run that could not be started: "starting '<subcommand>' failed: <cause>".
Error startFailure(std::string_view subcommand, const Error& cause);
// The failure of a status run: "svn status failed: <error>" and the run's output below it.
Error statusFailure(const Output& out);

class execClient final : public Client, public RecoveryClient {
 public:
  explicit execClient(const Options& opts);

  Output Checkout(const Context& ctx, const std::string& url,
                  const std::string& localPath) override;
  Output Cleanup(const Context& ctx, const std::string& localPath) override;
  Output Update(const Context& ctx, const std::string& localPath) override;
  Outcome<std::vector<StatusEntry>> Status(const Context& ctx, const std::string& root,
                                          const std::vector<std::string>& paths) override;
  Output Add(const Context& ctx, const std::string& root,
             const std::vector<std::string>& paths) override;
  Output Delete(const Context& ctx, const std::string& root,
                const std::vector<std::string>& paths) override;
  Output Commit(const Context& ctx, const std::string& root, const std::vector<std::string>& paths,
                const std::string& message) override;
  Outcome<std::int64_t> Revision(const Context& ctx, const std::string& target) override;
  Output GetInfo(const Context& ctx, const std::string& target) override;
  Output Revert(const Context& ctx, const std::string& root, const std::vector<std::string>& paths);
  Outcome<std::string> URL(const Context& ctx, const std::string& target) override;
  Outcome<std::string> HeadKind(const Context& ctx, const std::string& url) override;
  Error HeadContent(const Context& ctx, const std::string& url,
                    const std::function<void(std::string_view)>& sink) override;
  Output PropList(const Context& ctx, const std::string& root, const std::string& target) override;
  Output RevertTree(const Context& ctx, const std::string& root,
                    const std::vector<std::string>& paths) override;
  Output UpdateOver(const Context& ctx, const std::string& root,
                    const std::vector<std::string>& paths) override;

  // Runs svn once with "--non-interactive --no-auth-cache" before `args`, in `workingDir` (empty:
  // the current directory). A non-empty `observe` also sees standard output as it arrives.
  // Failures name args[0], the svn subcommand; plain failures are mapped by cliFault.
  Output run(const Context& ctx, const std::string& workingDir, std::vector<std::string> args,
             const std::function<void(std::string_view)>& observe = {});

 private:
  std::string svnPath;
  Duration timeout;
  foundation::Logger lg;
  std::string sshCommand;  // empty when no pinned ssh command could be built
  std::mutex mu;
};

std::unique_ptr<execClient> New(const Options& opts);

}  // namespace vantle::svn
