#include "base/hashed_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/sha256.h"
#include "base/writeback.h"

namespace vantle {
namespace {

// Hashing is the slowest of the three steps; a few chunks of slack keep the copy from waiting on
// the hash of the chunk it has just written.
constexpr std::uint64_t kRing = 4;

// The chunks between the copying thread and the hashing thread. Chunk k lives in slot k % kRing
// and may be read into only once chunk k - kRing is hashed.
class HashRing {
 public:
  explicit HashRing(std::size_t chunk)
      : chunk_(chunk), buffers_(std::make_unique_for_overwrite<char[]>(kRing * chunk)) {}

  std::span<char> slot(std::uint64_t k) { return {buffers_.get() + (k % kRing) * chunk_, chunk_}; }

  void awaitFree(std::uint64_t k) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return hashed_ + kRing > k; });
  }

  // Hands chunk k, `size` bytes of its slot, to the hasher. A file that ends in its first chunk
  // is hashed here: a thread would cost more than it saves.
  Error hand(std::uint64_t k, std::size_t size) {
    if (!hasher_.joinable()) {
      if (size < chunk_) {
        digest_.update(std::string_view(slot(k).data(), size));
        return {};
      }
      try {
        hasher_ = std::jthread([this](std::stop_token stop) { hashLoop(stop); });
      } catch (const std::system_error& e) {
        return Error::WithCause(fmt::format("start digest thread: {}", e.what()),
                                systemError(e.code().value()));
      }
    }
    {
      std::lock_guard lock(mu_);
      sizes_[k % kRing] = size;
      handed_ = k + 1;
    }
    cv_.notify_one();
    return {};
  }

  // Waits for every chunk handed over to be hashed.
  std::string finish() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return hashed_ == handed_; });
    return digest_.finishHex();
  }

 private:
  void hashLoop(std::stop_token stop) {
    for (std::uint64_t k = 0;; ++k) {
      std::size_t size;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [&] { return handed_ > k; }) || stop.stop_requested()) return;
        size = sizes_[k % kRing];
      }
      digest_.update(std::string_view(slot(k).data(), size));
      {
        std::lock_guard lock(mu_);
        hashed_ = k + 1;
      }
      cv_.notify_one();
    }
  }

  std::size_t chunk_;
  std::unique_ptr<char[]> buffers_;
  std::array<std::size_t, kRing> sizes_{};
  Sha256 digest_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t handed_ = 0;
  std::uint64_t hashed_ = 0;
  // Last, so that it is stopped and joined before anything it uses goes away.
  std::jthread hasher_;
};

}  // namespace

Outcome<HashedCopy> copyHashed(const File& in, const File& out,
                               const std::function<void(std::int64_t copied)>& progress) {
  return copyHashed(in, out, HashedCopyOptions{.progress = progress});
}

Outcome<HashedCopy> copyHashed(const File& in, const File& out, const HashedCopyOptions& options) {
  HashRing ring(std::max<std::size_t>(options.chunk, 1));
  Writeback writeback(out);
  std::int64_t copied = 0;
  for (std::uint64_t k = 0; copied < options.limit; ++k) {
    ring.awaitFree(k);
    std::span<char> buf = ring.slot(k);
    // Only the last read can be cut short by the limit, so the hasher still meets a short chunk
    // only at the end.
    if (static_cast<std::int64_t>(buf.size()) > options.limit - copied) {
      buf = buf.first(static_cast<std::size_t>(options.limit - copied));
    }
    if (options.beforeRead) {
      if (Error err = options.beforeRead()) return fail(err);
    }
    auto n = in.readFull(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (Error err = ring.hand(k, *n)) return fail(err);
    if (Error err = out.write(std::string_view(buf.data(), *n))) return fail(err);
    writeback.written(*n);
    copied += static_cast<std::int64_t>(*n);
    if (options.progress) options.progress(copied);
    if (*n < buf.size()) break;
  }
  return HashedCopy{copied, ring.finish()};
}

}  // namespace vantle
