// The validators that several ticket types share, on the edge cases their messages name.
#include "control/validators.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/base64.h"
#include "support/error_text.h"

namespace vantle::control {
namespace {

// Two different identifiers let one record carry distinct values in its identifier fields, as
// validManifest does.
constexpr char kValidId[] = "6f1c2b8e-3d4a-4b5c-9d6e-7f8091a2b3c4";
constexpr char kValidId2[] = "0d9e4c52-8b1f-4e0a-a6f3-2c7d5b9e1a08";

using testing::textOf;

// An authorized-keys line of an Ed25519 key, built from the key's wire form.
std::string ed25519Line(std::string_view suffix = "") {
  // The length 19 must be given because the text holds zero bytes, at which a plain C string would
  // stop. It counts a 4-byte length of 11, the 11 letters of the algorithm name, and a 4-byte
  // length of 32 for the key that follows.
  std::string blob("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  // The key bytes can be arbitrary, as only their number has to match the 32 announced before
  // them. The blob comes to 19 + 32 = 51 bytes, a multiple of three, so its Base64 text needs no
  // padding.
  blob += std::string(32, '\x07');
  return "ssh-ed25519 " + encodeBase64(blob, Base64::Standard) + std::string(suffix);
}

TEST(SharedValidators, PlainEmail) {
  // Every refusal gives this one text, so the rows cannot tell which rule fired; each should
  // therefore break a single rule.
  const std::string bad = "must be a plain mailbox address";
  struct Case {
    std::string in, want, error;
  };
  // White space is trimmed at the ends but refused inside. The length limit falls between 254 and
  // 255 bytes: 250 letters plus the four of "@b.c" pass, 251 plus four do not. The domain needs no
  // dot, as "a@b" shows.
  const Case cases[] = {
      {" ana@example.org\n", "ana@example.org", ""},
      {"a@b", "a@b", ""},
      {std::string(250, 'a') + "@b.c", std::string(250, 'a') + "@b.c", ""},  // 254 bytes
      {std::string(251, 'a') + "@b.c", "", bad},
      {"", "", bad},
      {"Ana <ana@example.org>", "", bad},
      {"ana @example.org", "", bad},
      {"ana@exa\tmple.org", "", bad},
      {"ana@@example.org", "", bad},
      {"a@b@c", "", bad},
      {"@example.org", "", bad},
      {"ana@", "", bad},
      {"ana.example.org", "", bad},
  };
  for (const Case& c : cases) {
    // The value is read only on success; refused rows leave want empty and it is never compared.
    Outcome<std::string> got = validatePlainEmail(c.in);
    EXPECT_EQ(got ? "" : got.error().message(), c.error) << c.in;
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SharedValidators, Paths) {
  // The "L" is the label handed to validatePublicSharePath, so these texts also check that the
  // label leads the message.
  const std::string canonical = "L is not a canonical repository-relative path";
  const std::string relative = "L contains a relative segment";
  struct Case {
    std::string in, want;
  };
  // The two messages divide the faults in a way that is easy to upset: a double slash inside the
  // path is "not canonical", but a trailing slash counts as a relative segment, like "." and "..".
  // Spaces are refused at the ends and allowed within a name, as in "docs/a b/c.txt".
  const Case cases[] = {
      {"docs", ""},           {"docs/a b/c.txt", ""},
      {"", canonical},        {" docs", canonical},
      {"docs\n", canonical},  {"/docs", canonical},
      {"docs\\a", canonical}, {std::string("do\0cs", 5), canonical},
      {"docs//a", canonical}, {"docs/", relative},
      {"./docs", relative},   {"docs/../etc", relative},
      {"..", relative},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textOf(validatePublicSharePath("L", c.in)), c.want) << c.in;
  }
  // Lock release paths have their own messages, without a label, but treat a trailing slash the
  // same way.
  EXPECT_EQ(textOf(validateLockReleasePath("a/")), "lock release path contains a relative segment");
  EXPECT_EQ(textOf(validateLockReleasePath("a/\rb")),
            "lock release path is too long or contains a line break");
  // The limit is inclusive: 4096 bytes pass and 4097 do not. Excess length and a line break share
  // one message.
  EXPECT_EQ(textOf(validateLockReleasePath(std::string(4096, 'a'))), "");
  EXPECT_EQ(textOf(validateLockReleasePath(std::string(4097, 'a'))),
            "lock release path is too long or contains a line break");
}

TEST(SharedValidators, ObservedLockIDAndRemovalCode) {
  // The shortest form here is an ordinary token and the longest sits exactly on the limit of 2048
  // bytes. Only the size is printed on failure, to keep 2048 letters out of the log.
  for (std::string ok : {std::string("opaquelocktoken:1"), std::string(2048, 'x')}) {
    EXPECT_EQ(textOf(validateObservedLockID(ok)), "") << ok.size();
  }
  // The length 5 keeps the part after the zero byte; without it the string would end at "lo" and
  // the row would test a valid identifier instead.
  for (std::string bad : {std::string(), std::string(2049, 'x'), std::string(" lock"),
                          std::string("lo\nck"), std::string("lo\0ck", 5)}) {
    EXPECT_EQ(textOf(validateObservedLockID(bad)), "observed_lock_id is invalid") << bad;
  }
  // Twelve characters is the shortest code accepted; the first refused row has eleven.
  EXPECT_TRUE(validRealmRemovalOTP("ABCDEFGH2345"));
  // The text is 66 bytes long yet passes, so white space is trimmed before the limit of 64 is
  // applied.
  EXPECT_TRUE(validRealmRemovalOTP(" " + std::string(64, '7') + "\n"));
  // The three rows of twelve characters have a good length and fail on their alphabet alone: 1 and
  // 8 lie just outside the digits 2 to 7 of Base32, and lower case is not folded.
  for (const std::string& bad :
       {std::string("ABCDEFGH234"), std::string("ABCDEFGH2341"), std::string("ABCDEFGH2348"),
        std::string("abcdefgh2345"), std::string(65, 'A')}) {
    EXPECT_FALSE(validRealmRemovalOTP(bad)) << bad;
  }
}

TEST(SharedValidators, RecoveryPublicKey) {
  const std::string bad = "must be one comment-free Ed25519 public key";
  EXPECT_EQ(textOf(validateRecoveryPublicKey(ed25519Line())), "");
  EXPECT_EQ(textOf(validateRecoveryPublicKey("  " + ed25519Line() + "\n")), "");
  // The same wire form with another algorithm: 4 + 7 + 4 + 1 = 16 bytes. It is cut short as an RSA
  // key, which does not matter because the algorithm name should already refuse it.
  std::string rsaBlob("\0\0\0\x07ssh-rsa\0\0\0\x01\x03", 16);
  // The row that puts the RSA blob behind an "ssh-ed25519" label shows that the name inside the
  // blob counts, not just the word before it. Options in front, a comment behind and a second line
  // are refused even though the key itself is good.
  const std::string refused[] = {
      ed25519Line(" backup@host"),
      "restrict " + ed25519Line(),
      ed25519Line("\n") + ed25519Line(),
      "ssh-ed25519",
      "ssh-ed25519 AAAA",
      "ssh-rsa " + encodeBase64(rsaBlob, Base64::Standard),
      "ssh-ed25519 " + encodeBase64(rsaBlob, Base64::Standard),
      "",
  };
  for (const std::string& key : refused) {
    EXPECT_EQ(textOf(validateRecoveryPublicKey(key)), bad) << key;
  }
}

// A manifest that passes as it stands, with creation before the download limit and that before the
// grace limit. Each row starts from a new copy and breaks one thing, so this base must stay valid
// or the expected messages lose their meaning.
RealmRecoveryManifest validManifest() {
  auto t = [](const char* text) { return *parseRFC3339(text); };
  return {.Schema = "vantle.realm-recovery-manifest/v1",
          .OperationID = kValidId,
          .RealmID = kValidId2,
          .Archives = {{kValidId, kValidId2, std::string(64, 'a'), 10}},
          .DownloadUntil = t("2025-02-10T00:00:00Z"),
          .AdminGraceUntil = t("2025-03-01T00:00:00Z"),
          .CreatedAt = t("2025-01-31T00:00:00Z")};
}

TEST(SharedValidators, RecoveryManifest) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because these lambdas capture nothing; a row that needs a
    // local variable would call for std::function, as in the share test below.
    void (*change)(RealmRecoveryManifest&);
    std::string want;
  };
  // The times may be equal but not reversed, and a missing one gives the same message as a
  // reversed one. Size is inclusive at 2^50. A digest of 63 characters fails as "archive is
  // invalid", while 64 characters that are not hex get the separate digest message.
  const Case cases[] = {
      {"valid", [](RealmRecoveryManifest&) {}, ""},
      {"upper-case digest",
       [](RealmRecoveryManifest& m) { m.Archives[0].SHA256 = std::string(64, 'F'); }, ""},
      {"largest archive",
       [](RealmRecoveryManifest& m) { m.Archives[0].Size = std::int64_t{1} << 50; }, ""},
      {"equal times",
       [](RealmRecoveryManifest& m) { m.DownloadUntil = m.AdminGraceUntil = m.CreatedAt; }, ""},
      {"schema", [](RealmRecoveryManifest& m) { m.Schema = "vantle.realm-recovery-manifest/v2"; },
       "schema is invalid"},
      {"operation", [](RealmRecoveryManifest& m) { m.OperationID = "op"; },
       "operation_id must be UUID: invalid UUID length: 2"},
      {"realm", [](RealmRecoveryManifest& m) { m.RealmID = ""; },
       "realm_id must be UUID: invalid UUID length: 0"},
      {"no creation", [](RealmRecoveryManifest& m) { m.CreatedAt.reset(); },
       "retention is invalid"},
      {"download before creation",
       [](RealmRecoveryManifest& m) { m.DownloadUntil = *m.CreatedAt - std::chrono::seconds(1); },
       "retention is invalid"},
      {"grace before download",
       [](RealmRecoveryManifest& m) {
         // This gives 2025-02-09T23:59:59Z, still after creation, so only the order of download
         // and grace is broken.
         m.AdminGraceUntil = *m.DownloadUntil - std::chrono::seconds(1);
       },
       "retention is invalid"},
      {"no grace", [](RealmRecoveryManifest& m) { m.AdminGraceUntil.reset(); },
       "retention is invalid"},
      {"archive id", [](RealmRecoveryManifest& m) { m.Archives[0].ArchiveID = "a"; },
       "archive is invalid"},
      {"repeated archive", [](RealmRecoveryManifest& m) { m.Archives.push_back(m.Archives[0]); },
       "archive is invalid"},
      {"negative size", [](RealmRecoveryManifest& m) { m.Archives[0].Size = -1; },
       "archive is invalid"},
      {"huge size",
       [](RealmRecoveryManifest& m) { m.Archives[0].Size = (std::int64_t{1} << 50) + 1; },
       "archive is invalid"},
      {"short digest",
       [](RealmRecoveryManifest& m) { m.Archives[0].SHA256 = std::string(63, 'a'); },
       "archive is invalid"},
      {"digest not hex",
       [](RealmRecoveryManifest& m) { m.Archives[0].SHA256 = std::string(64, 'g'); },
       "archive digest is invalid"},
  };
  for (const Case& c : cases) {
    RealmRecoveryManifest m = validManifest();
    c.change(m);
    EXPECT_EQ(textOf(validateRealmRecoveryManifest(m)), c.want) << c.name;
  }
}

// The base share is open: no recipients and no password. Both objects lie below "docs", their
// identifiers have 16 characters, the shortest length accepted, and the second leaves its size
// unset to show that size is optional.
PublicShareDeclaration share() {
  return {.RepoID = kValidId,
          .SourceRoot = "docs",
          .Slug = "annual-report",
          .ObjectMap = {{"abcdefghij012345", "docs/a", "a.pdf", 12},
                        {"abcdefghij012346", "docs/sub/b", "b.pdf", std::nullopt}}};
}

TEST(SharedValidators, PublicShareDeclaration) {
  // A complete verifier that is valid by itself, so a refusal of the closed share comes from
  // combining it with recipients, and that of the long one from the 512 letters added.
  const std::string verifier =
      "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHRzYWx0c2FsdA$"
      "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
  using D = PublicShareDeclaration;
  struct Case {
    const char* name;
    // std::function rather than a function pointer, because some rows capture verifier by
    // reference. The calls are made while verifier is still in scope.
    std::function<void(D&)> change;
    std::string want;
  };
  // Counts are checked before contents: 257 copies of one address report the limit and not a
  // duplicate, and resize(4097) adds empty objects that are never reported one by one. Indexes in
  // messages start at zero. The prefix test works on whole segments, so "docsx/a" is outside
  // "docs", and "docs" itself is refused as well.
  const Case cases[] = {
      {"valid", [](D&) {}, ""},
      {"whole repository",
       [](D& d) {
         // "." stands for the whole repository, so "x" is accepted although it is not under
         // "docs". An empty source root is not a substitute for it and is refused further down.
         d.SourceRoot = ".";
         d.ObjectMap[0].RepoPath = "x";
       },
       ""},
      {"open with password", [&](D& d) { d.PasswordHash = verifier; }, ""},
      {"closed",
       [](D& d) {
         // Naming recipients is what closes a share. The do-not-follow value of 1 is the smallest
         // allowed; 0 is refused below.
         d.Recipients = {"a@b.c", "d@e.f"};
         d.DoNotFollow = 1;
       },
       ""},
      {"repo", [](D& d) { d.RepoID = "r"; }, "repo_id must be UUID: invalid UUID length: 1"},
      {"upper-case repo", [](D& d) { d.RepoID = "6F1C2B8E-3D4A-4B5C-9D6E-7F8091A2B3C4"; },
       "repo_id must be a canonical UUID"},
      {"slug case", [](D& d) { d.Slug = "Annual-Report"; }, "slug must be normalized"},
      {"slug reserved", [](D& d) { d.Slug = "admin"; }, "slug must be normalized"},
      {"source root", [](D& d) { d.SourceRoot = "/docs"; },
       "source_root is not a canonical repository-relative path"},
      {"source root empty", [](D& d) { d.SourceRoot = ""; },
       "source_root is not a canonical repository-relative path"},
      {"many recipients", [](D& d) { d.Recipients.assign(257, "a@b.c"); },
       "recipients exceeds 256 addresses"},
      {"closed with password",
       [&](D& d) {
         // Either setting passes alone, as the rows above show; only the pair is refused.
         d.Recipients = {"a@b.c"};
         d.PasswordHash = verifier;
       },
       "closed share cannot carry a shared password"},
      {"weak verifier", [](D& d) { d.PasswordHash = "$argon2id$v=19$m=1024,t=3,p=4$x$y"; },
       "password_hash is not a bounded Argon2id verifier"},
      {"long verifier", [&](D& d) { d.PasswordHash = verifier + std::string(512, 'A'); },
       "password_hash is not a bounded Argon2id verifier"},
      {"recipient",
       [](D& d) {
         d.Recipients = {"a@b.c", "nobody"};
       },
       "recipient address is invalid"},
      {"duplicate recipient",
       [](D& d) {
         // The two differ in case and in a leading space, so addresses are compared in normalized
         // form.
         d.Recipients = {"Ana@B.c", " ana@b.c"};
       },
       "recipient list contains duplicate address"},
      {"do-not-follow", [](D& d) { d.DoNotFollow = 0; }, "do-not-follow must be at least 1"},
      {"many objects", [](D& d) { d.ObjectMap.resize(4097); },
       "object_map must contain at most 4096 objects"},
      {"short id", [](D& d) { d.ObjectMap[1].PublicID = "abcdefghij01234"; },
       "object_map[1].public_id has invalid length"},
      {"long id", [](D& d) { d.ObjectMap[0].PublicID = std::string(65, 'a'); },
       "object_map[0].public_id has invalid length"},
      {"upper-case id", [](D& d) { d.ObjectMap[1].PublicID = "abcdefghiJ012345"; },
       "object_map[1].public_id is invalid"},
      {"repeated id", [](D& d) { d.ObjectMap[1].PublicID = d.ObjectMap[0].PublicID; },
       "object_map contains duplicate public_id"},
      {"object path", [](D& d) { d.ObjectMap[1].RepoPath = "docs/./b"; },
       "object_map[1].repo_path contains a relative segment"},
      {"outside source root", [](D& d) { d.ObjectMap[1].RepoPath = "docsx/a"; },
       "object_map[1].repo_path is outside source_root"},
      {"source root itself", [](D& d) { d.ObjectMap[0].RepoPath = "docs"; },
       "object_map[0].repo_path is outside source_root"},
      {"blank name", [](D& d) { d.ObjectMap[0].DisplayName = " "; },
       "object_map[0].display_name is invalid"},
      {"long name", [](D& d) { d.ObjectMap[0].DisplayName = std::string(513, 'n'); },
       "object_map[0].display_name is invalid"},
      {"name with line break", [](D& d) { d.ObjectMap[0].DisplayName = "a\nb"; },
       "object_map[0].display_name is invalid"},
      {"negative size", [](D& d) { d.ObjectMap[0].Size = -1; }, "object_map[0].size is invalid"},
  };
  for (const Case& c : cases) {
    // A new copy for each row keeps one change from leaking into the next.
    D d = share();
    c.change(d);
    EXPECT_EQ(textOf(validatePublicShareDeclaration(d)), c.want) << c.name;
  }
}

TEST(SharedValidators, UploadChannelDeclaration) {
  using D = UploadChannelDeclaration;
  struct Case {
    const char* name;
    std::function<void(D&)> change;
    std::string want;
  };
  // Unlike a share, a channel must have recipients. The slug " inbox" is refused because the
  // declaration has to arrive normalized; the validator does not trim it on the caller's behalf.
  const Case cases[] = {
      {"valid", [](D&) {}, ""},
      {"invitations",
       [](D& d) {
         // This flag is what permits the two options after it; either one without it is refused in
         // the rows below. The line feed in the message is allowed.
         d.ManageInvitations = true;
         d.InvitationMessage = "Hi\n";
         d.ResendInvitations = true;
       },
       ""},
      {"deny",
       [](D& d) {
         // "deny" may be spelled out or left at the default, which the base row uses. Kind takes
         // any text here, as this validator does not restrict it.
         d.CollisionPolicy = "deny";
         d.Kind = "anything";
       },
       ""},
      {"message without support", [](D& d) { d.InvitationMessage = "Hi"; },
       "invitation options require explicit support"},
      {"resend without support", [](D& d) { d.ResendInvitations = true; },
       "invitation options require explicit support"},
      {"control character",
       [](D& d) {
         // Support is switched on so that the refusal can come only from the text of the message.
         d.ManageInvitations = true;
         d.InvitationMessage = "\x07";
       },
       "invitation message contains a control character"},
      {"authority", [](D& d) { d.AuthorityRepoID = ""; },
       "authority_repo_id must be UUID: invalid UUID length: 0"},
      {"slug", [](D& d) { d.Slug = " inbox"; }, "slug must be normalized"},
      {"no recipients", [](D& d) { d.Recipients.clear(); },
       "upload channel requires a recipient list"},
      {"many recipients", [](D& d) { d.Recipients.assign(257, "a@b.c"); },
       "recipients exceeds 256 addresses"},
      {"recipient",
       [](D& d) {
         d.Recipients = {"a@b.c", "a b@c"};
       },
       "recipient address is invalid"},
      {"duplicate",
       [](D& d) {
         // Case is ignored here too, so the second address repeats the first.
         d.Recipients = {"a@b.c", "A@B.C"};
       },
       "recipient list contains duplicate address"},
      {"policy", [](D& d) { d.CollisionPolicy = "rename"; }, "collision_policy must be deny"},
  };
  for (const Case& c : cases) {
    // Members not named keep their defaults, and the result must be valid before a row changes it.
    D d{.AuthorityRepoID = kValidId, .Slug = "inbox", .Recipients = {"a@b.c"}};
    c.change(d);
    EXPECT_EQ(textOf(validateUploadChannelDeclaration(d)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vantle::control
