// Writes the seed corpora of the Zarar and activation targets with the program's own encoders:
// each seed is a record or frame as this program writes it (or as its peer must, for the
// answers), checked by the program's reader before it is written.
//   build-fuzz/make_seeds fuzz/corpus
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "activation/activation.h"
#include "activation/bootstrap.h"
#include "activation/deploy_helper.h"
#include "activation/identity.h"
#include "activation/passport.h"
#include "activation/reconnect.h"
#include "base/base64.h"
#include "base/json.h"
#include "ssh/openssh_key.h"
#include "zarar/operation.h"
#include "zarar/protocol.h"

namespace {

using namespace vantle;

// Root directory of all seeds; main sets it before the first writer runs, because seed builds each
// path from it.
std::string corpus;

// Stops the whole run with status 1 at the first failed check: seeds written before it stay on
// disk, later ones are not produced.
void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "make_seeds: %s\n", what);
    std::exit(1);
  }
}

// Makes one directory per target under the corpus root. mkdir creates only the last level, so the
// root must exist already; its result is ignored because the second seed of a target finds the
// directory in place, and a real failure shows up when the file is opened.
void seed(const std::string& target, const std::string& name, std::string_view bytes) {
  const std::string dir = corpus + "/" + target;
  ::mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  // Truncation makes a repeated run replace an old seed instead of leaving the tail of a longer
  // one behind the new bytes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  require(fd >= 0, "cannot create a seed file");
  require(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
          "short write");
  ::close(fd);
}

// The identifiers are constants so that repeated runs write the same seeds. kRequest, kDeploy and
// kHelperOp are repeated as literals in the onboard_response, reconnect_challenge and
// helper_request targets; change them in both places, or the seeds no longer match what those
// targets compare against.
constexpr const char* kOp = "3d0c7e52-9b1a-4c8f-a6e2-5f4b3a2d1c0e";
constexpr const char* kRepo = "0b8c4d36-4a1f-4f0e-9d52-7a4c1e2b9f10";
constexpr const char* kGen = "5f2e8a71-3c9d-4b6e-8f1a-2d7c9e0b4a63";
constexpr const char* kRequest = "0b7f4a3e-2c1d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kDeploy = "3d1c5b7a-9e2f-4a60-8b13-c4d5e6f70812";
constexpr const char* kHelperOp = "5f0c7e52-93a4-4c6b-a1d7-2e8f9b0c3d41";

// Derives the pair from a seed of 32 equal bytes, so a fill value names one key for good. The
// callers use 7 for the worker, 9 for the installation identity and 3 for the reconnect key, which
// keeps the three keys distinct.
ssh::Ed25519KeyPair keyPair(std::uint8_t fill) {
  std::vector<std::uint8_t> s(32, fill);
  auto pair = ssh::ed25519FromSeed(s);
  require(pair.has_value(), "key pair");
  return std::move(*pair);
}

std::string workerKey() { return ssh::authorizedKey(ssh::ed25519PublicKey(keyPair(7).publicKey)); }

// Shared by the upload record and the discover answer. Its size of 1000 has to agree with the byte
// counts set beside it, such as ReservedBytes and the published BytesHave; the hash is 64
// hexadecimal digits, the length of a SHA-256.
zarar::Identity contentIdentity() {
  return {kRepo, "docs/a.bin", kGen, 1000, std::string(64, 'e')};
}

// Builds one upload and one download in full and derives the other records by copying them and
// changing only what differs, so a new required field needs adding in just two places.
void zararOperations() {
  // An upload caught midway, with 512 of 1000 bytes moved. The two timestamps carry nine and one
  // fractional digits, so both lengths reach the reader.
  zarar::Operation up{
      .Schema = std::string(zarar::OperationSchema),
      .OperationID = kOp,
      .ServerID = "realm",
      .Direction = std::string(zarar::DirectionPut),
      .LogicalRepoID = kRepo,
      .LogicalPath = "docs/a.bin",
      .GenerationID = kGen,
      .Identity = contentIdentity(),
      .SourcePath = "/data/a.bin",
      .SpoolRoot = "/spool",
      .SpoolVolumeID = "vol",
      .SpoolDeviceID = "dev",
      .ReservedBytes = 1000,
      .State = std::string(zarar::state::Transferring),
      .BytesHave = 512,
      .CreatedAt = "2026-01-02T03:04:05.123456789Z",
      .UpdatedAt = "2026-01-02T03:04:06.5Z",
  };
  // A download that is still quoting, so no generation or content identity is set yet. The partial
  // path is the destination followed by the operation's own ID, which ties the two fields
  // together.
  zarar::Operation down{
      .Schema = std::string(zarar::OperationSchema),
      .OperationID = kOp,
      .ServerID = "realm",
      .Direction = std::string(zarar::DirectionGet),
      .LogicalRepoID = kRepo,
      .LogicalPath = "docs/a.bin",
      .Revision = 4,
      .DestinationPath = "/dst/a.bin",
      .PartialPath = std::string("/dst/a.bin.vantle-zarar-") + kOp + ".partial",
      .State = std::string(zarar::state::Quoting),
      .CreatedAt = "2026-01-02T03:04:05Z",
      .UpdatedAt = "2026-01-02T03:04:05Z",
  };
  // The finished upload: BytesHave rises from 512 to the full 1000 and a revision appears, in step
  // with the state.
  zarar::Operation published = up;
  published.State = std::string(zarar::state::Published);
  published.BytesHave = 1000;
  published.PublishedRevision = 9;
  zarar::Operation failed = down;
  failed.State = std::string(zarar::state::Failed);
  failed.LastError = "Zarar session failed: EOF";
  zarar::Operation legacy = up;
  legacy.Schema = std::string(zarar::LegacyOperationSchema);
  // The copy brings along the spool fields of the current schema; the legacy record is written
  // with them empty and with nothing reserved.
  legacy.SpoolRoot = legacy.SpoolVolumeID = legacy.SpoolDeviceID = "";
  legacy.ReservedBytes = 0;
  const std::pair<const char*, const zarar::Operation*> records[] = {
      {"put-transferring.json", &up}, {"get-quoting.json", &down},
      {"put-published.json", &published}, {"get-failed.json", &failed},
      {"legacy-put.json", &legacy}};
  for (auto [name, op] : records) {
    // The file name doubles as the error text, so a rejected record is named on standard error.
    require(zarar::validateOperation(*op).ok(), name);
    seed("zarar_operation", name, dumpJson(toJson(*op), JsonLayout::Indented));
  }
}

// Returns each answer with its seed name; zararFrames writes them both as bare headers and as
// frames. The put-status answer must stay first, since the carriage return seed is made from the
// front element.
std::vector<std::pair<std::string, zarar::Response>> zararResponses() {
  auto base = [](std::string_view operation, std::string_view status) {
    zarar::Response r;
    r.Schema = std::string(zarar::Schema);
    r.RequestID = kRequest;
    r.Operation = std::string(operation);
    r.Status = std::string(status);
    return r;
  };
  std::vector<std::pair<std::string, zarar::Response>> out;
  zarar::Response status = base(zarar::PutStatus, zarar::StatusOK);
  status.Result = zarar::Result{.GenerationID = kGen, .Offset = 4096, .State = "transferring"};
  out.emplace_back("put-status", status);
  zarar::Response cont = base(zarar::PutWindow, zarar::StatusContinue);
  cont.Result = zarar::Result{.GenerationID = kGen, .Offset = 4096, .State = "transferring"};
  out.emplace_back("put-window-continue", cont);
  zarar::Response commit = base(zarar::PutCommit, zarar::StatusOK);
  commit.Result = zarar::Result{
      .GenerationID = kGen, .Offset = 1000, .State = "published", .Revision = 9};
  out.emplace_back("put-commit", commit);
  zarar::Response discover = base(zarar::GetDiscover, zarar::StatusOK);
  discover.Result = zarar::Result{.GenerationID = kGen,
                                  .State = "quoting",
                                  .Revision = 4,
                                  .Identity = contentIdentity()};
  out.emplace_back("get-discover", discover);
  zarar::Response quote = base(zarar::GetQuote, zarar::StatusOK);
  quote.Result = zarar::Result{.GenerationID = kGen,
                               .TransferID = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                               .State = "awaiting_confirmation",
                               .Revision = 4,
                               .ExpectedSize = 1000,
                               .SHA256 = std::string(64, 'e'),
                               .ExpiresAt = "2026-01-02T04:04:05Z"};
  out.emplace_back("get-quote", quote);
  // The only answer here with a payload: its PayloadSize of 16 makes zararFrames append exactly 16
  // bytes after the header.
  zarar::Response window = base(zarar::GetWindow, zarar::StatusOK);
  window.Result = zarar::Result{
      .GenerationID = kGen, .Offset = 0, .State = "transferring", .PayloadSize = 16};
  out.emplace_back("get-window", window);
  // An error answer sets Error and leaves Result unset, which is why zararFrames tests Result
  // before it reads a payload size.
  zarar::Response error = base(zarar::PutWindow, zarar::StatusError);
  error.Error = zarar::ErrorBody{"409", "zarar.offset_conflict", "offset conflict",
                                 {{"offset", "4096"}}};
  out.emplace_back("error", error);
  return out;
}

// Collects what WriteFrame emits in memory and never fails. The buffer is public so that the
// caller can put bytes in front of the frame and append a payload after it.
class StringWriter final : public zarar::Writer {
 public:
  Error write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

void zararFrames() {
  auto responses = zararResponses();
  std::string all;
  for (auto& [name, r] : responses) {
    const std::string header = dumpJson(toJson(r), JsonLayout::Compact);
    require(zarar::ParseResponse(header).has_value(), name.c_str());
    seed("zarar_response", name + ".json", header);
    StringWriter frame;
    // Two parameter bytes: pieces of 7 bytes from the source, a reader buffer of 64 bytes.
    frame.out = std::string("\x06\x3f", 2);
    // The frame is appended behind the two parameter bytes already in the buffer.
    require(zarar::WriteFrame(frame, zarar::ResponseMagic, header).ok(), "frame");
    if (r.Result && r.Result->PayloadSize > 0) frame.out += std::string(16, 'p');
    seed("zarar_frames", name, frame.out);
    // Drops each frame's own parameter bytes; otherwise they would sit between two frames and
    // break the sequence, which gets a single pair at its front.
    all += frame.out.substr(2);
  }
  // The explicit length of 2 is needed: without it the string would end at the first zero byte and
  // the parameters would be lost.
  seed("zarar_frames", "all-in-sequence", std::string("\x00\x00", 2) + all);
  // A peer may end its lines with a carriage return before the line feed.
  const std::string header = dumpJson(toJson(responses.front().second), JsonLayout::Compact);
  // Put together by hand to get the other line ending: magic line, decimal length line, then the
  // header. The length counts the header alone, not the line ends.
  seed("zarar_frames", "crlf-lines",
       std::string("\x60\x70", 2) + std::string(zarar::ResponseMagic) + "\r\n" +
           std::to_string(header.size()) + "\r\n" + header);
}

// Covers two ways in, by email and by invitation, each as a pending and an accepted passport.
void passports() {
  activation::OnboardPassport pending;
  pending.Schema = activation::kPassportSchema;
  pending.State = "pending";
  pending.Email = "ops@example.com";
  pending.OnboardingRequestID = kRequest;
  pending.ServerID = "realm";
  pending.ServerAddress = "realm.example:2222";
  pending.KnownHostsPath = "/etc/vantle/known_hosts";
  activation::OnboardPassport accepted = pending;
  accepted.State = "accepted";
  accepted.WorkerPublicKey = workerKey();
  accepted.RemotePort = 42001;
  // Copied from the pending passport, not the accepted one, so that no worker key or port comes
  // along.
  activation::OnboardPassport invited = pending;
  invited.Email.clear();
  // 32 bytes become 43 characters in the unpadded form.
  invited.InvitationToken = encodeBase64(std::string(32, '\x11'), Base64::UrlSafeNoPad);
  invited.ProposedRealmID = "8e3a1f2b-6c4d-4e5f-9a0b-1c2d3e4f5a6b";
  activation::OnboardPassport invitedAccepted = invited;
  invitedAccepted.State = "accepted";
  // On acceptance the token itself is removed and only a hash field of 64 characters remains.
  invitedAccepted.InvitationToken.clear();
  invitedAccepted.InvitationTokenHash = std::string(64, 'a');
  invitedAccepted.WorkerPublicKey = workerKey();
  invitedAccepted.RemotePort = 42002;
  const std::pair<const char*, const activation::OnboardPassport*> all[] = {
      {"email-pending.json", &pending},
      {"email-accepted.json", &accepted},
      {"invitation-pending.json", &invited},
      {"invitation-accepted.json", &invitedAccepted}};
  for (auto [name, p] : all) {
    require(p->validate().ok(), name);
    seed("onboard_passport", name, dumpJson(toJson(*p), JsonLayout::Indented));
  }
}

// The request repeats the one in the onboard_response target, so an answer that decodes against it
// here decodes there too.
void onboardResponses() {
  activation::OnboardRequest request;
  request.Schema = "vantle.onboard-request/v1";
  request.Email = "ops@example.com";
  request.OnboardingRequestID = kRequest;
  activation::OnboardResponse accepted;
  accepted.Schema = "vantle.onboard-response/v3";
  accepted.Status = "accepted";
  accepted.OnboardingRequestID = kRequest;
  accepted.WorkerPublicKey = workerKey() + " worker@realm";
  accepted.AssignedReversePort = 42001;
  activation::OnboardResponse retry = accepted;
  // A pending answer carries a wait of 5 minutes in place of the key and port, so both copied
  // values are reset.
  retry.Status = "pending";
  retry.WorkerPublicKey.clear();
  retry.AssignedReversePort = 0;
  retry.RetryAfterMinutes = 5;
  for (auto [name, r] : {std::pair{"accepted.json", &accepted}, std::pair{"retry.json", &retry}}) {
    const std::string text = dumpJson(toJson(*r), JsonLayout::Compact) + "\n";
    require(activation::decodeOnboardResponse(text, request).has_value(), name);
    seed("onboard_response", name, text);
  }
}

void activationFiles() {
  activation::ActivationSession session{std::string(activation::kActivationSessionSchema), kDeploy};
  seed("activation_session", "session.json", dumpJson(toJson(session), JsonLayout::Indented));

  activation::Identity generating;
  generating.Schema = activation::kIdentitySchema;
  generating.OperationID = kHelperOp;
  generating.ClientID = "client-1";
  generating.State = "generating";
  generating.PrivateKeyPath = "/var/lib/vantle/identity/id_ed25519";
  activation::Identity active = generating;
  active.State = "active";
  const ssh::PublicKey pub = ssh::ed25519PublicKey(keyPair(9).publicKey);
  // Key text and fingerprint come from the same public key, so the active record agrees with
  // itself.
  active.PublicKey = ssh::authorizedKey(pub) + " vantle:client-1";
  active.Fingerprint = ssh::fingerprintSHA256(pub);
  seed("installation_identity", "generating.json",
       dumpJson(toJson(generating), JsonLayout::Indented));
  seed("installation_identity", "active.json", dumpJson(toJson(active), JsonLayout::Indented));

  for (const char* action : {"generate_identity", "prove_service_access"}) {
    activation::HelperRequest r{"vantle.deploy-helper/v1", kHelperOp, kRequest, "client-1", action};
    const std::string text = dumpJson(toJson(r), JsonLayout::Compact);
    auto decoded = activation::decodeHelperRequest(text);
    // Decoding alone does not compare the request with a deployment; validate does, using the
    // operation and client that the target also passes.
    require(decoded && decoded->validate(kHelperOp, "client-1").ok(), action);
    seed("helper_request", std::string(action) + ".json", text);
  }
}

void keysAndChallenges() {
  // Stands in for the random source of the key encoder: constant bytes make the encoded key
  // identical in each run.
  auto fixed = [](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0x5a});
    return Error();
  };
  const ssh::Ed25519KeyPair pair = keyPair(3);
  for (auto [name, comment] : {std::pair{"no-comment", ""},
                               std::pair{"reconnect", "vantle-reconnect:3d1c5b7a-9e2f-4a60-8b13-"
                                                      "c4d5e6f70812"}}) {
    auto pem = ssh::encodeOpenSSHPrivateKey(pair, comment, fixed);
    require(pem && ssh::decodeOpenSSHEd25519(*pem).has_value(), name);
    seed("openssh_private_key", name, pem->view());
  }

  std::array<std::uint8_t, 32> nonce{};
  // Gives 1, 8, 15 and so on up to 218, so all 32 bytes differ and none overflows.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string plain = std::string(activation::kReconnectMarker) +
                            encodeBase64(nonce, Base64::UrlSafeNoPad) + ":";
  // The same question bare, behind a prompt prefix and with a trailing line feed; all three must
  // be answerable.
  const std::pair<const char*, std::string> challenges[] = {
      {"plain", plain},
      {"prefixed", "(vantle-worker@realm) " + plain},
      {"line-feed", plain + "\n"}};
  for (const auto& [name, text] : challenges) {
    require(activation::EncodeReconnectResponse(text, kDeploy, &pair).has_value(), name);
    seed("reconnect_challenge", name, text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  require(argc == 2, "usage: make_seeds CORPUS_DIR");
  corpus = argv[1];
  zararOperations();
  zararFrames();
  passports();
  onboardResponses();
  activationFiles();
  keysAndChallenges();
  return 0;
}
