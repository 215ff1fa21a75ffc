#include "activation/passport.h"

#include <gtest/gtest.h>

#include "activation/files.h"
#include "support/temp_dir.h"

namespace vantle::activation {
namespace {

// Holds just type and key data. An accepted passport must store the key in this form, without
// options in front or a comment behind.
const std::string kPassportWorkerKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBP9VLxpu70+t5UVAYU77WWihxCw2LIqcI3GVOwnttTw";
const std::string kRequestID = "0b7f4a3e-2c1d-4e5f-8a9b-0c1d2e3f4a5b";

// Baseline that passes validate as it stands, so an error in a table row comes from that row's
// change. Its server fields also match the profile used in the load test.
OnboardPassport validPending() {
  OnboardPassport p;
  p.Schema = "vantle.onboard-passport/v1";
  p.State = "pending";
  p.Email = "ops@example.com";
  p.OnboardingRequestID = kRequestID;
  p.ServerID = "realm";
  p.ServerAddress = "realm.example";
  p.KnownHostsPath = "/pins";
  return p;
}

TEST(PassportTest, ValidateAppliesTheRulesInOrder) {
  // 43 characters, the unpadded length of 32 bytes, so the token passes until a row appends to it.
  const std::string token = "-" + std::string(41, 'A') + "E";
  struct Case {
    std::string name;
    // Applied to a fresh validPending() for each row, so changes do not add up from one row to the
    // next.
    std::function<void(OnboardPassport&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"pending e-mail", [](OnboardPassport&) {}, ""},
      {"accepted e-mail without port",
       [](OnboardPassport& p) {
         // An e-mail passport may be accepted with no port set; the same omission is refused for
         // an invitation further down.
         p.State = "accepted";
         p.WorkerPublicKey = kPassportWorkerKey;
       },
       ""},
      {"schema", [](OnboardPassport& p) { p.Schema = "v2"; },
       "unsupported onboard passport schema"},
      {"email", [](OnboardPassport& p) { p.Email = "a@b@c"; },
       "email must be a plain mailbox address"},
      {"email with invitation", [](OnboardPassport& p) { p.InvitationTokenHash = "x"; },
       "email onboard passport contains invitation state"},
      {"invitation realm",
       [](OnboardPassport& p) {
         // Clearing the address is what makes this an invitation passport. With the address kept,
         // invitation fields are refused as a mixture of the two kinds.
         p.Email.clear();
         p.ProposedRealmID = "x";
       },
       "onboard passport proposed realm ID must be UUID"},
      {"pending invitation",
       [&](OnboardPassport& p) {
         p.Email.clear();
         p.ProposedRealmID = kRequestID;
         p.InvitationToken = token;
       },
       ""},
      {"pending invitation token",
       [&](OnboardPassport& p) {
         p.Email.clear();
         p.ProposedRealmID = kRequestID;
         p.InvitationToken = token + "A";
       },
       "onboarding invitation is invalid"},
      {"accepted invitation keeps token",
       [&](OnboardPassport& p) {
         // The row sets neither worker key nor port, yet the error is about the token, so the
         // leftover token is checked before either of them.
         p.Email.clear();
         p.State = "accepted";
         p.ProposedRealmID = kRequestID;
         p.InvitationToken = token;
       },
       "accepted invitation passport retains a capability"},
      {"token hash",
       [&](OnboardPassport& p) {
         p.Email.clear();
         p.ProposedRealmID = kRequestID;
         p.InvitationToken = token;
         // Without this line the row equals the valid pending invitation above, so the hash alone
         // causes the refusal.
         p.InvitationTokenHash = std::string(64, 'A');
       },
       "invitation passport token hash is invalid"},
      {"accepted invitation without port",
       [&](OnboardPassport& p) {
         p.Email.clear();
         p.State = "accepted";
         p.ProposedRealmID = kRequestID;
         // The key is valid here, which leaves the missing port as the fault.
         p.WorkerPublicKey = kPassportWorkerKey;
       },
       "accepted onboard passport contains an invalid remote port"},
      {"request id", [](OnboardPassport& p) { p.OnboardingRequestID = "r"; },
       "onboard passport request ID must be UUID"},
      {"server", [](OnboardPassport& p) { p.KnownHostsPath = "pins"; },
       "onboard passport server profile: server known_hosts path must be absolute"},
      {"state", [](OnboardPassport& p) { p.State = "done"; }, "onboard passport state is invalid"},
      {"pending with key", [](OnboardPassport& p) { p.WorkerPublicKey = kPassportWorkerKey; },
       "pending onboard passport contains a worker key"},
      {"worker key comment",
       [](OnboardPassport& p) {
         p.State = "accepted";
         p.WorkerPublicKey = kPassportWorkerKey + " worker@realm";
       },
       "accepted onboard passport contains an invalid worker key"},
      {"worker key options",
       [](OnboardPassport& p) {
         p.State = "accepted";
         p.WorkerPublicKey = "restrict " + kPassportWorkerKey;
       },
       "accepted onboard passport contains an invalid worker key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnboardPassport p = validPending();
    c.change(p);
    // An Error converts to true only when it holds a failure, so valid rows compare as an empty
    // message.
    Error err = p.validate();
    EXPECT_EQ(err ? err.message() : "", c.error);
  }
}

// A server stand-in that counts the requests and answers as told.
struct FakeServer {
  int calls = 0;
  std::vector<std::string> requestIDs;
  // Left empty, the server accepts; once set, each call is still counted and its ID noted before
  // the refusal is returned.
  Error refusal;
  std::string workerKey = kPassportWorkerKey;

  // The returned function captures this, so the FakeServer must outlive it. Fields are read at the
  // time of the call, which lets the test change the answer between calls.
  onboardingSubmitter submitter() {
    return [this](const Context&, const ServerProfile&, const std::string&,
                  const std::string& id) -> Outcome<OnboardResponse> {
      calls++;
      requestIDs.push_back(id);
      if (refusal) return fail(refusal);
      OnboardResponse r;
      r.Schema = "vantle.onboard-response/v3";
      r.Status = "accepted";
      r.OnboardingRequestID = id;
      // Blanks are added on purpose: the accepted passport must hold the trimmed key.
      r.WorkerPublicKey = "  " + workerKey + "\n";
      r.AssignedReversePort = 42001;
      return r;
    };
  }
};

TEST(PassportTest, BeginKeepsOneRequestUntilAcceptedAndThenStaysOffline) {
  testing::TempDir tmp;
  // The path is stored in normalized form, so "/a/b/../pins" becomes "/a/pins" in the file.
  ServerProfile profile{"realm", "realm.example", "/a/b/../pins"};
  const std::string file = tmp / "state/realm/onboard.json";
  FakeServer server;
  server.refusal = Error::New("bootstrap response does not match request");

  auto first = beginOnboarding(Context::Background(), tmp / "state", profile, "ops@Example.com",
                               server.submitter());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "bootstrap response does not match request");
  // The server refused, yet the passport is already on disk as pending. Its request ID has to
  // outlast the failure so that a retry repeats the same request and does not open a second one.
  auto pending = loadOnboardPassport(file);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->State, "pending");
  EXPECT_EQ(pending->KnownHostsPath, "/a/pins");
  EXPECT_EQ(testing::modeOf(file), 0600u);

  // The server accepts this time, but its key carries a comment. The reply fails validation and
  // must not overwrite the pending passport, or the next call could not retry.
  server.workerKey = kPassportWorkerKey + " with-comment";
  server.refusal = {};
  auto commented = beginOnboarding(Context::Background(), tmp / "state", profile, "ops@example.com",
                                   server.submitter());
  ASSERT_FALSE(commented);
  EXPECT_EQ(commented.error().message(),
            "accepted onboard passport contains an invalid worker key");
  EXPECT_EQ(loadOnboardPassport(file)->State, "pending");

  server.workerKey = kPassportWorkerKey;
  auto accepted = beginOnboarding(Context::Background(), tmp / "state", profile, "ops@example.com",
                                  server.submitter());
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->State, "accepted");
  EXPECT_EQ(accepted->WorkerPublicKey, kPassportWorkerKey);
  EXPECT_EQ(accepted->RemotePort, 42001);
  // One refused call, one with an unusable key and one accepted make three, and the first and last
  // carry the stored ID.
  ASSERT_EQ(server.requestIDs.size(), 3u);
  EXPECT_EQ(server.requestIDs[0], pending->OnboardingRequestID);
  EXPECT_EQ(server.requestIDs[2], pending->OnboardingRequestID);
  std::string stored = testing::readFile(file);
  // Compares the exact text, which pins field order, indentation and final newline, and shows that
  // unused invitation fields are left out.
  EXPECT_EQ(stored,
            "{\n  \"schema\": \"vantle.onboard-passport/v1\",\n  \"state\": \"accepted\",\n"
            "  \"email\": \"ops@example.com\",\n  \"onboarding_request_id\": \"" +
                pending->OnboardingRequestID + "\",\n  \"worker_public_key\": \"" +
                kPassportWorkerKey +
                "\",\n  \"remote_port\": 42001,\n  \"server_id\": \"realm\",\n"
                "  \"server_address\": \"realm.example\",\n"
                "  \"known_hosts_path\": \"/a/pins\"\n}\n");

  // An accepted passport is answered from the file, so the count stays at three.
  auto again = beginOnboarding(Context::Background(), tmp / "state", profile, "ops@example.com",
                               server.submitter());
  ASSERT_TRUE(again);
  EXPECT_EQ(server.calls, 3);

  // Another address or server profile is refused before any request is sent, and the stored file
  // keeps its bytes.
  auto other = beginOnboarding(Context::Background(), tmp / "state", profile, "dev@example.com",
                               server.submitter());
  EXPECT_EQ(other.error().message(), "onboard passport belongs to another delivery address");
  auto moved = beginOnboarding(Context::Background(), tmp / "state",
                               {"realm", "realm.example:2222", "/a/pins"}, "ops@example.com",
                               server.submitter());
  EXPECT_EQ(moved.error().message(), "onboard passport belongs to another server profile");
  EXPECT_EQ(server.calls, 3);
  EXPECT_EQ(testing::readFile(file), stored);

  // Profiles are compared after normalization: "/a/x/../pins" matches the stored "/a/pins", while
  // "/pins" does not.
  auto loaded = LoadOnboardPassport(tmp / "state", {"realm", "realm.example", "/a/x/../pins"});
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(
      LoadOnboardPassport(tmp / "state", {"realm", "realm.example", "/pins"}).error().message(),
      "onboard passport belongs to another server profile");
}

TEST(PassportTest, LoadRefusesWhatItCannotTrust) {
  testing::TempDir tmp;
  ServerProfile profile{"realm", "realm.example", "/pins"};
  auto missing = LoadOnboardPassport(tmp.path(), profile);
  ASSERT_FALSE(missing);
  // A missing file stays recognizable as such, so a caller can tell "not onboarded yet" from a
  // damaged passport.
  EXPECT_TRUE(isNotExist(missing.error())) << missing.error().message();

  const std::string file = tmp / "realm/onboard.json";
  OnboardPassport p = validPending();
  // Decoding stops after the first JSON value, so trailing text does not make the load fail.
  testing::writeFile(file, encodeJson(p, JsonLayout::Indented) + "not examined");
  EXPECT_TRUE(LoadOnboardPassport(tmp.path(), profile));

  OrderedJson extra = toJson(p);
  // An unknown field inside the object, by contrast, is a decoding error.
  extra["note"] = "x";
  testing::writeFile(file, dumpJson(extra, JsonLayout::Indented));
  EXPECT_TRUE(LoadOnboardPassport(tmp.path(), profile)
                  .error()
                  .message()
                  .starts_with("decode onboard passport: "));

  // The JSON is well formed, but an accepted passport without a worker key breaks the rules, which
  // shows that loading also validates.
  p.State = "accepted";
  testing::writeFile(file, encodeJson(p, JsonLayout::Indented));
  EXPECT_EQ(LoadOnboardPassport(tmp.path(), profile).error().message(),
            "accepted onboard passport contains an invalid worker key");
}

}  // namespace
}  // namespace vantle::activation
