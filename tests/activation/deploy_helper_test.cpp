/*
 * Runs a real helper inside the test process, on a loopback port, and drives it from outside with
 * the ssh program, libssh and bare sockets. HelperFixture makes the keys, starts the helper and
 * pins its host key; its ssh() then carries one request per call, and response() parses the reply.
 * The fakes behind the helper share atomic flags with the test, which can hold an action open
 * while it closes the helper or lets a time limit pass. Later tests take away sign-in slots,
 * descriptors or threads, and check each time that the worker still gets in afterwards.
 */
#include "activation/deploy_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/process.h"
#include "base/unique_fd.h"
#include "support/cli_runner.h"
#include "support/eventually.h"
#include "support/footprint.h"
#include "support/temp_dir.h"

namespace vantle::activation {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::readFile;
using testing::TempDir;

// Well-formed UUIDs that differ only in their first digit, so requests with them pass the format
// check and are told apart by value.
const std::string kOpA = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
const std::string kOpB = "8d444840-9dc0-11d1-b245-5ffdce74fad2";
const std::string kReq = "9d444840-9dc0-11d1-b245-5ffdce74fad2";

// The values are spliced in without escaping, so they must not hold quotes or backslashes. No
// newline is added; a test that wants one appends it.
std::string request(const std::string& op, const std::string& action,
                    const std::string& client = "client-1") {
  return R"({"schema":"vantle.deploy-helper/v1","operation_id":")" + op + R"(","request_id":")" +
         kReq + R"(","client_id":")" + client + R"(","action":")" + action + "\"}";
}

// An identity generator that can be held inside an action.
struct FakeIdentity : InstallationIdentityGenerator {
  // The flags are atomic because the action runs on a thread of the helper while the test sets and
  // reads them.
  std::atomic<bool> hold{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};
  Outcome<Identity> GenerateInstallationIdentity(const std::string& op,
                                                 const std::string& client) override {
    // Set before the wait, so a test that sees `entered` while `hold` is set knows that the action
    // is inside and stays there.
    entered = true;
    while (hold) std::this_thread::sleep_for(10ms);
    left = true;
    Identity id;
    id.OperationID = op;
    id.ClientID = client;
    // Not a real key: the helper passes the generator's text on to the reply as it is.
    id.PublicKey = "ssh-ed25519 AAAA vantle:" + client;
    id.Fingerprint = "SHA256:fp";
    return id;
  }
};

struct FakeProver : ServiceAccessProver {
  // An empty Error means success, so with this prover the proof is answered with "ok".
  Error ProveServiceAccess(const std::string&, const std::string&) const override { return {}; }
};

struct HelperFixture {
  TempDir tmp;
  std::string workerKey = tmp / "worker";
  std::string otherKey = tmp / "other";
  std::string pin = tmp / "pin";
  FakeIdentity identity;
  FakeProver prover;
  // Declared after the identity and the prover, and so destroyed before them: the helper holds
  // plain pointers to both and may still be running an action when the fixture goes.
  std::unique_ptr<Helper> helper;
  int port = 0;

  explicit HelperFixture(bool withProver = true, HelperRuntime runtime = {}) {
    for (const std::string& key : {workerKey, otherKey}) {
      // The empty passphrase lets ssh use the key under BatchMode, where it cannot ask for one.
      testing::mustRun("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "k", "-f", key});
    }
    auto worker = ssh::parseAuthorizedKey(readFile(workerKey + ".pub"));
    // No operation or client is set, so the helper starts unbound and the first deployment that
    // calls it claims it.
    HelperConfig config;
    config.WorkerKey = worker->key;
    config.Identity = &identity;
    config.Access = withProver ? &prover : nullptr;
    auto started =
        Helper::StartHelper(Context::Background(), std::move(config), std::move(runtime));
    // A constructor cannot use ASSERT, which returns from its function; the exception ends the
    // test instead.
    if (!started) throw std::runtime_error(started.error().message());
    helper = std::move(*started);
    const std::string& address = helper->Endpoint().Address;
    port = std::stoi(address.substr(address.rfind(':') + 1));
    // The known_hosts format writes a host on a port other than 22 as [host]:port. Without the
    // brackets ssh would find no pinned key and, with strict checking, refuse to connect.
    testing::writeFile(pin,
                       fmt::format("[127.0.0.1]:{} {}\n", port, helper->Endpoint().HostPublicKey));
  }

  // Runs one ssh session with `input` as its standard input. The defaults are those of a proper
  // worker; a test overrides just the part that it wants refused.
  ProcessResult ssh(const std::string& input, const std::vector<std::string>& extra = {},
                    const std::string& user = "vantle-worker",
                    const std::string& command = "vantle-deploy/v1") const {
    ProcessSpec spec;
    spec.program = "/usr/bin/ssh";
    // Keeps the result independent of the machine: no user configuration, no prompts, and no keys
    // from an agent. An agent's key offered first would be refused, and the helper ends the
    // connection at the first refusal.
    spec.args = {"-F",
                 "/dev/null",
                 "-T",
                 "-o",
                 "BatchMode=yes",
                 "-o",
                 "IdentitiesOnly=yes",
                 "-o",
                 "StrictHostKeyChecking=yes",
                 "-o",
                 "UserKnownHostsFile=" + pin,
                 "-o",
                 "ConnectTimeout=30",
                 "-p",
                 std::to_string(port)};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    // A test that names keys itself decides which are offered and in what order, so the worker's
    // key is added only when it names none.
    if (std::find(extra.begin(), extra.end(), "-i") == extra.end()) {
      spec.args.insert(spec.args.end(), {"-i", workerKey});
    }
    spec.args.push_back(user + "@127.0.0.1");
    // Left out for -W, which opens a forwarded connection instead of running a command.
    if (!command.empty()) spec.args.push_back(command);
    spec.env = currentEnvironment();
    spec.input = input;
    // Bounds the whole run, so that a helper that hangs fails the test rather than blocking it.
    return runProcess(Context::Background().withTimeout(60s), spec);
  }
};

nlohmann::json response(const ProcessResult& r) { return nlohmann::json::parse(r.out); }

// A TCP connection to the helper that never signs in.
UniqueFd connectTo(int port) {
  // Close-on-exec matters here: an ssh process started meanwhile would otherwise inherit the
  // socket and keep the connection open after the test has closed it.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // A failed connect gives back an empty descriptor, so that a caller can try again.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

// Everything the helper sent until it closed the connection; nothing when the connection is
// still open after `limit`.
std::optional<std::string> untilClosed(int fd, Duration limit) {
  // The end is fixed once and the time left is worked out anew in each round, so a peer that sends
  // a little at a time cannot stretch the wait.
  auto end = SteadyClock::now() + limit;
  std::string got;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      return std::nullopt;
    }
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // An orderly end and a reset both count as closed; only an interrupted read is tried again.
      return got;
    }
  }
}

// The helper greets a connection that it serves (and counts as waiting to sign in).
bool greeted(int fd) {
  std::string got;
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  // Reads one byte at a time, so nothing after the greeting line is consumed. If the helper closes
  // without a greeting, recv returns 0 and the prefix check below fails.
  while (got.find('\n') == std::string::npos && ::poll(&p, 1, 30000) == 1 &&
         ::recv(fd, &c, 1, 0) == 1) {
    got += c;
  }
  return got.starts_with("SSH-2.0-");
}

// Ends a connection from this side and waits until the helper has closed its side too.
bool hangUp(UniqueFd& fd) {
  ::shutdown(fd.get(), SHUT_WR);
  // Only the sending side has been shut, so the helper's own close can still be observed here.
  // Closing the descriptor outright would not tell when the helper is done with the connection.
  bool closed = untilClosed(fd.get(), 30s).has_value();
  fd.reset();
  return closed;
}

TEST(DeployHelperTest, RefusesABadConfiguration) {
  FakeIdentity identity;
  auto key = ssh::ed25519PublicKey(std::vector<std::uint8_t>(32, 1));
  struct Case {
    std::string op, client, listen;
    bool worker, generator;
    std::string error;
  };
  // Each row breaks one rule and keeps the others, so the message shows which check refused it. A
  // client of one space counts as empty, and "localhost" is refused because the address must be a
  // literal IP.
  const std::vector<Case> cases = {
      {"x", "c", "", true, true, "operation_id must be UUID: "},
      {kOpA, " ", "", true, true,
       "deploy helper operation_id and client_id must be both bound or both empty"},
      {"", "", "", false, true, "deploy helper requires pinned worker public key"},
      {"", "", "", true, false, "deploy helper requires identity generator"},
      {"", "", "127.0.0.1", true, true, "deploy helper listen address: "},
      {"", "", "localhost:0", true, true,
       "deploy helper may listen only on an IP loopback address"},
      {"", "", "0.0.0.0:0", true, true, "deploy helper may listen only on an IP loopback address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen + c.error);
    HelperConfig config{c.op, c.client, c.listen, {}, nullptr, nullptr, nullptr};
    if (c.worker) config.WorkerKey = key;
    if (c.generator) config.Identity = &identity;
    auto got = Helper::StartHelper(Context::Background(), config);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
  }
  for (const std::string listen : {"127.0.0.2:0", "[::1]:0"}) {
    HelperConfig config{"", "", listen, key, nullptr, &identity, nullptr};
    auto got = Helper::StartHelper(Context::Background(), config);
    ASSERT_TRUE(got) << got.error().message();
    const std::string& address = (*got)->Endpoint().Address;
    EXPECT_TRUE(address.starts_with(listen.substr(0, listen.size() - 1))) << address;
    EXPECT_NE(address.substr(address.rfind(':') + 1), "0");
    EXPECT_TRUE((*got)->Endpoint().HostFingerprint.starts_with("SHA256:"));
  }
}

TEST(DeployHelperTest, ServesTheWorkerAndBindsToTheFirstDeployment) {
  HelperFixture f;
  ProcessResult gen = f.ssh(request(kOpA, "generate_identity") + "\n");
  ASSERT_EQ(gen.exitCode, 0) << gen.err;
  // Compared as a whole, so the order of the members and the newline at the end are part of what
  // is checked.
  EXPECT_EQ(gen.out, R"({"schema":"vantle.deploy-helper/v1","operation_id":")" + kOpA +
                         R"(","request_id":")" + kReq +
                         R"(","status":"ok","identity":{"public_key":"ssh-ed25519 AAAA )"
                         R"(vantle:client-1","fingerprint":"SHA256:fp"}})"
                         "\n");
  ProcessResult prove = f.ssh(request(kOpA, "prove_service_access"));
  EXPECT_EQ(prove.exitCode, 0) << prove.err;
  EXPECT_EQ(response(prove)["status"], "ok");

  ProcessResult other = f.ssh(request(kOpB, "generate_identity"));
  EXPECT_EQ(other.exitCode, 1);
  // A well-formed request gets its own operation id back even when refused; the malformed ones
  // below get an empty id.
  EXPECT_EQ(response(other)["operation_id"], kOpB);
  EXPECT_EQ(response(other)["error"], "helper is already bound to another deployment");

  struct Case {
    std::string input, error;
  };
  // The last two rows have an empty expected error, which every message starts with, so they check
  // only the exit code and the empty id with status "error".
  const std::vector<Case> cases = {
      {request(kOpA, "generate_identity") + "\n{}", "helper request contains trailing JSON"},
      {request(kOpA, "generate_identity") + " x", "decode trailing helper input: "},
      {request(kOpA, "reboot"), "unsupported helper action \"reboot\""},
      {request(kOpA, "generate_identity", ""), "client_id is required"},
      {"{\"schema\":\"" + std::string(70000, 'x') + "\"}", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    ProcessResult r = f.ssh(c.input);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    nlohmann::json j = response(r);
    EXPECT_EQ(j["status"], "error");
    EXPECT_EQ(j["operation_id"], "");
    EXPECT_TRUE(j["error"].get<std::string>().starts_with(c.error)) << j["error"];
  }
  // The refused requests have not disturbed the binding, and the bound deployment may repeat an
  // action.
  EXPECT_EQ(response(f.ssh(request(kOpA, "generate_identity")))["status"], "ok");
}

TEST(DeployHelperTest, LetsOnlyTheWorkerInOnceAndOnlyForTheDeployCommand) {
  HelperFixture f;
  ProcessResult user = f.ssh("", {}, "root");
  // ssh exits with 255 when the connection or session itself fails. An error that the helper
  // reports in a reply gives 1 instead, so the two kinds of refusal can be told apart.
  EXPECT_EQ(user.exitCode, 255);
  EXPECT_NE(user.err.find("Permission denied"), std::string::npos) << user.err;
  ProcessResult key = f.ssh("", {"-i", f.otherKey});
  EXPECT_EQ(key.exitCode, 255);
  // The right key offered second is never reached: the first refusal ends the connection.
  ProcessResult second = f.ssh("", {"-i", f.otherKey, "-i", f.workerKey});
  EXPECT_EQ(second.exitCode, 255) << second.out;
  EXPECT_EQ(f.identity.entered.load(), false);

  // This one signs in with the right key and asks for a forwarded connection. The error text shows
  // that the channel was refused, not the login.
  ProcessResult forward = f.ssh("", {"-W", "127.0.0.1:9"}, "vantle-worker", "");
  EXPECT_EQ(forward.exitCode, 255);
  EXPECT_NE(forward.err.find("administratively prohibited"), std::string::npos) << forward.err;
  ProcessResult command = f.ssh("", {}, "vantle-worker", "sh");
  EXPECT_EQ(command.exitCode, 255);

  // A refused exec leaves the session open for the deploy command.
  ssh_session s = ssh_new();
  // The ssh program sends a single exec request per run, so libssh is used to send several on one
  // channel. The port option takes a pointer to an int, hence the local copy.
  int port = f.port;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, "vantle-worker");
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, f.pin.c_str());
  ASSERT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);
  ssh_key priv = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_file(f.workerKey.c_str(), nullptr, nullptr, nullptr, &priv),
            SSH_OK);
  ASSERT_EQ(ssh_userauth_publickey(s, nullptr, priv), SSH_AUTH_SUCCESS) << ssh_get_error(s);
  ssh_channel ch = ssh_channel_new(s);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  // Another version of the command and a shell are both turned down, and the same channel must
  // then still take the right command.
  EXPECT_NE(ssh_channel_request_exec(ch, "vantle-deploy/v2"), SSH_OK);
  EXPECT_NE(ssh_channel_request_shell(ch), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(ch, "vantle-deploy/v1"), SSH_OK) << ssh_get_error(s);
  std::string req = request(kOpA, "generate_identity");
  ssh_channel_write(ch, req.data(), static_cast<uint32_t>(req.size()));
  ssh_channel_send_eof(ch);
  std::string out;
  char buf[1024];
  // Stops at the end of the output, on an error, or when nothing arrives for 30 seconds. Output
  // cut short that way fails in the parse below.
  for (int n; (n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 30000)) > 0;)
    out.append(buf, n);
  EXPECT_EQ(nlohmann::json::parse(out)["status"], "ok");
  EXPECT_EQ(ssh_channel_get_exit_status(ch), 0);
  // The channel belongs to the session, so it is freed first.
  ssh_channel_free(ch);
  ssh_key_free(priv);
  ssh_disconnect(s);
  ssh_free(s);
}

TEST(DeployHelperTest, WithoutAProverTheProofFails) {
  // Starting without a prover is allowed; its absence shows only when a request asks for the
  // proof.
  HelperFixture f(false);
  ProcessResult r = f.ssh(request(kOpA, "prove_service_access"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(response(r)["error"], "service access prover is unavailable");
}

TEST(DeployHelperTest, CloseWaitsForARunningAction) {
  HelperFixture f;
  // Set before the request goes out; otherwise the action could finish before Close is called.
  f.identity.hold = true;
  auto client =
      std::async(std::launch::async, [&] { return f.ssh(request(kOpA, "generate_identity")); });
  // Waits up to 30 seconds, 3000 rounds of 10 ms, for the action to begin.
  for (int i = 0; i < 3000 && !f.identity.entered; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(f.identity.entered);
  auto closing = std::async(std::launch::async, [&] { f.helper->Close(); });
  // The connection ends at once; Close itself waits for the action.
  EXPECT_EQ(client.wait_for(30s), std::future_status::ready);
  // The action is still held, so Close must not have returned after another 300 ms.
  EXPECT_EQ(closing.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(f.helper->Done());
  f.identity.hold = false;
  closing.get();
  // Close has returned by now, so the action must have run to its end before it did.
  EXPECT_TRUE(f.identity.left);
  EXPECT_TRUE(f.helper->Done());
  // A second Close on a helper that has already ended must simply return.
  f.helper->Close();
}

TEST(DeployHelperTest, AFloodThatNeverSignsInCannotLockTheWorkerOut) {
  // Takes every sign-in slot. Waiting for each greeting makes sure that the connection has been
  // counted before the next one is made, and the slots stay taken while the returned descriptors
  // live.
  auto flood = [](const HelperFixture& f) {
    std::vector<UniqueFd> fds;
    for (std::size_t i = 0; i < kHelperUnauthenticatedMax; i++) {
      fds.push_back(connectTo(f.port));
      EXPECT_TRUE(greeted(fds.back().get())) << i;
    }
    return fds;
  };
  {
    HelperFixture f;
    std::vector<UniqueFd> fds = flood(f);
    // One more is closed at once, without a word.
    UniqueFd extra = connectTo(f.port);
    // An empty string means closed without a byte sent, while no value would mean still open; the
    // explicit optional keeps the two apart.
    EXPECT_EQ(untilClosed(extra.get(), 5s), std::optional<std::string>(""));
    // A flood that ends makes room at once.
    for (UniqueFd& fd : fds) ASSERT_TRUE(hangUp(fd));
    ProcessResult worker = f.ssh(request(kOpA, "generate_identity"));
    EXPECT_EQ(worker.exitCode, 0) << worker.err;
  }

  // Short, so that the test need not sit out a longer limit, yet long enough for ssh to sign in.
  constexpr Duration kLimit = 2s;
  HelperFixture f(true, HelperRuntime{.authenticationLimit = kLimit});
  // A flood that stays is closed by the time limit, and the worker gets in.
  std::vector<UniqueFd> fds = flood(f);
  // The connections never send anything, so only the helper's time limit can close them; the extra
  // 10 seconds allow for a slow machine.
  for (UniqueFd& fd : fds) EXPECT_TRUE(untilClosed(fd.get(), kLimit + 10s).has_value());
  ProcessResult worker = f.ssh(request(kOpA, "generate_identity"));
  EXPECT_EQ(worker.exitCode, 0) << worker.err;

  // The limit ends at authentication: the worker's action may take longer.
  f.identity.hold = true;
  // The request just served left this flag set, and the wait below would end before the new action
  // had begun.
  f.identity.entered = false;
  auto slow =
      std::async(std::launch::async, [&] { return f.ssh(request(kOpA, "generate_identity")); });
  ASSERT_TRUE(eventually([&] { return f.identity.entered.load(); }));
  // Holds the action for 3 seconds, past the limit of 2, before letting it finish.
  std::this_thread::sleep_for(kLimit + 1s);
  f.identity.hold = false;
  ProcessResult held = slow.get();
  EXPECT_EQ(held.exitCode, 0) << held.err;
  EXPECT_EQ(response(held)["status"], "ok");
}

// Lowers this process's soft limit of descriptors to its lowest free descriptor number, so
// that nothing more can be opened until something is closed; restores the limit at the end.
class NoMoreDescriptors {
 public:
  NoMoreDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Duplicating from 0 upwards returns the lowest free number. If 0 to 14 are in use it gives
    // 15, and a limit of 15 then allows nothing above 14.
    int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ::close(lowest);
    // The hard limit stays as it was, so the destructor may raise the soft limit again without
    // privileges.
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoMoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// User and system time of the whole process. The helper's threads run in this process, so a busy
// loop in one of them shows up here; time used by ssh processes does not.
Duration cpuTime() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto of = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return of(u.ru_utime) + of(u.ru_stime);
}

TEST(DeployHelperTest, RunningOutOfDescriptorsPausesAcceptingWithoutEndingIt) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker probes memory through a pipe before each virtual call; with
  // no descriptor free every probe fails, and it reports calls that are sound.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  // Made before the limit drops, since it starts ssh-keygen and opens files and sockets.
  HelperFixture f;
  // Connecting takes no descriptor of this process, so the sockets are made while there is room.
  std::vector<UniqueFd> flood(12);
  for (UniqueFd& fd : flood) fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Declared after the fixture and the flood, so the limit is restored before either is torn down.
  NoMoreDescriptors limit;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(f.port));
  for (UniqueFd& fd : flood) {
    // The kernel completes the connection in the listen queue, so connect succeeds although the
    // helper has not accepted it.
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << errno;
  }
  // The helper cannot accept them for as long as they stay, and must neither spin nor give up.
  Duration before = cpuTime();
  std::this_thread::sleep_for(1s);
  // A thread that retried without pause would use close to a full second here; 250 ms leaves room
  // for ordinary work.
  EXPECT_LT(cpuTime() - before, Duration(250ms));
  flood.clear();
  // Under the same limit, accepting goes on once the flood has given its descriptors back, and
  // the worker gets in.
  UniqueFd probe;
  // Retried because the helper may still be pausing. Each new probe replaces the last one, which
  // closes it and gives its descriptor back.
  ASSERT_TRUE(eventually([&] {
    probe = connectTo(f.port);
    return probe.valid() && greeted(probe.get());
  }));
  // Frees the probe's descriptors on both sides, because starting ssh takes some in this process
  // too.
  ASSERT_TRUE(hangUp(probe));
  ProcessResult worker = f.ssh(request(kOpA, "generate_identity"));
  EXPECT_EQ(worker.exitCode, 0) << worker.err;
}

// Refuses the n-th thread start from now, as a system out of threads (or processes) would.
struct RefusingStarter {
  // Shared with each runtime made from this starter, so refuse() also reaches a helper that is
  // already running. From 0 the first start counts down to -1, so nothing is refused until
  // refuse() is called.
  std::shared_ptr<std::atomic<int>> countdown = std::make_shared<std::atomic<int>>(0);
  void refuse(int nth) { *countdown = nth; }
  HelperRuntime runtime() const {
    return HelperRuntime{.startThread = [countdown = countdown](std::function<void()> fn) {
      // refuse(2) lets one start through (2 to 1) and stops the next (1 to 0). After that the
      // count is negative and starts succeed again.
      if (--*countdown == 0) {
        // The same kind of exception that the standard thread constructor throws when the system
        // has no thread to give.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::jthread(std::move(fn));
    }};
  }
};

TEST(DeployHelperTest, AThreadThatCannotStartCostsOnlyItsConnection) {
  RefusingStarter starter;
  HelperFixture f(true, starter.runtime());
  struct Case {
    std::string what;
    int nth;  // the connection's own thread starts first, then its action's
  };
  for (const Case& c : {Case{"connection", 1}, Case{"action", 2}}) {
    SCOPED_TRACE(c.what);
    // Armed only once the helper is up, so its own threads are not the ones counted.
    starter.refuse(c.nth);
    ProcessResult dropped = f.ssh(request(kOpA, "generate_identity"));
    // The connection is dropped without a reply, so ssh reports its own failure and the action has
    // not been entered.
    EXPECT_EQ(dropped.exitCode, 255) << dropped.out;
    EXPECT_FALSE(f.identity.entered);
    // The same helper must serve the very next connection.
    ProcessResult worker = f.ssh(request(kOpA, "generate_identity"));
    EXPECT_EQ(worker.exitCode, 0) << worker.err;
    f.identity.entered = false;
  }

  // A helper whose own threads cannot start fails to start and leaves nothing running.
  FakeIdentity identity;
  // Starting a helper takes at least two threads. Refusing the second is the harder case, because
  // the first is already running and has to be ended again.
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth);
    testing::Footprint before = testing::Footprint::now();
    starter.refuse(nth);
    HelperConfig config{
        "",      "",        "",     ssh::ed25519PublicKey(std::vector<std::uint8_t>(32, 1)),
        nullptr, &identity, nullptr};
    auto got = Helper::StartHelper(Context::Background(), config, starter.runtime());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "start deploy helper: resource temporarily unavailable");
    // An empty result means that nothing was left behind between the two footprints.
    EXPECT_EQ(testing::leftBehind(before, testing::Footprint::now()), "");
  }
}

// Mappings of this process the size of a thread's stack (give or take its guard page): a thread
// that has ended keeps its stack mapped until it is joined.
int stackMappings() {
  // Thread stacks are recognised by the default size that new threads get, read at run time
  // because it varies between systems.
  pthread_attr_t attr;
  ::pthread_getattr_default_np(&attr);
  std::size_t stack = 0;
  ::pthread_attr_getstacksize(&attr, &stack);
  ::pthread_attr_destroy(&attr);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    // Accepts one page either way. With 8 MiB stacks and 4 KiB pages, mappings from 8384512 to
    // 8392704 bytes count.
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && to - from + page >= stack &&
        to - from <= stack + page) {
      n++;
    }
  }
  return n;
}

TEST(DeployHelperTest, AFloodOfShortConnectionsLeavesNoThreadsBehind) {
  HelperFixture f;
  // Well above the 16 stacks allowed at the end, so threads left unjoined would clearly exceed it.
  constexpr int kConnections = 64;
  // Taken after the helper has started, so its own threads are part of the baseline.
  const int before = stackMappings();
  for (int i = 0; i < kConnections; i++) {
    UniqueFd fd = connectTo(f.port);
    ASSERT_TRUE(greeted(fd.get()));
    // Waits for the helper's close, so the connections come one after another and do not fill the
    // sign-in slots.
    ASSERT_TRUE(hangUp(fd));
  }
  // The thread of each ended connection is joined as the next one starts, so only the few
  // stacks that the C library keeps for reuse remain.
  EXPECT_LT(stackMappings() - before, 16);
  // The helper must still serve the worker after the flood.
  EXPECT_EQ(response(f.ssh(request(kOpA, "generate_identity")))["status"], "ok");
}

}  // namespace
}  // namespace vantle::activation
