// The onboarding command's answer, from the bytes of its standard output, and the acceptance
// check that follows it.
#include "activation/bootstrap.h"
#include "base/json.h"
#include "base/text.h"
#include "fuzz_input.h"
#include "ssh/openssh_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  // Built once for the process. Its ID equals the one make_seeds writes into its answers; with
  // another, the seeds would fail the match on the request.
  static const activation::OnboardRequest request = [] {
    activation::OnboardRequest r;
    r.Schema = "vantle.onboard-request/v1";
    r.Email = "ops@example.com";
    r.OnboardingRequestID = "0b7f4a3e-2c1d-4e5f-8a9b-0c1d2e3f4a5b";
    return r;
  }();
  auto response = activation::decodeOnboardResponse(fuzz::bytes(data, size), request);
  if (!response) return 0;
  fuzz::check(response->OnboardingRequestID == request.OnboardingRequestID);
  // Compares the two encodings as text, which covers each encoded field without naming it.
  const std::string encoded = dumpJson(toJson(*response), JsonLayout::Compact);
  auto again = activation::decodeOnboardResponse(encoded, request);
  fuzz::check(again.has_value() && dumpJson(toJson(*again), JsonLayout::Compact) == encoded);
  // Decoding is not acceptance: the retry seed decodes with port 0, so it must be refused here,
  // while an accepted answer needs a port and a parsable Ed25519 key.
  if (auto accepted = activation::acceptedOnboardResponse(request, *response)) {
    fuzz::check(accepted->AssignedReversePort != 0);
    auto key = ssh::parseAuthorizedKey(trimSpace(accepted->WorkerPublicKey));
    fuzz::check(key.has_value() && key->key.type == "ssh-ed25519");
  }
  return 0;
}
