#include "activation/deploy_helper.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/process.h"
#include "support/cli_runner.h"
#include "support/temp_dir.h"

namespace vantle::activation {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;

const std::string kOpA = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
const std::string kOpB = "8d444840-9dc0-11d1-b245-5ffdce74fad2";
const std::string kReq = "9d444840-9dc0-11d1-b245-5ffdce74fad2";

std::string request(const std::string& op, const std::string& action,
                    const std::string& client = "client-1") {
  return R"({"schema":"vantle.deploy-helper/v1","operation_id":")" + op + R"(","request_id":")" +
         kReq + R"(","client_id":")" + client + R"(","action":")" + action + "\"}";
}

// An identity generator that can be held inside an action.
struct FakeIdentity : InstallationIdentityGenerator {
  std::atomic<bool> hold{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};
  Outcome<Identity> GenerateInstallationIdentity(const std::string& op,
                                                 const std::string& client) override {
    entered = true;
    while (hold) std::this_thread::sleep_for(10ms);
    left = true;
    Identity id;
    id.OperationID = op;
    id.ClientID = client;
    id.PublicKey = "ssh-ed25519 AAAA vantle:" + client;
    id.Fingerprint = "SHA256:fp";
    return id;
  }
};

struct FakeProver : ServiceAccessProver {
  Error ProveServiceAccess(const std::string&, const std::string&) const override { return {}; }
};

struct HelperFixture {
  TempDir tmp;
  std::string workerKey = tmp / "worker";
  std::string otherKey = tmp / "other";
  std::string pin = tmp / "pin";
  FakeIdentity identity;
  FakeProver prover;
  std::unique_ptr<Helper> helper;
  int port = 0;

  explicit HelperFixture(bool withProver = true) {
    for (const std::string& key : {workerKey, otherKey}) {
      testing::mustRun("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "k", "-f", key});
    }
    auto worker = ssh::parseAuthorizedKey(readFile(workerKey + ".pub"));
    HelperConfig config;
    config.WorkerKey = worker->key;
    config.Identity = &identity;
    config.Access = withProver ? &prover : nullptr;
    auto started = Helper::StartHelper(Context::Background(), std::move(config));
    if (!started) throw std::runtime_error(started.error().message());
    helper = std::move(*started);
    const std::string& address = helper->Endpoint().Address;
    port = std::stoi(address.substr(address.rfind(':') + 1));
    testing::writeFile(pin,
                       fmt::format("[127.0.0.1]:{} {}\n", port, helper->Endpoint().HostPublicKey));
  }

  ProcessResult ssh(const std::string& input, const std::vector<std::string>& extra = {},
                    const std::string& user = "vantle-worker",
                    const std::string& command = "vantle-deploy/v1") const {
    ProcessSpec spec;
    spec.program = "/usr/bin/ssh";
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
    if (std::find(extra.begin(), extra.end(), "-i") == extra.end()) {
      spec.args.insert(spec.args.end(), {"-i", workerKey});
    }
    spec.args.push_back(user + "@127.0.0.1");
    if (!command.empty()) spec.args.push_back(command);
    spec.env = currentEnvironment();
    spec.input = input;
    return runProcess(Context::Background().withTimeout(60s), spec);
  }
};

nlohmann::json response(const ProcessResult& r) { return nlohmann::json::parse(r.out); }

TEST(DeployHelperTest, RefusesABadConfiguration) {
  FakeIdentity identity;
  auto key = ssh::ed25519PublicKey(std::vector<std::uint8_t>(32, 1));
  struct Case {
    std::string op, client, listen;
    bool worker, generator;
    std::string error;
  };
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
  EXPECT_EQ(response(other)["operation_id"], kOpB);
  EXPECT_EQ(response(other)["error"], "helper is already bound to another deployment");

  struct Case {
    std::string input, error;
  };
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
  EXPECT_EQ(response(f.ssh(request(kOpA, "generate_identity")))["status"], "ok");
}

TEST(DeployHelperTest, LetsOnlyTheWorkerInOnceAndOnlyForTheDeployCommand) {
  HelperFixture f;
  ProcessResult user = f.ssh("", {}, "root");
  EXPECT_EQ(user.exitCode, 255);
  EXPECT_NE(user.err.find("Permission denied"), std::string::npos) << user.err;
  ProcessResult key = f.ssh("", {"-i", f.otherKey});
  EXPECT_EQ(key.exitCode, 255);
  // The right key offered second is never reached: the first refusal ends the connection.
  ProcessResult second = f.ssh("", {"-i", f.otherKey, "-i", f.workerKey});
  EXPECT_EQ(second.exitCode, 255) << second.out;
  EXPECT_EQ(f.identity.entered.load(), false);

  ProcessResult forward = f.ssh("", {"-W", "127.0.0.1:9"}, "vantle-worker", "");
  EXPECT_EQ(forward.exitCode, 255);
  EXPECT_NE(forward.err.find("administratively prohibited"), std::string::npos) << forward.err;
  ProcessResult command = f.ssh("", {}, "vantle-worker", "sh");
  EXPECT_EQ(command.exitCode, 255);

  // A refused exec leaves the session open for the deploy command.
  ssh_session s = ssh_new();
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
  EXPECT_NE(ssh_channel_request_exec(ch, "vantle-deploy/v2"), SSH_OK);
  EXPECT_NE(ssh_channel_request_shell(ch), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(ch, "vantle-deploy/v1"), SSH_OK) << ssh_get_error(s);
  std::string req = request(kOpA, "generate_identity");
  ssh_channel_write(ch, req.data(), static_cast<uint32_t>(req.size()));
  ssh_channel_send_eof(ch);
  std::string out;
  char buf[1024];
  for (int n; (n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 30000)) > 0;)
    out.append(buf, n);
  EXPECT_EQ(nlohmann::json::parse(out)["status"], "ok");
  EXPECT_EQ(ssh_channel_get_exit_status(ch), 0);
  ssh_channel_free(ch);
  ssh_key_free(priv);
  ssh_disconnect(s);
  ssh_free(s);
}

TEST(DeployHelperTest, WithoutAProverTheProofFails) {
  HelperFixture f(false);
  ProcessResult r = f.ssh(request(kOpA, "prove_service_access"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(response(r)["error"], "service access prover is unavailable");
}

TEST(DeployHelperTest, CloseWaitsForARunningAction) {
  HelperFixture f;
  f.identity.hold = true;
  auto client =
      std::async(std::launch::async, [&] { return f.ssh(request(kOpA, "generate_identity")); });
  for (int i = 0; i < 3000 && !f.identity.entered; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(f.identity.entered);
  auto closing = std::async(std::launch::async, [&] { f.helper->Close(); });
  // The connection ends at once; Close itself waits for the action.
  EXPECT_EQ(client.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(closing.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(f.helper->Done());
  f.identity.hold = false;
  closing.get();
  EXPECT_TRUE(f.identity.left);
  EXPECT_TRUE(f.helper->Done());
  f.helper->Close();
}

}  // namespace
}  // namespace vantle::activation
