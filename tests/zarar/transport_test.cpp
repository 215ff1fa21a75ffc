/*
 * Drives the client transport against a realm server started for the test and compares the
 * results, or the words of the errors, with what is expected. Requests are built in layers: a
 * common base, then a window's offset and size, then the revision with its transfer and token.
 * Content is computed from each byte's position, so a source can begin at any window's offset and
 * the digest is known before anything is sent. A download needs stored content first: windows go
 * up in ascending order, a commit turns them into a revision, and the GET requests carry that
 * revision.
 */
#include "zarar/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include "base/sha256.h"
#include "base/uuid.h"
#include "support/footprint.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"

namespace vantle::zarar {
namespace {

using testing::RealmFixture;
using testing::RealmFront;
using testing::TempDir;

constexpr std::int64_t kTransportMiB = 1 << 20;

// Throws instead of asserting, because gtest's fatal assertions work only in functions that return
// void.
Transport transportFor(const RealmFixture& realm) {
  Outcome<Transport> t = NewTransport(Config{.Address = "127.0.0.1",
                                             .IdentityFile = realm.identity(),
                                             .KnownHosts = realm.knownHosts(),
                                             .Port = realm.port()});
  if (!t) throw std::runtime_error(t.error().message());
  return std::move(*t);
}

std::string newRepository(const RealmFixture& realm) {
  std::istringstream out(RealmFixture::realmTool({"create-repository", realm.dir()}));
  std::string id;
  // Extraction stops at whitespace, so a newline after the printed id stays out of the paths and
  // requests built from it.
  out >> id;
  // Behind OpenSSH the handler runs as the realm's account, which must own its repositories.
  if (::geteuid() == 0) {
    // The colon with no group after it also hands the files to the account's login group.
    std::string chown = "chown -R _vantle-client: " + realm.dir() + "/repos/" + id;
    if (std::system(chown.c_str()) != 0) throw std::runtime_error("cannot hand over " + id);
  }
  return id;
}

// Deterministic bytes: byte i of the stream is a function of i, so any window of it can be
// produced, and checked, without holding the whole content.
char patternByte(std::int64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

// Yields the pattern for positions from `from` up to but not including `end`. Positions count from
// the start of the whole content, so a source made for a later window gives the same bytes that
// one long read would. It cannot be rewound: each window needs a source of its own.
class PatternSource final : public Reader {
 public:
  PatternSource(std::int64_t from, std::int64_t end) : pos_(from), end_(end) {}
  Outcome<std::size_t> read(std::span<char> buffer) override {
    // With 5000 bytes left and a buffer of 4096, successive reads return 4096, 904 and then 0,
    // which marks the end.
    std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), end_ - pos_));
    for (std::size_t i = 0; i < n; i++)
      buffer[i] = patternByte(pos_ + static_cast<std::int64_t>(i));
    pos_ += static_cast<std::int64_t>(n);
    return n;
  }

 private:
  std::int64_t pos_, end_;
};

// Keeps received payload in memory, so that a test can tell whether any byte was handed over
// before an error.
class StringSink final : public Writer {
 public:
  Error write(std::string_view bytes) override {
    data.append(bytes);
    return {};
  }
  std::string data;
};

std::string patternDigest(std::int64_t size) {
  Sha256 h;
  PatternSource src(0, size);
  // Hashing in pieces of 1 MiB keeps memory use the same for a 150 MiB content as for a small one.
  std::string buf(kTransportMiB, '\0');
  for (;;) {
    std::size_t n = *src.read(std::span(buf.data(), buf.size()));
    if (n == 0) break;
    h.update(std::string_view(buf.data(), n));
  }
  return h.finishHex();
}

// The fresh UUID makes each call a distinct identity even for the same repository and path; size
// and digest match what PatternSource produces from position 0.
Identity identityOf(const std::string& repo, std::int64_t size,
                    const std::string& path = "docs/big.bin") {
  return {repo, path, Uuid::random().str(), size, patternDigest(size)};
}

Request request(std::string_view op, const Identity& id) {
  Request r{.Schema = std::string(Schema),
            .RequestID = Uuid::random().str(),
            .Operation = std::string(op),
            .Identity = id};
  // Discovery is asked with the repository and path alone. The remaining fields are what the
  // answer has to supply, so sending them would make the later comparison prove nothing.
  if (op == GetDiscover) r.Identity = {id.LogicalRepoID, id.LogicalPath, "", 0, ""};
  return r;
}

Request window(std::string_view op, const Identity& id, std::int64_t offset, std::int64_t size) {
  Request r = request(op, id);
  r.Offset = offset;
  r.PayloadSize = size;
  return r;
}

// Takes the request by value, so the caller's copy is untouched and a temporary from window() can
// be passed directly.
Request confirmed(Request r, std::int64_t revision, const std::string& transfer,
                  const std::string& token) {
  r.Revision = revision;
  r.TransferID = transfer;
  r.ConfirmationToken = token;
  return r;
}

// Yields "ok" for a success, so a call that should have failed shows up as a plain text mismatch
// and not as a read of an absent error.
template <typename T>
std::string message(const Outcome<T>& o) {
  return o ? std::string("ok") : o.error().message();
}

// Uploads `size` bytes of the pattern in windows of `windowSize` and commits them.
std::int64_t upload(const Transport& t, const Identity& id, std::int64_t windowSize) {
  Context ctx = Context::Background();
  // A content of 5000 bytes in windows of 3000 goes as offset 0 with 3000 bytes, then offset 3000
  // with 2000. A size of zero sends no window and goes straight to the commit.
  for (std::int64_t offset = 0; offset < id.ExpectedSize;) {
    std::int64_t n = std::min(windowSize, id.ExpectedSize - offset);
    PatternSource src(offset, offset + n);
    Outcome<Response> r = t.Do(ctx, window(PutWindow, id, offset, n), &src, {});
    if (!r) throw std::runtime_error(r.error().message());
    EXPECT_EQ(r->Status, "ok");
    // The server answers with the end of what it now holds, which is where the next window has to
    // start.
    EXPECT_EQ(r->Result->Offset, offset + n);
    offset += n;
  }
  Outcome<Response> commit = t.Do(ctx, request(PutCommit, id), nullptr, {});
  if (!commit) throw std::runtime_error(commit.error().message());
  return commit->Result->Revision;
}

TEST(TransportTest, ConstructionRefusalsUseTheZararWords) {
  TempDir tmp;
  std::string key = tmp.file("key", "not a key");
  std::string pin = tmp.file("pin", "");
  // The rows give Address, IdentityFile, KnownHosts and Port in that order. Only the last two
  // reach the identity file: one finds it missing, the other finds content that is no key.
  struct Case {
    Config config;
    std::string want;
  } cases[] = {
      {{"h", "key", pin, 22}, "Zarar client identity and known_hosts must be absolute"},
      {{"h", key, "", 22}, "Zarar client identity and known_hosts must be absolute"},
      {{"h", key, pin, 0}, "Zarar client SSH port is invalid"},
      {{"h", key, pin, 65536}, "Zarar client SSH port is invalid"},
      {{"a b", key, pin, 22}, "Zarar client server address is invalid"},
      {{"h", tmp / "missing", pin, 22}, "read Zarar identity: "},
      {{"h", key, pin, 22}, "Zarar identity must be Ed25519"},
  };
  for (const Case& c : cases) {
    Outcome<Transport> t = NewTransport(c.config);
    // Only the beginning is compared, since the text after "read Zarar identity: " depends on the
    // system's own error.
    EXPECT_TRUE(message(t).starts_with(c.want)) << message(t);
  }
}

TEST(TransportTest, AnInvalidRequestNeverReachesTheNetwork) {
  RealmFixture realm;
  Transport t = transportFor(realm);
  Identity id = identityOf(newRepository(realm), 10);
  Request bad = request(PutStatus, id);
  bad.Offset = 3;
  EXPECT_EQ(message(t.Do(Context::Background(), bad, nullptr, {})),
            "status and commit requests cannot carry offset or payload");
  // The missing word in the realm's log is the evidence that the refusal came from the client and
  // no command was started.
  EXPECT_EQ(realm.log().find("zarar"), std::string::npos);
}

// A 150 MiB file goes up in the default windows and comes back byte-identical, through OpenSSH
// when the test may start it, else through the realm's own server.
TEST(TransportTest, UploadsInWindowsThenDownloadsTheSameBytes) {
  RealmFixture realm({}, ::geteuid() == 0 ? RealmFront::OpenSSH : RealmFront::Realm);
  Transport t = transportFor(realm);
  Context ctx = Context::Background();
  const std::int64_t size = 150 * kTransportMiB;
  Identity id = identityOf(newRepository(realm), size);

  // The expected split is written out below: 150 MiB is 157286400 bytes, so two windows of
  // 67108864 leave 23068672 for the third.
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  for (std::int64_t offset = 0; offset < size; offset += 67108864) {
    windows.emplace_back(offset, std::min<std::int64_t>(67108864, size - offset));
  }
  ASSERT_EQ(windows, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                         {0, 67108864}, {67108864, 67108864}, {134217728, 23068672}}));
  std::int64_t revision = upload(t, id, 67108864);
  EXPECT_GT(revision, 0);
  // Committing the same identity again, under a new request id, must return the existing revision
  // and not create another.
  Outcome<Response> again = t.Do(ctx, request(PutCommit, id), nullptr, {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Result->Revision, revision);
  Outcome<Response> status = t.Do(ctx, request(PutStatus, id), nullptr, {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Result->Offset, size);

  Request discover = request(GetDiscover, id);
  discover.Revision = revision;
  Outcome<Response> found = t.Do(ctx, discover, nullptr, {});
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->Result->Identity);
  EXPECT_EQ(*found->Result->Identity, id);
  Request quote = request(GetQuote, id);
  quote.Revision = revision;
  ASSERT_TRUE(t.Do(ctx, quote, nullptr, {}));

  TempDir tmp;
  // Opened for reading as well as writing, because the same descriptor is rewound and hashed after
  // the last window.
  Outcome<File> out = openFile(tmp / "copy", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_TRUE(out);
  FileWriter sink(*out);
  // One transfer and one token serve all the windows and the release after them. The sink is
  // shared too, so the windows must be fetched in ascending order for the copy to come out right.
  std::string transfer = Uuid::random().str(), token = Uuid::random().str();
  for (auto [offset, n] : windows) {
    Outcome<Response> w =
        t.Do(ctx, confirmed(window(GetWindow, id, offset, n), revision, transfer, token), nullptr,
             {&sink});
    ASSERT_TRUE(w) << w.error().message();
  }
  ::lseek(out->fd(), 0, SEEK_SET);
  Outcome<FileDigest> digest = sha256File(*out);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size, static_cast<std::uint64_t>(size));
  EXPECT_EQ(digest->hex, id.SHA256);

  Request release = confirmed(request(GetRelease, id), revision, transfer, token);
  // The release is sent twice, the second time with a new request id, to show that repeating it
  // gives the same state and no error.
  for (int i = 0; i < 2; i++) {
    Outcome<Response> r = t.Do(ctx, release, nullptr, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Result->State, "local");
    release.RequestID = Uuid::random().str();
  }
}

TEST(TransportTest, PayloadRulesAreCheckedAfterTheRequestFrame) {
  RealmFixture realm;
  Transport t = transportFor(realm);
  Context ctx = Context::Background();
  Identity id = identityOf(newRepository(realm), 5000);
  StringSink sink;
  PatternSource src(0, 5000);

  EXPECT_EQ(message(t.Do(ctx, window(PutWindow, id, 0, 5000), nullptr, {})),
            "Zarar PUT window requires payload");
  EXPECT_EQ(message(t.Do(ctx, window(PutWindow, id, 0, 5000), &src, {&sink})),
            "Zarar PUT window cannot receive payload");
  EXPECT_EQ(message(t.Do(ctx, request(PutStatus, id), &src, {})),
            "Zarar control operation cannot carry payload");
  EXPECT_EQ(message(t.Do(ctx, request(PutStatus, id), nullptr, {&sink})),
            "Zarar control operation cannot receive payload");
  // The request announces 5000 bytes but the source ends at 1234, so the error must report both
  // numbers.
  PatternSource shortSource(0, 1234);
  EXPECT_EQ(message(t.Do(ctx, window(PutWindow, id, 0, 5000), &shortSource, {})),
            "send Zarar window after 1234 of 5000 bytes: unexpected EOF");
  // The server saw the end of every request and stored nothing.
  Outcome<Response> status = t.Do(ctx, request(PutStatus, id), nullptr, {});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->Result->Offset, 0);

  // The refused attempts above must not have spoiled the identity: the same one now uploads in
  // full, as windows of 3000 and 2000 bytes.
  ASSERT_GT(upload(t, id, 3000), 0);
  // All 5000 bytes are already stored, so a window that starts again at offset 0 conflicts with
  // the server's position.
  Outcome<Response> conflict = t.Do(ctx, window(PutWindow, id, 0, 10), &src, {});
  ASSERT_FALSE(conflict);
  const RemoteError* remote = asRemoteError(conflict.error());
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->Body.Key, "zarar.offset_conflict");
  EXPECT_EQ(conflict.error().message(), remote->Body.Message);
  EXPECT_TRUE(sink.data.empty());
}

TEST(TransportTest, EachMisbehaviourOfTheServerGetsItsError) {
  // The switches make the realm misbehave and `op` is the request that meets it. The two refusal
  // rows differ in the exit status alone: when the command also exits with 1, the failed session
  // is reported and not the server's own answer.
  struct Case {
    std::string name;
    std::vector<std::string> switches;
    std::string_view op;
    std::string want;           // prefix
    std::string alsoFine = "";  // another prefix, when the drop may meet the client mid-send
  } cases[] = {
      {"drop mid window",
       {"--zarar-drop-after", "100000"},
       PutWindow,
       "Zarar session failed: ",
       "send Zarar window after "},
      {"drop mid download", {"--zarar-drop-after", "100000"}, GetWindow, "Zarar session failed: "},
      {"continue with another offset",
       {"--zarar-wrong-continue-offset"},
       PutWindow,
       "Zarar server did not confirm the requested durable offset"},
      {"answer for another request",
       {"--zarar-wrong-request-id"},
       PutStatus,
       "Zarar response does not match request"},
      {"short window",
       {"--zarar-short-window"},
       GetWindow,
       "Zarar GET window does not match requested offset and size"},
      {"error answer", {"--zarar-refuse"}, GetQuote, "the realm refuses GET_QUOTE"},
      {"error answer then status 1",
       {"--zarar-refuse", "--zarar-exit-after-error", "1"},
       GetQuote,
       "Zarar session failed: remote command exited with status 1: "},
      {"stderr flood",
       {"--zarar-stderr-flood"},
       PutStatus,
       "Zarar session failed: remote command exited with status 2: " + std::string(65536, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> switches = c.switches;
    // Confines the fault to the operation under test. Without it the upload that prepares a GET
    // case, or the status request that follows a PUT case, would meet the fault as well.
    switches.insert(switches.end(), {"--zarar-operation", std::string(c.op)});
    RealmFixture realm(switches);
    Transport t = transportFor(realm);
    Context ctx = Context::Background();
    const std::int64_t size = 3 * kTransportMiB;
    Identity id = identityOf(newRepository(realm), size);
    std::int64_t revision = c.op.starts_with("GET") ? upload(t, id, size) : 0;

    Request r = request(c.op, id);
    PatternSource src(0, size);
    StringSink sink;
    // A null payload and no receivers are right for the status and quote requests; the branches
    // below fill in whichever side a window needs.
    Reader* payload = nullptr;
    std::vector<Writer*> receivers;
    if (c.op == PutWindow) {
      r = window(PutWindow, id, 0, size);
      payload = &src;
    } else if (c.op == GetWindow) {
      r = confirmed(window(GetWindow, id, 0, size), revision, Uuid::random().str(),
                    Uuid::random().str());
      receivers = {&sink};
    } else if (c.op == GetQuote) {
      r.Revision = revision;
    }
    Outcome<Response> got = t.Do(ctx, r, payload, receivers);
    ASSERT_FALSE(got);
    const std::string& text = got.error().message();
    EXPECT_TRUE(text.starts_with(c.want) || (!c.alsoFine.empty() && text.starts_with(c.alsoFine)))
        << text.substr(0, 300);
    if (c.name == "stderr flood") {
      // A prefix would also accept a longer text. Equality shows that exactly 65536 characters of
      // the flood are kept in the message.
      EXPECT_EQ(got.error().message(), c.want);
    }
    if (c.name == "error answer") {
      ASSERT_NE(asRemoteError(got.error()), nullptr);
      EXPECT_EQ(asRemoteError(got.error())->Body.Key, "zarar.refused");
    }
    if (c.name == "short window") {
      // The mismatch has to be noticed before any payload is passed on, or the receiver would hold
      // bytes of the wrong window.
      EXPECT_TRUE(sink.data.empty());
    }
    if (c.name == "continue with another offset") {
      // The client must give up on the wrong offset without storing anything, so a fresh status
      // request still reports 0.
      Outcome<Response> status = t.Do(ctx, request(PutStatus, id), nullptr, {});
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(status->Result->Offset, 0);
    }
  }
}

TEST(TransportTest, CancellingDuringAWindowReturnsAtOnceAndLeavesNothingBehind) {
  const std::int64_t size = 64 * kTransportMiB;
  for (std::string_view op : {PutWindow, GetWindow}) {
    SCOPED_TRACE(op);
    // The realm stalls after 1 MiB of a 64 MiB window, so the call is still in progress when the
    // cancellation comes.
    RealmFixture realm({"--zarar-stall-after", "1048576", "--zarar-operation", std::string(op)});
    Transport t = transportFor(realm);
    Identity id = identityOf(newRepository(realm), size);
    PatternSource src(0, size);
    StringSink sink;
    Request r = window(op, id, 0, size);
    Reader* payload = &src;
    std::vector<Writer*> receivers;
    if (op == GetWindow) {
      r = confirmed(r, upload(t, id, size), Uuid::random().str(), Uuid::random().str());
      payload = nullptr;
      receivers = {&sink};
    }
    // Taken after the transport exists and any preparing upload is done, so that only what the
    // cancelled call leaves behind is counted.
    testing::Footprint before = testing::Footprint::now();

    Context ctx = Context::Background().withCancel();
    Clock::time_point cancelledAt;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      cancelledAt = Clock::now();
      ctx.cancel();
    });
    Outcome<Response> got = t.Do(ctx, r, payload, receivers);
    // Read before the join, so that waiting for the canceller is not measured. `cancelledAt` is
    // read only after the join, which orders the other thread's write before it.
    Clock::time_point returned = Clock::now();
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), ErrCanceled)) << got.error().message();
    EXPECT_LT(returned - cancelledAt, std::chrono::seconds(1));
    EXPECT_EQ(testing::leftBehind(before, testing::Footprint::now()), "");
  }
}

}  // namespace
}  // namespace vantle::zarar
