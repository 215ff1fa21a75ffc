/*
 * Writes client profile files into a temporary directory, loads them through Profile::Load and
 * checks either the parsed fields or the exact error text. The cases start from the one valid
 * document that validProfile builds and change a single part of it, so a failure points at one
 * rule. Later tests change the text around the JSON object instead of its members. The last test
 * covers StateDirName, which turns a profile ID into a directory name and needs no file.
 */
#include "foundation/client_profile.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/json.h"
#include "support/temp_dir.h"

namespace vantle::foundation {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Leaves out session_timeout on purpose: the member is optional, and the tests rely on its absence
// to see the default. Callers get a fresh copy, which they may change freely.
OrderedJson validProfile() {
  return {
      {"schema", "vantle.client-profile/v1"},
      {"server_id", "realm-a"},
      {"display_name", "Realm A"},
      {"address", "files.example.test"},
      {"client_id", "6f1c9a2e-0b7d-4e58-9a3c-2d4e6f809abc"},
      {"identity_file", "/home/u/.vantle/id_ed25519"},
      {"known_hosts", "/home/u/.vantle/known_hosts"},
      {"ssh_port", 2222},
      {"service_url", "svn+ssh://files.example.test/realm-a/service"},
      {"service_working_copy", "/home/u/.vantle/service"},
      {"relative_view_path", "views/main"},
      {"cache_path", "/home/u/.vantle/cache"},
      {"poll_interval", "30s"},
  };
}

TEST(ClientProfile, LoadsAValidFile) {
  TempDir tmp;
  auto p = Profile::Load(
      tmp.file("client-profile.json", dumpJson(validProfile(), JsonLayout::Indented)));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->ServerID, "realm-a");
  EXPECT_EQ(p->DisplayName, "Realm A");
  EXPECT_EQ(p->Address, "files.example.test");
  EXPECT_EQ(p->ClientID, "6f1c9a2e-0b7d-4e58-9a3c-2d4e6f809abc");
  EXPECT_EQ(p->IdentityFile, "/home/u/.vantle/id_ed25519");
  EXPECT_EQ(p->KnownHosts, "/home/u/.vantle/known_hosts");
  EXPECT_EQ(p->SSHPort, 2222);
  EXPECT_EQ(p->ServiceURL, "svn+ssh://files.example.test/realm-a/service");
  EXPECT_EQ(p->ServiceWC, "/home/u/.vantle/service");
  EXPECT_EQ(p->RelativeViewPath, "views/main");
  EXPECT_EQ(p->CachePath, "/home/u/.vantle/cache");
  EXPECT_EQ(p->PollInterval, 30s);
  // An absent session_timeout stays 0s in the field, and only SVNTimeout() turns that zero into 30
  // minutes. Code that needs a usable limit must therefore go through the method.
  EXPECT_EQ(p->SessionTimeout, 0s);
  EXPECT_EQ(p->SVNTimeout(), 30min);

  // The missing file is reported with its path and the system's reason, not as a decoding error.
  EXPECT_EQ(Profile::Load(tmp.path("absent.json")).error().message(),
            "open " + tmp.path("absent.json") + ": no such file or directory");
}

// Each case changes one member of a valid profile (nullopt removes it).
TEST(ClientProfile, MemberRulesInLoadAndValidate) {
  // One message serves two members. For server_id, a leading space, an inner tab and a slash are
  // refused, while a colon is accepted, because StateDirName can escape it later.
  const std::string schema = "client profile schema or server ID is invalid";
  // Shared by address, port and service URL. The port range is 1 to 65535, so 0 and 65536 fail and
  // 65535 passes; an address of blanks counts as missing.
  const std::string transport = "client profile transport is invalid";
  // The path is judged by where it ends up, not by its spelling: "a/../b" comes to "b" and passes,
  // while "a/../.." climbs above the start and fails. The root itself, written as "" or ".", is
  // refused too.
  const std::string view = "client profile view path is invalid";
  // The interval is required, must be above zero and needs a unit, so "5" fails. White space
  // around it is ignored: " 1m30s\t" passes.
  const std::string poll = "client profile poll interval is invalid";
  // Both ends of the range are allowed: 1m and 24h pass, 59s and 24h1s fail. A blank value is
  // accepted, unlike an unreadable one such as "soon".
  const std::string timeout = "client profile session timeout is invalid";
  struct Case {
    std::string key;
    // Holds any JSON type, not just strings, so that a case can also give a member the wrong type,
    // such as "22" for the port.
    std::optional<OrderedJson> value;
    std::string want;  // empty: accepted
  } cases[] = {
      {"extra", "x", "decode client profile: unknown member \"extra\""},
      {"ssh_port", "22",
       "decode client profile: member \"ssh_port\": expected an integer, found a string"},
      {"schema", "vantle.client-profile/v2", schema},
      {"server_id", " realm", schema},
      {"server_id", "realm\tb", schema},
      {"server_id", "a/b", schema},
      {"server_id", "a:b", ""},
      {"client_id", "not-a-uuid", "client profile client ID must be UUID"},
      {"client_id", "{6F1C9A2E-0B7D-4E58-9A3C-2D4E6F809ABC}", ""},
      {"identity_file", "id_ed25519", "client profile paths must be absolute"},
      {"cache_path", std::nullopt, "client profile paths must be absolute"},
      {"ssh_port", 0, transport},
      {"ssh_port", 65536, transport},
      {"ssh_port", 65535, ""},
      {"address", "   ", transport},
      {"service_url", std::nullopt, transport},
      {"poll_interval", "0s", poll},
      {"poll_interval", "-5s", poll},
      {"poll_interval", "5", poll},
      {"poll_interval", std::nullopt, poll},
      {"poll_interval", " 1m30s\t", ""},
      {"session_timeout", "59s", timeout},
      {"session_timeout", "24h1s", timeout},
      {"session_timeout", "soon", timeout},
      {"session_timeout", "1m", ""},
      {"session_timeout", "24h", ""},
      {"session_timeout", "  ", ""},
      {"relative_view_path", "", view},
      {"relative_view_path", ".", view},
      {"relative_view_path", "..", view},
      {"relative_view_path", "/x", view},
      {"relative_view_path", "../x", view},
      {"relative_view_path", "a/../..", view},
      {"relative_view_path", "a/b", ""},
      {"relative_view_path", "./a", ""},
      {"relative_view_path", "a/../b", ""},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    // Rebuilt for each case so that one case's change can't leak into the next.
    OrderedJson doc = validProfile();
    if (c.value) {
      // Replaces a member that exists and adds one that doesn't, which is how "extra" and
      // "session_timeout" get into the document.
      doc[c.key] = *c.value;
    } else {
      doc.erase(c.key);
    }
    auto p = Profile::Load(tmp.file("p.json", dumpJson(doc, JsonLayout::Compact)));
    // error() is read only when loading failed; success maps to the empty string, which is what
    // accepted cases hold in want.
    EXPECT_EQ(p ? "" : p.error().message(), c.want)
        << c.key << " = " << (c.value ? c.value->dump() : "absent");
  }
}

TEST(ClientProfile, SessionTimeoutAndLetterCaseOfKeys) {
  TempDir tmp;
  OrderedJson doc = validProfile();
  // The lower-case key has to go first, or the document would hold the same member under two
  // spellings.
  doc.erase("schema");
  doc["Schema"] = "vantle.client-profile/v1";
  doc["SESSION_TIMEOUT"] = "1h";
  auto p = Profile::Load(tmp.file("p.json", dumpJson(doc, JsonLayout::Compact)));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->SessionTimeout, 1h);
  // A timeout given in the file is used as it is, in place of the 30-minute default.
  EXPECT_EQ(p->SVNTimeout(), 1h);
}

TEST(ClientProfile, OnlyWhiteSpaceMayFollowTheObject) {
  const std::string object = dumpJson(validProfile(), JsonLayout::Compact);
  // In the long case, 1 << 20 = 1048576 spaces follow the object, so the x lies past the first
  // 1048576 bytes whatever the object's own length.
  struct Case {
    std::string text, want;
  } cases[] = {
      {object + "\n \r\n\t", ""},
      {object + "{}", "client profile contains trailing data"},
      {object + " x", "client profile contains trailing data"},
      {object + "\n" + object, "client profile contains trailing data"},
      // Only the first MiB is read: what lies beyond it is never seen.
      {object + std::string(1 << 20, ' ') + "x", ""},
      {"[]", "decode client profile: expected an object, found an array"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    auto p = Profile::Load(tmp.file("p.json", c.text));
    // Labels a failure with the last eight bytes, since one text is over a MiB long. Shorter texts
    // such as "[]" are shown from their start, which keeps the subtraction from wrapping around.
    EXPECT_EQ(p ? "" : p.error().message(), c.want)
        << c.text.substr(c.text.size() > 8 ? c.text.size() - 8 : 0);
  }
  auto broken = Profile::Load(tmp.file("p.json", "{\"schema\": "));
  ASSERT_FALSE(broken.has_value());
  // Only the start of the message is compared, so the parser's own wording after it may change.
  EXPECT_TRUE(broken.error().message().starts_with("decode client profile: invalid JSON"))
      << broken.error().message();
}

// A refused byte becomes '+' and two upper-case hex digits: ':' is 0x3A, so "a:b" gives "a+3Ab".
// The plus sign is escaped as well, otherwise an ID that already contains "+3A" could clash with
// an escaped one.
TEST(StateDirName, EscapesWhatSomeFileSystemsRefuse) {
  // Windows device names get only their first letter escaped, in either letter case and also
  // before an extension; CONSOLE and COM10 merely resemble them and stay. A dot or space is
  // escaped at the end of a name. Slashes and valid UTF-8 pass through, while the stray byte 0xFF
  // turns into the replacement character EF BF BD.
  struct Case {
    std::string id, want;
  } cases[] = {
      {"a:b", "a+3Ab"},
      {"name.", "name+2E"},
      {"name ", "name+20"},
      {"NUL", "+4EUL"},
      {"CON", "+43ON"},
      {"nul.txt", "+6Eul.txt"},
      {"com1.txt", "+63om1.txt"},
      {"++", "+2B+2B"},
      {"CONSOLE", "CONSOLE"},
      {"COM10", "COM10"},
      {"a\tb\x7f", "a+09b+7F"},
      {"*?\"<>|", "+2A+3F+22+3C+3E+7C"},
      {"dir/sub\\x", "dir/sub\\x"},
      {"żółw", "żółw"},
      {"a\xff", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto got = StateDirName(c.id);
    ASSERT_TRUE(got.has_value()) << c.id;
    EXPECT_EQ(*got, c.want) << c.id;
  }
  EXPECT_EQ(StateDirName("").error().message(), "server profile ID is empty");
}

}  // namespace
}  // namespace vantle::foundation
