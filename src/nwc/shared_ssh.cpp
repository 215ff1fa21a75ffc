/*
 * Keeps one ssh master running on a thread and points the svn children at its control socket
 * through their SVN_SSH entry. start() takes the target from the URL and the command from the
 * environment, launches the master and polls for its socket; clientEnvironment() then extends the
 * command, and the destructor cancels, joins and cleans up. The thread and the owner share the
 * heap-allocated State, where `ended` tells the poll that the child is gone. A null result means
 * there is no master to share.
 */
#include "nwc/shared_ssh.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/process.h"

namespace vantle::nwc {
namespace {

// A socket path holds at most 107 bytes; ssh first binds a name 17 bytes longer and then
// renames it into place.
constexpr std::size_t kMaxControlPath = 107 - 17;
// How long a run waits for the master before it lets its children connect on their own.
constexpr auto kMasterWait = std::chrono::seconds(10);
constexpr auto kMasterPoll = std::chrono::milliseconds(10);

// Runs of blanks and tabs yield no empty words: "ssh  -p 22" gives "ssh", "-p" and "22". Quotes
// have no special meaning, so an argument cannot contain a blank.
std::vector<std::string> splitBlanks(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

// The pointer leads into `env` and is valid only while that vector is unchanged; the first match
// wins.
const std::string* sshCommandOf(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (entry.starts_with("SVN_SSH=")) return &entry;
  }
  return nullptr;
}

// Uses lstat, so a symbolic link does not count as the socket.
bool socketExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::string sshTargetOf(const std::string& url) {
  constexpr std::string_view kScheme = "svn+ssh://";
  if (url.size() < kScheme.size()) return "";
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return "";
  }
  std::string_view authority = std::string_view(url).substr(kScheme.size());
  authority = authority.substr(0, authority.find('/'));
  std::string_view user;
  // The last "@" divides user from host; an earlier one stays in the user part and fails the test
  // below.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    user = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return "";
    host = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // Only plain names reach ssh's command line: nothing it could read as an option or escape.
  auto plain = [](std::string_view s) {
    if (s.empty() || s.front() == '-') return false;
    for (unsigned char c : s) {
      // In a host the colon can only come from a bracketed IPv6 address, as the other form was cut
      // at its first colon.
      if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':') return false;
    }
    return true;
  };
  if (!plain(host) || (!user.empty() && !plain(user))) return "";
  return user.empty() ? std::string(host) : std::string(user) + "@" + std::string(host);
}

struct nwcSharedSSH::State {
  explicit State(Context c) : ctx(std::move(c)) {}
  Context ctx;
  std::thread master;
  // Set by the master's thread once the child has ended and read by the waiting loop in start(),
  // hence atomic.
  std::atomic<bool> ended{false};
  std::string privateDir;  // made only when the spool's path is too long for a socket
};

nwcSharedSSH::nwcSharedSSH(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<nwcSharedSSH> nwcSharedSSH::start(const Context& ctx, const std::string& root,
                                                  const std::vector<std::string>& env,
                                                  const std::string& spool) {
  const std::string target = sshTargetOf(root);
  const std::string* command = sshCommandOf(env);
  if (target.empty() || command == nullptr) return nullptr;
  // Skips the 8 characters of "SVN_SSH=".
  std::vector<std::string> words = splitBlanks(std::string_view(*command).substr(8));
  if (words.empty()) return nullptr;

  auto state = std::make_unique<State>(ctx.withCancel());
  std::string controlPath = spool + "/ssh";
  // "/ssh" adds 4 bytes, so a spool path of 86 bytes just fits the limit of 90. Blanks would split
  // the option inside SVN_SSH, and ssh expands "%" in a control path.
  if (controlPath.size() > kMaxControlPath || controlPath.find_first_of(" \t%") != std::string::npos) {
    std::string dir = "/tmp/vantle-ssh-XXXXXX";
    // mkdtemp makes the directory with mode 0700, which keeps other users away from the socket.
    if (::mkdtemp(dir.data()) == nullptr) return nullptr;
    state->privateDir = dir;
    controlPath = dir + "/ssh";
  }

  ProcessSpec spec;
  spec.program = words.front();
  spec.args.assign(words.begin() + 1, words.end());
  // The target comes last because ssh takes words after the host as a remote command; -N asks for
  // none.
  spec.args.insert(spec.args.end(), {"-M", "-N", "-o", "ControlPersist=no", "-o",
                                     "ControlPath=" + controlPath, target});
  spec.env = env;
  spec.stdoutLimit = 0;
  spec.stderrLimit = 4096;
  // Taken before `state` is moved: the move hands over ownership, while the State itself stays at
  // this address for the thread.
  State* s = state.get();
  state->master = std::thread([s, spec = std::move(spec)] {
    runProcess(s->ctx, spec);
    s->ended = true;
  });

  std::unique_ptr<nwcSharedSSH> shared(new nwcSharedSSH(std::move(state)));
  shared->controlPath_ = controlPath;
  const auto until = std::chrono::steady_clock::now() + kMasterWait;
  // Ends when the child is gone, the socket appears or 10 seconds pass. The object is returned in
  // each case, even without a socket.
  while (!s->ended && !socketExists(controlPath) && std::chrono::steady_clock::now() < until) {
    if (ctx.sleep(kMasterPoll).failed()) break;
  }
  return shared;
}

nwcSharedSSH::~nwcSharedSSH() {
  // Cancelling must come before the join, which would otherwise wait for a master that has no
  // reason to end.
  state_->ctx.cancel();
  if (state_->master.joinable()) state_->master.join();
  ::unlink(controlPath_.c_str());
  if (!state_->privateDir.empty()) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(state_->privateDir, ec);
  }
}

std::vector<std::string> nwcSharedSSH::clientEnvironment(const std::vector<std::string>& env) const {
  std::vector<std::string> out = env;
  for (auto& entry : out) {
    if (entry.starts_with("SVN_SSH=")) {
      // "SVN_SSH=ssh -p 22" becomes "SVN_SSH=ssh -p 22 -o ControlMaster=no -o
      // ControlPath=/spool/ssh"; start() made sure the path has no blanks.
      entry += " -o ControlMaster=no -o ControlPath=" + controlPath_;
    }
  }
  return out;
}

}  // namespace vantle::nwc
