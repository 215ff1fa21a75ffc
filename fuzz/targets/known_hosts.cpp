// The known_hosts reader, and a lookup in what it accepted.
#include "fuzz_input.h"
#include "ssh/known_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  auto pins = ssh::KnownHosts::Load(fuzz::inputFile(fuzz::bytes(data, size)));
  if (pins) {
    ssh::PublicKey key{"ssh-ed25519", std::vector<std::uint8_t>(51, 7)};
    (void)pins->check("host.example", 22, key);
    (void)pins->check("10.0.0.1", 2222, key);
  }
  return 0;
}
