// What an installation ships beside the program: the manual pages and the bash completion written
// from its usage text and flag listings at build time, and the systemd units.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/cli_runner.h"

namespace vantle::testing {
namespace {

// Where the build writes what it installs beside the program.
std::string generated(const std::string& name) {
  return (std::filesystem::path(programPath()).parent_path() / "packaging" / name).string();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The commands of the usage text, in its order, read as a user reads them.
std::vector<std::string> commands() {
  CliRun r = runCli({"help"});
  std::vector<std::string> out;
  bool listing = false;
  for (const std::string& line : lines(r.err)) {
    if (line == "commands:") {
      listing = true;
    } else if (listing && line.empty()) {
      break;
    } else if (listing) {
      std::istringstream words(line);
      out.emplace_back();
      words >> out.back();
    }
  }
  return out;
}

// The flags that `<command> -h` lists, with their dash.
std::vector<std::string> flagsOf(const std::string& command) {
  CliRun r = runCli({command, "-h"});
  std::vector<std::string> out;
  static const std::regex flag("^  (-[^ \t]+).*");
  std::smatch m;
  for (const std::string& line : lines(r.err)) {
    if (std::regex_match(line, m, flag)) out.push_back(m[1]);
  }
  return out;
}

// The page as `man -l` renders it, with what troff warned about after it.
std::string render(const std::string& page) {
  return mustRun("sh", {"-c", "LC_ALL=C MANWIDTH=100 man --warnings -l \"$1\" 2>&1", "sh", page});
}

TEST(Manual, HasEverySectionFlagAndExitStatus) {
  const std::vector<std::string> names = commands();
  ASSERT_GE(names.size(), 13u);
  const std::string page = render(generated("vantle-client.1.gz"));
  EXPECT_EQ(page.find("warning:"), std::string::npos) << page;

  // The rendered page split at its subsection headings (three blanks and the command's name).
  std::map<std::string, std::string> sections;
  std::string* current = nullptr;
  static const std::regex heading("^   ([a-z-]+)$");
  std::smatch m;
  for (const std::string& line : lines(page)) {
    if (std::regex_match(line, m, heading)) {
      current = &sections[m[1]];
    } else if (!line.empty() && line[0] != ' ') {
      current = line == "EXIT STATUS" ? &sections[line] : nullptr;
    } else if (current != nullptr) {
      *current += line + "\n";
    }
  }
  for (const std::string& command : names) {
    ASSERT_TRUE(sections.contains(command)) << command << " has no section in\n" << page;
    for (const std::string& flag : flagsOf(command)) {
      const std::regex entry("(^|\n) +" + flag + "( |\n)");
      EXPECT_TRUE(std::regex_search(sections[command], entry))
          << command << " " << flag << " is not in the manual:\n"
          << sections[command];
    }
  }
  for (const char* status : {"0", "1", "2"}) {
    const std::regex entry(std::string("(^|\n) +") + status + "( |\n)");
    EXPECT_TRUE(std::regex_search(sections["EXIT STATUS"], entry)) << status;
  }
}

TEST(Manual, EveryCommandHasItsOwnDescription) {
  // The prose that the usage text cannot give is kept by hand, one line per command.
  std::ifstream prose(std::string(VANTLE_SOURCE_DIR) + "/packaging/manual/commands");
  std::set<std::string> described;
  for (std::string line; std::getline(prose, line);) {
    if (!line.empty() && line[0] != '#') described.insert(line.substr(0, line.find(' ')));
  }
  for (const std::string& command : commands()) {
    EXPECT_TRUE(described.contains(command))
        << command << " needs a line in packaging/manual/commands";
  }
}

TEST(Manual, ConfigurationPageShowsTheInstalledExample) {
  const std::string page = render(generated("vantle-client.conf.5.gz"));
  EXPECT_EQ(page.find("warning:"), std::string::npos) << page;
  for (const char* line : {"svn = /usr/bin/svn\n", "svnmucc = /usr/bin/svnmucc\n",
                           "ssh = /usr/bin/ssh\n", "-config string\n", "-wc string\n"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << " is not in\n" << page;
  }
}

// COMPREPLY after the completion function ran on these words, the last one being completed.
std::vector<std::string> complete(const std::vector<std::string>& words) {
  std::vector<std::string> args = {
      "-c",
      "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _vantle_client; "
      "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done",
      "bash", generated("vantle-client.bash")};
  args.insert(args.end(), words.begin(), words.end());
  return lines(mustRun("bash", args));
}

TEST(Completion, OffersCommandsFlagsAndFiles) {
  TempDir dir;
  writeFile(dir / "client.conf", "");
  writeFile(dir / "clone.txt", "");
  using Words = std::vector<std::string>;
  struct Case {
    Words words;
    Words reply;
  } cases[] = {
      {{"vantle-client", "zarar-st"}, {"zarar-status"}},
      {{"vantle-client", "he"}, {"help"}},
      {{"vantle-client", "sync", "-n"}, {"-no-working-copy", "-nwc"}},
      {{"vantle-client", "sync", "--re"}, {"--restore-set", "--reverse-reconcile-set"}},
      {{"vantle-client", "checkout", "-config", dir / "cl"},
       {dir / "client.conf", dir / "clone.txt"}},
      {{"vantle-client", "checkout", "--config", dir / "clie"}, {dir / "client.conf"}},
      {{"vantle-client", "checkout", "-timeout", ""}, {}},
      {{"vantle-client", "checkout", "-config", "/etc/x.conf", ""},
       {"-config", "-json", "-quiet", "-timeout", "-wc"}},
      {{"vantle-client", "checkout", "-nwc", "-"},
       {"-config", "-json", "-quiet", "-timeout", "-wc"}},
      {{"vantle-client", "version", ""}, {}},
      {{"vantle-client", "Sync", "-"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(complete(c.words), c.reply) << ::testing::PrintToString(c.words);
  }

  const std::vector<std::string> names = commands();
  Words everyCommand = {"help"};
  everyCommand.insert(everyCommand.end(), names.begin(), names.end());
  EXPECT_EQ(complete({"vantle-client", ""}), everyCommand);
  for (const std::string& command : names) {
    EXPECT_EQ(complete({"vantle-client", command, "-"}), flagsOf(command)) << command;
  }
}

TEST(Units, PassSystemdVerification) {
  if (std::system("command -v systemd-analyze >/dev/null") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  // The unit runs the installed program; here it runs the built one, which verify requires to
  // exist. Documentation= names pages that are only there once installed.
  TempDir dir;
  std::string service = readFile(generated("vantle-client-sync@.service"));
  const std::regex exec("ExecStart=[^ ]*/vantle-client ");
  ASSERT_TRUE(std::regex_search(service, exec)) << service;
  service = std::regex_replace(service, exec, "ExecStart=" + programPath() + " ");
  writeFile(dir / "vantle-client-sync@.service", service);
  writeFile(
      dir / "vantle-client-sync@.timer",
      readFile(std::string(VANTLE_SOURCE_DIR) + "/packaging/systemd/vantle-client-sync@.timer"));
  const std::string out =
      mustRun("sh", {"-c", "systemd-analyze verify --man=no \"$@\" 2>&1", "sh",
                     dir / "vantle-client-sync@.service", dir / "vantle-client-sync@wc-01.timer"});
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vantle::testing
