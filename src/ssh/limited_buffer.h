// The capture of a remote command's standard error. It keeps the first bytes up to its limit
// and drops the rest, and a write always takes everything it is given, so a talkative command
// can neither stall nor fail the session that carries it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantle::ssh {

class limitedBuffer {
 public:
  static constexpr std::size_t kDefaultLimit = 65536;

  explicit limitedBuffer(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Returns bytes.size() whatever was kept.
  std::size_t write(std::string_view bytes) {
    if (data_.size() < limit_) data_.append(bytes.substr(0, limit_ - data_.size()));
    return bytes.size();
  }
  // What was kept, untrimmed.
  const std::string& text() const { return data_; }

 private:
  std::size_t limit_;
  std::string data_;
};

}  // namespace vantle::ssh
