// The OpenSSH private key readers: the program's own reader of an unencrypted Ed25519 key (the
// reconnect key) and the SSH library's reader that finds the public half of an identity key.
// Where both accept a file they must agree on its key.
#include <sanitizer/lsan_interface.h>

#include <algorithm>
#include <span>

#include "fuzz_input.h"
#include "ssh/openssh_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  const SecretBytes pem(fuzz::bytes(data, size));
  auto pair = ssh::decodeOpenSSHEd25519(pem);
  // The SSH library's import loses a dozen bytes of its own on some damaged keys (the input
  // kept as corpus/openssh_private_key/finding-library-leak); this program cannot free them.
  // Its own part of the reader holds everything in owners.
  auto pub = [&] {
    __lsan::ScopedDisabler libraryLeaks;
    return ssh::publicOfPrivateKey(pem);
  }();
  if (!pair) return 0;
  fuzz::check(pair->seed.size() == 32 && pair->publicKey.size() == 32);
  const ssh::PublicKey derived = ssh::ed25519PublicKey(pair->publicKey);
  if (pub) fuzz::check(pub->type == "ssh-ed25519" && pub->blob == derived.blob);

  // Encoded again by this program, the key reads back as the same pair in both readers.
  auto fixed = [](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0x5a});
    return Error();
  };
  auto encoded = ssh::encodeOpenSSHPrivateKey(*pair, "fuzz", fixed);
  fuzz::check(encoded.has_value());
  auto again = ssh::decodeOpenSSHEd25519(*encoded);
  fuzz::check(again.has_value() && std::ranges::equal(again->seed.span(), pair->seed.span()) &&
              again->publicKey == pair->publicKey);
  auto againPub = ssh::publicOfPrivateKey(*encoded);
  fuzz::check(againPub.has_value() && againPub->blob == derived.blob);
  return 0;
}
