/*
 * Runs dump-load against a realm fixture and compares the loaded repository and the new working
 * copy with the source history. The suite shares one source dump and one realm, while each test
 * has its own target and state directories. An import is resumed by running the same command again
 * on the same state, so many tests stop a run with VANTLE_TEST_CRASH, change or inspect what it
 * left, and run it once more. Repositories are counted in the realm's directory to show that
 * repeated runs create just one for each import.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "base/process.h"
#include "base/uuid.h"
#include "support/cli_runner.h"
#include "support/realm_fixture.h"
#include "support/svn_repo.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// A repository with history worth carrying: nested directories, a binary file, properties, a
// branch made by copy and a deletion, over more than twenty revisions. Returns its dump.
std::string historyDump(const TempDir& dir) {
  std::string repo = dir / "src";
  mustRun("svnadmin", {"create", repo});
  std::string wc = dir / "src-wc";
  mustRun("svn", {"checkout", "-q", "file://" + repo, wc});
  auto svn = [&](std::vector<std::string> args) { return mustRun("svn", args, wc); };
  auto commit = [&](const std::string& message) { svn({"commit", "-q", "-m", message}); };
  writeFile(wc + "/trunk/docs/deep/er/notes.txt", "notes 0\n");
  writeFile(wc + "/trunk/readme.txt", "readme\n");
  std::string binary;
  // Holds all 256 byte values, NUL and line ends included, so any step that treats the content as
  // text shows up as a difference.
  for (int i = 0; i < 256; i++) binary += static_cast<char>(i);
  writeFile(wc + "/trunk/image.bin", binary);
  // trunk came into being with its files, but branches has none yet and must be made by hand.
  fs::create_directories(wc + "/branches");
  svn({"add", "-q", "trunk", "branches"});
  svn({"propset", "-q", "svn:mime-type", "application/octet-stream", "trunk/image.bin"});
  svn({"propset", "-q", "team:owner", "docs", "trunk/docs"});
  commit("layout");
  // The layout is r1, so edit i becomes r(i+1), up to r19. The image changes at edits 5, 10 and
  // 15, which are r6, r11 and r16. Branch, deletion and branch edit follow as r20 to r22.
  for (int i = 1; i <= 18; i++) {
    writeFile(wc + "/trunk/docs/deep/er/notes.txt", "notes " + std::to_string(i) + "\n");
    if (i % 5 == 0) writeFile(wc + "/trunk/image.bin", binary + std::to_string(i));
    commit("edit " + std::to_string(i));
  }
  svn({"copy", "-q", "trunk", "branches/b1"});
  commit("branch");
  svn({"delete", "-q", "trunk/readme.txt"});
  commit("delete");
  writeFile(wc + "/branches/b1/readme.txt", "readme on the branch\n");
  commit("branch edit");
  std::string dump = dir / "history.svndump";
  writeFile(dump, mustRun("svnadmin", {"dump", "-q", repo}));
  return dump;
}

// Every path of the repository at a revision, with the content of its files.
std::map<std::string, std::string> tree(const std::string& url, const std::string& rev,
                                        const TempDir& scratch) {
  // svn export refuses a directory that exists, so each URL and revision gets its own name, and
  // the export is removed again below.
  std::string out = scratch / ("export-" + std::to_string(std::hash<std::string>{}(url + rev)));
  mustRun("svn", {"export", "-q", "-r", rev, url, out});
  std::map<std::string, std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    std::string rel = fs::relative(e.path(), out);
    // The slash tells a directory from an empty file, whose value is an empty string.
    paths[rel] = e.is_directory() ? "/" : readFile(e.path());
  }
  fs::remove_all(out);
  return paths;
}

// svn writes the attributes of an XML element in no fixed order; this puts them in one.
std::string sortedAttributes(const std::string& xml) {
  // Matches start tags that have attributes and end in a plain ">". Whatever else the text holds
  // is copied as it stands.
  static const std::regex element(R"(<([\w-]+)((?:\s+[\w-]+="[^"]*")+)\s*>)");
  static const std::regex attribute(R"(([\w-]+)="[^"]*")");
  std::string out;
  auto last = xml.cbegin();
  for (std::sregex_iterator it(xml.begin(), xml.end(), element), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    // Needs a named string: the iterator below keeps pointing into it, and a temporary would be
    // gone by then.
    std::string attrs = (*it)[2];
    std::vector<std::string> sorted;
    for (std::sregex_iterator a(attrs.begin(), attrs.end(), attribute); a != end; ++a) {
      sorted.push_back((*a)[0]);
    }
    // For example, a path element with kind="dir" before action="A" comes out as <path action="A"
    // kind="dir">, with single spaces where svn broke the line.
    std::sort(sorted.begin(), sorted.end());
    out += "<" + (*it)[1].str();
    for (const auto& a : sorted) out += " " + a;
    out += ">";
    last = (*it)[0].second;
  }
  out.append(last, xml.cend());
  return out;
}

// The static members live for the whole suite, so the shared realm keeps the repositories of
// earlier tests. A test that counts them there must compare with a count taken at its start or use
// a realm of its own.
class DumpLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = new TempDir;
    // The dump is a file inside scratch, so scratch must exist first and outlive the tests.
    dump = historyDump(*scratch);
    realm = new RealmFixture;
  }
  static void TearDownTestSuite() {
    delete realm;
    delete scratch;
  }

  // The command's arguments for an import from this test's directory into `realmDir`'s realm.
  std::vector<std::string> args(const std::string& name = "history",
                                const std::string& source = dump,
                                const RealmFixture& server = *realm) const {
    // Tests edit this list by position: the target is element 6, and the svn path with its flag
    // must stay the last two. The default arguments are evaluated at each call, when the suite has
    // already set dump and realm.
    return {"dump-load",   "-profile", server.dir() + "/client-profile.json",
            "-dump",       source,     "-target",
            target(),      "-state",   state(),
            "-name",       name,       "-svn",
            "/usr/bin/svn"};
  }
  std::string target() const { return dir / "wc"; }
  std::string state() const { return dir / "state"; }
  static std::vector<std::string> repositories(const RealmFixture& server) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(server.dir() + "/repos")) {
      // A new realm already has this one, so leaving it out makes the count that of imported
      // repositories.
      if (e.path().filename() != "service") out.push_back(e.path().filename());
    }
    return out;
  }
  static std::string repoURL(const std::string& id) {
    return "svn+ssh://_vantle-client@127.0.0.1/" + id;
  }
  static std::string fileURL(const RealmFixture& server, const std::string& id) {
    // Reads the repository straight from disk, so what the tests see does not depend on the client
    // or its ssh connection.
    return "file://" + server.dir() + "/repos/" + id;
  }

  static inline TempDir* scratch = nullptr;
  static inline std::string dump;
  static inline RealmFixture* realm = nullptr;
  TempDir dir;
};

TEST_F(DumpLoadTest, LoadsTheHistoryAndLeavesACleanWorkingCopy) {
  CliRun first = runCli(args());
  ASSERT_EQ(first.status, 0) << first.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first.out, m, std::regex("repo_id=(\\S+) .*\n"))) << first.out;
  std::string id = m[1];
  EXPECT_EQ(first.out, "repo_id=" + id + " repo_url=" + repoURL(id) + " wc=" + target() + "\n");
  EXPECT_EQ(first.err, "");

  std::string source = "file://" + scratch->path() + "/src";
  std::string loaded = fileURL(*realm, id);
  std::string log = sortedAttributes(mustRun("svn", {"log", "-v", "--xml", source}));
  // Both checks are on the source: they make sure it really has a copy and a deletion, without
  // which equal logs would prove less. The two attributes are neighbours only because of the
  // sorting.
  EXPECT_NE(log.find("<path action=\"A\" copyfrom-path=\"/trunk\""), std::string::npos) << log;
  EXPECT_NE(log.find("<path action=\"D\""), std::string::npos);
  EXPECT_EQ(sortedAttributes(mustRun("svn", {"log", "-v", "--xml", loaded})), log);
  // HEAD is r22, r7 is edit 6 and r19 is edit 18, the last revision before the branch.
  for (const char* rev : {"HEAD", "7", "19"}) {
    EXPECT_EQ(tree(loaded, rev, dir), tree(source, rev, dir)) << "r" << rev;
  }
  // The property was set on trunk/docs only, so it can be on the branch just by way of the copy.
  EXPECT_EQ(mustRun("svn", {"propget", "team:owner", loaded + "/branches/b1/docs"}), "docs\n");
  EXPECT_EQ(mustRun("svn", {"status", target()}), "");
  EXPECT_EQ(mustRun("svn", {"info", "--show-item", "url", target()}), repoURL(id) + "\n");
  EXPECT_FALSE(fs::exists(state() + "/carrier"));

  std::string job = readFile(state() + "/job.json");
  CliRun second = runCli(args());
  ASSERT_EQ(second.status, 0) << second.err;
  // Without repo_id, unlike the first run: the finished import is checked and reported, and its
  // job file stays unchanged byte for byte.
  EXPECT_EQ(second.out, "repo_url=" + repoURL(id) + " wc=" + target() + "\n");
  EXPECT_EQ(readFile(state() + "/job.json"), job);
  EXPECT_EQ(mustRun("svn", {"status", target()}), "");

  writeFile(target() + "/trunk/image.bin", "changed");
  CliRun changed = runCli(args());
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.err,
            "dump-load: completed import target changed: working copy is not clean at "
            "trunk/image.bin (modified)\n");
}

// Off a terminal, -progress names each step of the import at the interval, also while svn
// commits or checks out and no byte is counted (here an svn that waits before each run).
TEST_F(DumpLoadTest, ProgressLinesNameEachStep) {
  // Waiting 0.3 s at an interval of 50 ms leaves room for about six lines in each svn run.
  const std::string slowSvn = dir / "slow-svn";
  writeFile(slowSvn, "#!/bin/sh\nsleep 0.3\nexec /usr/bin/svn \"$@\"\n");
  fs::permissions(slowSvn, fs::perms::owner_all);
  std::vector<std::string> a = args();
  a.back() = slowSvn;
  a.insert(a.end(), {"-progress", "50ms"});
  CliRun r = runCli(a);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("repo_id=\\S+ repo_url=\\S+ wc=\\S+\n"))) << r.out;
  const std::regex shape(
      "dump-load: progress phase=(carrier done=[0-9]+ total=[0-9]+|provisioning done=- total=-|"
      "import done=- total=[0-9]+|load done=- total=-|checkout done=- total=-) rate=([0-9]+|-) "
      "left=([0-9]+|-) elapsed=[0-9]+");
  std::set<std::string> phases;
  for (const auto& l : linesOf(r.err)) {
    EXPECT_TRUE(std::regex_match(l, shape)) << l;
    phases.insert(l.substr(0, l.find(" done=")));
  }
  // Only the phases that wait for the slow svn are required. Another one may be over before the
  // first interval ends and print nothing.
  EXPECT_TRUE(phases.contains("dump-load: progress phase=import")) << r.err;
  EXPECT_TRUE(phases.contains("dump-load: progress phase=checkout")) << r.err;
}

TEST_F(DumpLoadTest, ResumesAfterBeingKilledAtEveryDurableStep) {
  // The realm loses the result of one load request, which is the single run below that may end
  // with status 1 instead of being killed.
  RealmFixture lossy(
      {"--drop-mid-result", "--fault-type", "LOAD_REPOSITORY_DUMP", "--fault-count", "1"});
  // Each run is killed right after the first durable write it makes, so every write is a
  // boundary some run stops at.
  int killed = 0, uncertain = 0;
  CliRun run;
  for (int i = 0; i < 30; i++) {
    run = runCli(args("resumed", dump, lossy), {"VANTLE_TEST_CRASH=*:after-syncdir:1"});
    if (run.status == 0) break;
    if (run.status == 1) {
      EXPECT_TRUE(run.err.starts_with(
          "dump-load: LOAD_REPOSITORY_DUMP response uncertain; rerun with the same --state: "))
          << run.err;
      uncertain++;
    } else {
      killed++;
    }
  }
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(uncertain, 1);
  // A lower bound, so that further durable writes do not break the test, while a hook that stopped
  // firing would.
  EXPECT_GE(killed, 12);
  auto job = nlohmann::json::parse(readFile(state() + "/job.json"));
  // The request ID is derived from the stored operation ID, so each rerun asks under the same ID
  // and the server's answer can be found by it.
  std::string loadRequest =
      Uuid::nameBased(Uuid::NamespaceOID, job["operation_id"].get<std::string>() + ":load-request")
          .str();
  EXPECT_TRUE(fs::exists(lossy.dir() + "/control/answers/" + loadRequest + ".json"));
  EXPECT_EQ(repositories(lossy).size(), 1u);

  // The steps outside the durable writer: the carrier copy, the staged checkout, the rename.
  TempDir other;
  std::vector<std::string> again = args("staged", dump, lossy);
  for (auto& a : again) {
    if (a == target()) a = other / "wc";
    if (a == state()) a = other / "state";
  }
  // The points stand in the order an import reaches them, because each run resumes where the one
  // before was stopped.
  for (const char* point : {"dump.svndump:after-copy", "wc:after-checkout", "wc:before-rename"}) {
    CliRun stopped = runCli(again, {std::string("VANTLE_TEST_CRASH=") + point});
    EXPECT_EQ(stopped.status, -1) << point << ": " << stopped.err;
  }
  // The checkout is made elsewhere and renamed into place, so a stopped run leaves no half-made
  // target.
  EXPECT_EQ(fs::exists(other / "wc"), false);
  CliRun done = runCli(again);
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(mustRun("svn", {"status", other / "wc"}), "");
  EXPECT_EQ(repositories(lossy).size(), 2u);
}

TEST_F(DumpLoadTest, Refusals) {
  std::string bad = dir / "bad.svndump";
  // The colon after "version" is missing.
  writeFile(bad, "SVN-fs-dump-format-version 2\n\nUUID: x\n");
  CliRun r = runCli(args("bad", bad));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dump-load: dump header is invalid\n");
  EXPECT_FALSE(fs::exists(state() + "/carrier/dump.svndump"));

  // Relies on the state of the failed run above: its job is stored under the name "bad".
  r = runCli(args("other", bad));
  EXPECT_EQ(r.err, "dump-load state: existing state belongs to a different import\n");

  std::string shortDump = dir / "short.svndump";
  writeFile(shortDump, "SVN-fs-dump-format-version:");
  fs::remove_all(state());
  r = runCli(args("short", shortDump));
  EXPECT_EQ(r.err, "dump-load: dump must be a nonempty regular file\n");

  fs::remove_all(state());
  writeFile(state() + "/stray", "");
  r = runCli(args());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dump-load state: state directory is not empty and has no job\n");

  // Stopped after the carrier's digest was recorded, the carrier is then changed.
  fs::remove_all(state());
  // Counts writes of job.json alone: the first creates the job, the second adds the digest.
  r = runCli(args(), {"VANTLE_TEST_CRASH=job.json:after-syncdir:2"});
  ASSERT_EQ(r.status, -1) << r.err;
  writeFile(state() + "/carrier/dump.svndump", readFile(dump) + "\n");
  r = runCli(args());
  EXPECT_EQ(r.err, "dump-load: stored carrier digest changed\n");

  std::vector<std::string> inside = args();
  inside[6] = state() + "/wc";
  r = runCli(inside);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "dump-load: target and state must be separate\n");

  std::vector<std::string> stray = args();
  stray.push_back("extra");
  r = runCli(stray);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
}

// svn's first run comes after the server has created the repository, and ssh's with it: a tool
// that cannot run is found before the server is asked for anything, and the import then resumes.
TEST_F(DumpLoadTest, MissingToolsAreRefusedBeforeTheServerIsAsked) {
  const std::string answers = realm->dir() + "/control/answers";
  auto answered = [&] {
    // The braces stand for the end iterator, so this counts the answer files. The directory may
    // not exist before the first answer.
    return fs::exists(answers) ? std::distance(fs::directory_iterator(answers), {}) : 0;
  };
  const auto repos = repositories(*realm);
  const auto before = answered();
  struct Case {
    std::vector<std::string> tools;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-svn", "/nonexistent/svn"},
       "dump-load: checkout initial repository: starting 'checkout' failed: fork/exec "
       "/nonexistent/svn: no such file or directory\n"},
      {{"-svn", "/usr/bin/svn", "-ssh", "/nonexistent/ssh"},
       "dump-load: checkout initial repository: starting 'checkout' failed: fork/exec "
       "/nonexistent/ssh: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> run = args();
    // Drops -svn and its path, which each case replaces.
    run.resize(run.size() - 2);
    run.insert(run.end(), c.tools.begin(), c.tools.end());
    CliRun r = runCli(run);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(repositories(*realm), repos);
    EXPECT_EQ(answered(), before);
  }
  // Uses the state the refused runs left. The tool paths may differ between runs without making it
  // a different import.
  CliRun resumed = runCli(args());
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(repositories(*realm).size(), repos.size() + 1);
}

TEST_F(DumpLoadTest, RefusesACarrierCommittedInMoreThanOneRevision) {
  // Stopped right after the provisioning operation was created (the fourth durable write, after
  // the job, the carrier and the job with the carrier's digest); the stored operation then
  // claims a carrier published at revision 2.
  CliRun r = runCli(args(), {"VANTLE_TEST_CRASH=*:after-syncdir:4"});
  ASSERT_EQ(r.status, -1) << r.err;
  fs::path file = *fs::directory_iterator(state() + "/provisioning");
  // The ordered type keeps the keys in their stored order, so that only the values set below
  // change.
  auto op = nlohmann::ordered_json::parse(readFile(file));
  op["state"] = "active";
  op["repo_id"] = "8d0c3a52-4f6e-4b71-9a1d-2e5f7c9b0a14";
  op["repo_url"] = repoURL(op["repo_id"]);
  op["revision"] = 2;
  op["paths"] = 2;
  writeFile(file, op.dump(2) + "\n");
  r = runCli(args());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "dump-load: carrier repository is not a single r1 commit (state=active revision=2)\n");
}

}  // namespace
}  // namespace vantle::testing
