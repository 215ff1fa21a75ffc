/*
 * Checks the onboarding messages and their rules around one fixed request. responseText builds a
 * reply that matches it, decodeOnboardResponse turns such text into a struct, and
 * acceptedOnboardResponse then judges the struct, so the two stages are tested with separate
 * tables of cases. The last two tests cover the seed of the bootstrap key and the refusals that
 * SubmitOnboarding gives before it would connect, so no server has to run.
 */
#include "activation/bootstrap.h"

#include <gtest/gtest.h>

namespace vantle::activation {
namespace {

const std::string kWorkerKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBP9VLxpu70+t5UVAYU77WWihxCw2LIqcI3GVOwnttTw";
const std::string kRSAKey =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQC91B25B9GKRjVxi9Hwr5c9ge9MKagSxTQh9jW0vQYKNw8Vw7VQ9D2X+Env"
    "1CMCzlVGwILiXOVqJHohE0dnF9pv2gudxPYGswqLHgztxYey/We2w7OOrHi+Zc6YNZcR3WSiJArw6DyXUpeVZcfr"
    "IaZOSIExDl2LQVgATkD9RuhH/Q==";

// The request id has to stay equal to the one in responseText, since decoding refuses a reply that
// carries another.
OnboardRequest request() {
  OnboardRequest r;
  r.Schema = "vantle.onboard-request/v1";
  r.Email = "ops@example.com";
  r.OnboardingRequestID = "0b7f4a3e-2c1d-4e5f-8a9b-0c1d2e3f4a5b";
  return r;
}

// `extra` goes in just before the closing brace, so it has to begin with a comma, as in
// `,"retry_after_minutes":5`.
std::string responseText(const std::string& extra = "") {
  return R"({"schema":"vantle.onboard-response/v3","status":"accepted",)"
         R"("onboarding_request_id":"0b7f4a3e-2c1d-4e5f-8a9b-0c1d2e3f4a5b",)"
         R"("worker_public_key":")" +
         kWorkerKey + R"(","assigned_reverse_port":42001)" + extra + "}";
}

TEST(BootstrapTest, RequestIsCompactWithEmptyMembersLeftOut) {
  EXPECT_EQ(encodeJson(request(), JsonLayout::Compact),
            R"({"schema":"vantle.onboard-request/v1","email":"ops@example.com",)"
            R"("onboarding_request_id":"0b7f4a3e-2c1d-4e5f-8a9b-0c1d2e3f4a5b"})");
}

TEST(BootstrapTest, ResponseIsBoundedStrictAndForThisRequest) {
  std::string base = responseText(R"(,"retry_after_minutes":5)");
  // Spaces after the object are valid JSON, so padding to exactly 16384 bytes tests the size limit
  // and nothing else.
  std::string exact = base + std::string(16384 - base.size(), ' ');
  auto decoded = decodeOnboardResponse(exact, request());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->AssignedReversePort, 42001);
  // One more space is refused although it adds no content: the limit counts the raw text.
  EXPECT_EQ(decodeOnboardResponse(exact + " ", request()).error().message(),
            "bootstrap SSH response exceeds 16 KiB");
  EXPECT_TRUE(decodeOnboardResponse(responseText() + "\n", request()));

  struct Case {
    std::string text, error;
  };
  // Errors are compared by prefix, because the parser's own words follow for the empty input. The
  // last row lacks most members yet reports a mismatch, so a missing member is not itself a
  // decoding error.
  const std::vector<Case> cases = {
      {responseText(R"(,"extra":1)"), "decode bootstrap response: unknown member \"extra\""},
      {responseText() + "\n{}", "bootstrap response contains trailing JSON"},
      {responseText() + " x", "bootstrap response contains trailing JSON"},
      {"", "decode bootstrap response: "},
      {R"({"schema":"vantle.onboard-response/v2","onboarding_request_id":"0b7f4a3e-2c1d-4e5f-8a9b-0c1d2e3f4a5b"})",
       "bootstrap response does not match request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decodeOnboardResponse(c.text, request());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
  }
}

TEST(BootstrapTest, OnlyAnAcceptanceOfThisRequestIsAccepted) {
  auto base = decodeOnboardResponse(responseText(), request());
  ASSERT_TRUE(base) << base.error().message();
  struct Case {
    std::string name;
    // Edits a fresh copy of a response that is accepted as it is, so each refusal comes from the
    // one field that the case changes.
    std::function<void(OnboardResponse&)> change;
    bool accepted;
  };
  // Text after the key is ignored as a comment, but a word in front of it or a second line makes
  // the key unacceptable.
  const std::vector<Case> cases = {
      {"as is", [](OnboardResponse&) {}, true},
      {"comment tolerated", [](OnboardResponse& r) { r.WorkerPublicKey += " worker@realm"; }, true},
      {"status", [](OnboardResponse& r) { r.Status = "retry_later"; }, false},
      {"request id",
       [](OnboardResponse& r) { r.OnboardingRequestID = "1b7f4a3e-2c1d-4e5f-8a9b-0c1d2e3f4a5b"; },
       false},
      {"port 0", [](OnboardResponse& r) { r.AssignedReversePort = 0; }, false},
      {"rsa", [](OnboardResponse& r) { r.WorkerPublicKey = kRSAKey; }, false},
      {"options", [](OnboardResponse& r) { r.WorkerPublicKey = "restrict " + kWorkerKey; }, false},
      {"two lines", [](OnboardResponse& r) { r.WorkerPublicKey = kWorkerKey + "\n" + kWorkerKey; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnboardResponse r = *base;
    c.change(r);
    auto got = acceptedOnboardResponse(request(), r);
    EXPECT_EQ(got.has_value(), c.accepted);
    if (!got) {
      EXPECT_EQ(got.error().message(), "bootstrap response does not match request");
    }
  }
}

TEST(BootstrapTest, SeedMustBe64HexadecimalCharacters) {
  const std::string good(64, 'a');
  EXPECT_TRUE(bootstrapSignerFromSeed(good));
  // One character short, the right length with a character that is not hexadecimal, two characters
  // too long, and empty.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(63, 'a') + "g", std::string(66, 'a'), std::string()}) {
    auto signer = bootstrapSignerFromSeed(bad);
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().message(), "invalid compiled bootstrap key seed");
  }
}

TEST(BootstrapTest, RefusesBeforeAnyConnection) {
  // The checks run in a fixed order: email, request id, seed, pin file. The first call has a bad
  // id too, yet reports the email.
  ServerProfile profile{"realm", "127.0.0.1:1", "/nonexistent/pins"};
  EXPECT_EQ(SubmitOnboarding(Context::Background(), profile, "a@b@c", "x").error().message(),
            "email must be a plain mailbox address");
  EXPECT_EQ(SubmitOnboarding(Context::Background(), profile, "a@b", "x").error().message(),
            "onboarding_request_id must be a UUID");
  auto pin = SubmitOnboarding(Context::Background(), profile, "a@b",
                              "0b7f4a3e-2c1d-4e5f-8a9b-0c1d2e3f4a5b");
  ASSERT_FALSE(pin);
  // Whether a usable seed is compiled in depends on the build, so both outcomes are accepted.
  // Without one, the seed is reported before the missing pin file is.
  if (BootstrapSigner()) {
    EXPECT_TRUE(pin.error().message().starts_with("load pinned host key: open /nonexistent/pins"))
        << pin.error().message();
  } else {
    EXPECT_EQ(pin.error().message(), "invalid compiled bootstrap key seed");
  }
}

}  // namespace
}  // namespace vantle::activation
