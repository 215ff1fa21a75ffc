// SHA-256, the program's content identity, on OpenSSL. Digests are compared and stored as 64
// lower-case hexadecimal characters.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

struct evp_md_ctx_st;

namespace vantle {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A streaming digest: feed it with update, read it once with finish. OpenSSL failing to hash
// (it only does so when memory or its configuration is broken) aborts the program rather than
// yield a digest nobody could trust.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Ends the digest; the object then starts over as a fresh one.
  Sha256Digest finish();
  std::string finishHex();

 private:
  evp_md_ctx_st* ctx_;
};

std::string sha256Hex(std::string_view bytes);

struct FileDigest {
  std::string hex;
  std::uint64_t size = 0;
};

// Streams the whole file into a digest. Failures read "open <path>: <reason>" and
// "read <path>: <reason>".
Outcome<FileDigest> sha256File(const std::string& path);
// The same for an open file, from its offset to its end.
Outcome<FileDigest> sha256File(const File& file);

}  // namespace vantle
