// What stands at the name of a file that the program reads as its own state (a record, a job, a
// key, a pin) is outside input: a FIFO there must not hang a command and a link to an endless
// device must not exhaust its memory. Each reader refuses at once, with one line naming the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/cli_runner.h"
#include "support/client_profile.h"
#include "support/ports.h"

namespace vantle::testing {
namespace {

constexpr const char* kUnknown = "3d0c7e52-9b1a-4c8f-a6e2-5f4b3a2d1c0e";

class StateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing listens on the realm's port: every run that got as far as the network fails there.
    profile = writeClientProfile(dir, freeLoopbackPort());
    writeFile(dump, "SVN-fs-dump-format-version: 2\n\n");
  }

  std::vector<std::string> dumpLoad() const {
    return {"dump-load", "-profile",     profile, "-dump",   dump,   "-target",     dir / "wc",
            "-state",    dir / "import", "-name", "project", "-svn", "/usr/bin/svn"};
  }
  std::vector<std::string> zararStatus(const std::string& id) const {
    return {"zarar-status", "-profile", profile, "-state", dir / "zarar", "-id", id};
  }

  TempDir dir;
  std::string profile;
  std::string dump = dir / "project.svndump";
};

// Puts a FIFO, or a link to an endless device, where the file was or would be.
void plant(const std::string& path, bool fifo) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::unlink(path.c_str());
  if (fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  } else {
    ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0) << path;
  }
}

TEST_F(StateFilesTest, EveryReaderRefusesWhatIsNotARegularFileAtOnce) {
  // A first import that got as far as the network leaves its job and its provisioning record.
  CliRun first = runCli(dumpLoad());
  ASSERT_EQ(first.status, 1) << first.err;
  std::string operation;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "import/provisioning")) {
    operation = entry.path().string();
  }
  ASSERT_FALSE(operation.empty()) << first.err;

  struct Case {
    std::string name;
    std::string path;  // where the FIFO or the link is planted
    std::vector<std::string> args;
    std::string prefix;  // what the one line says before the refusal of the path
  };
  const std::vector<Case> cases{
      {"Zarar record", dir / ("zarar/" + std::string(kUnknown) + "/state.json"),
       zararStatus(kUnknown), "zarar-status: "},
      {"dump-load job", dir / "import/job.json", dumpLoad(), "dump-load state: "},
      {"provisioning record", operation, dumpLoad(), "dump-load: "},
      // Files that the user names are read through a link, but only to a regular file.
      {"identity", dir / "id_ed25519", dumpLoad(), "dump-load transport: read control identity: "},
      {"known_hosts", dir / "known_hosts", dumpLoad(),
       "dump-load transport: load control host pin: "},
  };
  for (const Case& c : cases) {
    const bool existed = std::filesystem::exists(c.path);
    const std::string kept = readFile(c.path);
    for (bool fifo : {true, false}) {
      SCOPED_TRACE(c.name + (fifo ? " as a FIFO" : " as a link to /dev/zero"));
      plant(c.path, fifo);
      // A reader that waited on the FIFO or read the device without end is killed by the limit.
      CliRun run = runCli(c.args, {}, {}, std::chrono::seconds(30));
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, c.prefix + c.path + " is not a regular file\n");
    }
    ::unlink(c.path.c_str());
    if (existed) {
      writeFile(c.path, kept);
      ::chmod(c.path.c_str(), 0600);
    }
  }
}

}  // namespace
}  // namespace vantle::testing
