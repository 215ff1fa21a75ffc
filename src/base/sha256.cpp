/*
 * Computes SHA-256 through an OpenSSL context that each object owns and reuses after a finish. The
 * helpers for strings and files feed such an object and return its hexadecimal form; file errors
 * go back to the caller, while OpenSSL errors end the process.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/hex.h"

namespace vantle {

namespace {

[[noreturn]] void digestFailure() {
  std::fprintf(stderr, "fatal: SHA-256 digest failed\n");
  std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) digestFailure();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) digestFailure();
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) digestFailure();
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  // The second call sets the context up again at once, so that the next update starts a new
  // digest.
  if (EVP_DigestFinal_ex(ctx_, digest.data(), nullptr) != 1 ||
      EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    digestFailure();
  }
  return digest;
}

std::string Sha256::finishHex() { return encodeHex(finish()); }

std::string sha256Hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finishHex();
}

Outcome<FileDigest> sha256File(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here.
  auto file = openFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!file) return fail(file.error());
  return sha256File(*file);
}

Outcome<FileDigest> sha256File(const File& file) {
  Sha256 digest;
  FileDigest result;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto n = file.readFull(buffer);
    if (!n) return fail(n.error());
    digest.update(std::string_view(buffer.data(), *n));
    result.size += *n;
    // A short count marks the end, so a file of exactly 1 MiB takes a second, empty read.
    if (*n < buffer.size()) break;
  }
  result.hex = digest.finishHex();
  return result;
}

}  // namespace vantle
