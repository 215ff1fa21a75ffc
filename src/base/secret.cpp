/*
 * Keeps the bytes in a vector and wipes them before the vector lets go of them.
 */
#include "base/secret.h"

#include <openssl/crypto.h>

#include <utility>

namespace vantle {

SecretBytes::SecretBytes(std::size_t size) : bytes_(size) {}

SecretBytes::SecretBytes(std::vector<std::uint8_t>&& bytes) : bytes_(std::move(bytes)) {}

SecretBytes::SecretBytes(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The vector's move assignment would free the old buffer unwiped, so the wipe has to come
    // first.
    clear();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::shrink(std::size_t size) {
  if (size >= bytes_.size()) return;
  // Must precede the resize, which only moves the end and leaves the cut-off bytes in memory.
  OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
  bytes_.resize(size);
}

void SecretBytes::clear() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

}  // namespace vantle
