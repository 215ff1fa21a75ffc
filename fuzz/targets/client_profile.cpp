// The client profile file.
#include "foundation/client_profile.h"
#include "fuzz_input.h"

// Loads the input through a file and exercises the profile's methods for crashes alone;
// StateDirName is reached only with a ServerID present.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  auto profile = foundation::Profile::Load(fuzz::inputFile(fuzz::bytes(data, size)));
  if (profile) {
    (void)profile->Validate();
    (void)profile->SVNTimeout();
    if (!profile->ServerID.empty()) (void)foundation::StateDirName(profile->ServerID);
  }
  return 0;
}
