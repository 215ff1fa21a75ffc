// Bytes that must not outlive their use: private keys, PEM text, one-time passwords, seeds.
// The buffer is wiped with OPENSSL_cleanse on every way out (destruction, reassignment,
// clear), and it is never copied, only moved, so no stray copy is left behind unwiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantle {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes, to be filled in place (a read buffer, a key being generated).
  explicit SecretBytes(std::size_t size);
  // Takes the buffer over without copying; the caller's vector is left empty.
  explicit SecretBytes(std::vector<std::uint8_t>&& bytes);
  // Copies; the caller remains responsible for wiping its own copy.
  explicit SecretBytes(std::string_view bytes);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

  // Keeps the first `size` bytes and wipes the rest (after a short read into the buffer).
  void shrink(std::size_t size);
  // Wipes and empties.
  void clear();

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vantle
