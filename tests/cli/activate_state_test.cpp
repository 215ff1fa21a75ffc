// The activation's own state as someone else left it: a FIFO or a link to an endless device
// where a state file belongs, a link or another user's directory where a state directory
// belongs. Each command ends at once with one line that names what it refused, and refuses a
// directory before anything goes to the server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/cli_runner.h"
#include "support/development_seed.h"
#include "support/realm_fixture.h"

namespace vantle::cli {
namespace {

using testing::CliRun;
using testing::readFile;
using testing::RealmFixture;
using testing::runCli;

constexpr const char* kStateEmail = "ops@example.com";
constexpr const char* kDeployID = "4f1c2a9e-7b3d-4c5e-9f60-1a2b3c4d5e6f";
constexpr uid_t kStateNobody = 65534;

// An onboarded state root whose activation has its deploy request ID already, so that every
// path below it is known before the first activate-finish.
struct Onboarded {
  const RealmFixture& realm;
  std::string stateRoot;
  std::string remotePort;
  std::string otp;

  Onboarded(const RealmFixture& r, std::string root) : realm(r), stateRoot(std::move(root)) {
    CliRun begun = run("activate-begin");
    if (begun.status != 0) throw std::runtime_error("activate-begin failed: " + begun.err);
    auto passport = nlohmann::json::parse(readFile(dir() + "/onboard.json"));
    remotePort = std::to_string(passport["remote_port"].get<int>());
    otp = nlohmann::json::parse(
        RealmFixture::realmTool({"onboard-ticket", realm.dir(), kStateEmail}))["otp"];
    testing::writeFile(dir() + "/activation.json",
                       R"({"schema": "vantle.activation-session/v1", "deploy_request_id": ")" +
                           std::string(kDeployID) + "\"}\n");
    for (const char* sub : {"identity", kDeployID}) ::mkdir((dir() + "/" + sub).c_str(), 0700);
  }

  std::string dir() const { return stateRoot + "/realm+3A1"; }

  CliRun run(const std::string& command) const {
    std::vector<std::string> args = {command,
                                     "-server-id",
                                     "realm:1",
                                     "-server",
                                     "127.0.0.1:" + std::to_string(realm.port()),
                                     "-known-hosts",
                                     realm.knownHosts(),
                                     "-state-root",
                                     stateRoot};
    if (command == "activate-begin") {
      args.insert(args.end(), {"-email", kStateEmail});
    } else {
      args.insert(args.end(), {"-remote-port", remotePort});
    }
    return runCli(args, {}, command == "activate-finish" ? otp + "\n" : "");
  }
};

// One line on standard error, from the command, ending in `tail`; nothing on standard output.
void expectOneLine(const CliRun& run, const std::string& command, const std::string& tail) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with(command + ": ")) << run.err;
  EXPECT_TRUE(run.err.ends_with(tail + "\n")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    n++;
  return n;
}

const std::vector<std::string> kFinishAndResume = {"activate-finish", "activate-resume"};
const std::vector<std::string> kEveryCommand = {"activate-begin", "activate-finish",
                                                "activate-resume"};

TEST(ActivateStateTest, AStateFileThatIsNotARegularFileIsRefusedByName) {
  REQUIRE_DEVELOPMENT_SEED();
  RealmFixture realm;
  testing::TempDir tmp;
  Onboarded state(realm, tmp / "state");
  struct Row {
    std::string file;  // below the server's directory
    std::vector<std::string> commands;
  };
  // The identity files are read by the deploy helper when the realm's worker asks for the
  // identity, through the tunnel; the others before it opens.
  const std::vector<Row> rows = {
      {"onboard.json", kEveryCommand},
      {"activation.json", kFinishAndResume},
      {"helper_host_ed25519", kFinishAndResume},
      {std::string(kDeployID) + "/reconnect_ed25519", kFinishAndResume},
      {"identity/identity.json", kFinishAndResume},
      {"identity/id_ed25519", kFinishAndResume},
  };
  enum class Planted { Fifo, LinkToDevZero };
  for (const Row& row : rows) {
    const std::string path = state.dir() + "/" + row.file;
    std::string kept;
    if (::access(path.c_str(), F_OK) == 0) kept = readFile(path);
    for (Planted kind : {Planted::Fifo, Planted::LinkToDevZero}) {
      ::unlink(path.c_str());
      if (kind == Planted::Fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      } else {
        ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0) << path;
      }
      for (const std::string& command : row.commands) {
        SCOPED_TRACE(command + " with " + (kind == Planted::Fifo ? "a FIFO" : "a link") + " at " +
                     row.file);
        auto started = std::chrono::steady_clock::now();
        CliRun run = state.run(command);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        expectOneLine(run, command, path + " is not a regular file");
      }
    }
    ::unlink(path.c_str());
    if (!kept.empty()) {
      testing::writeFile(path, kept);
      ::chmod(path.c_str(), 0600);
    }
  }
  EXPECT_EQ(occurrences(realm.log(), "tunnel: activation complete"), 0) << realm.log();
}

TEST(ActivateStateTest, AStateDirectoryThatIsALinkOrAnotherUsersIsRefusedBeforeTheServer) {
  REQUIRE_DEVELOPMENT_SEED();
  RealmFixture realm;
  testing::TempDir tmp;
  Onboarded state(realm, tmp / "state");
  // A directory elsewhere that holds what the state directory holds, open to everyone.
  const std::string elsewhere = tmp / "elsewhere";
  struct Row {
    std::string dir;      // the refused directory
    std::string refusal;  // what the line says before the directory's path
    std::vector<std::string> commands;
  };
  const std::string notPrivate = "path is not private to the current user: ";
  const std::vector<Row> rows = {
      {state.dir(), "secure server state root: " + notPrivate, kEveryCommand},
      {state.dir() + "/identity", "secure identity root: " + notPrivate, kFinishAndResume},
      {state.dir() + "/" + kDeployID, notPrivate, kFinishAndResume},
  };
  const bool root = ::geteuid() == 0;
  for (const Row& row : rows) {
    const int onboardings = occurrences(realm.log(), "onboarding request");
    const int tunnels = occurrences(realm.log(), "tunnel: deploy request");

    std::filesystem::copy(row.dir, elsewhere, std::filesystem::copy_options::recursive);
    ::chmod(elsewhere.c_str(), 0755);
    const std::string moved = row.dir + ".moved";
    ASSERT_EQ(::rename(row.dir.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), row.dir.c_str()), 0);
    for (const std::string& command : row.commands) {
      SCOPED_TRACE(command + " with a link at " + row.dir);
      expectOneLine(state.run(command), command, row.refusal + row.dir + " is a symbolic link");
    }
    EXPECT_EQ(testing::modeOf(elsewhere), 0755u) << "a mode was changed through the link";
    ::unlink(row.dir.c_str());
    std::filesystem::remove_all(elsewhere);
    ASSERT_EQ(::rename(moved.c_str(), row.dir.c_str()), 0);

    if (root) {
      ASSERT_EQ(::chown(row.dir.c_str(), kStateNobody, kStateNobody), 0);
      for (const std::string& command : row.commands) {
        SCOPED_TRACE(command + " with another user's " + row.dir);
        expectOneLine(state.run(command), command,
                      row.refusal + row.dir + " is owned by uid " + std::to_string(kStateNobody));
      }
      ASSERT_EQ(::chown(row.dir.c_str(), 0, 0), 0);
    }
    EXPECT_EQ(occurrences(realm.log(), "onboarding request"), onboardings) << realm.log();
    EXPECT_EQ(occurrences(realm.log(), "tunnel: deploy request"), tunnels) << realm.log();
  }
  if (!root) GTEST_SKIP() << "directories of another user need root to be made";
}

}  // namespace
}  // namespace vantle::cli
