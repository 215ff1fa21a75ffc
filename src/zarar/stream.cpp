/*
 * Moves bytes between streams through buffers of fixed size. BufferedReader hands out the unread
 * range from begin_ to end_ and asks its source for more only once that range is empty, so
 * byte-wise and bulk reads can be mixed without losing or reordering bytes. copyWindow loops over
 * short reads until the window is complete.
 */
#include "zarar/stream.h"

#include <algorithm>
#include <cstring>

namespace vantle::zarar {

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

BufferedReader::BufferedReader(Reader& source, std::size_t size)
    : source_(source), buf_(new char[size]), size_(size) {}

Error BufferedReader::fill() {
  // Emptied before the read, so a failed fill leaves no stale bytes to hand out.
  begin_ = end_ = 0;
  Outcome<std::size_t> n = source_.read(std::span(buf_.get(), size_));
  if (!n) return n.error();
  if (*n == 0) return ErrEOF;
  end_ = *n;
  return {};
}

Outcome<char> BufferedReader::readByte() {
  if (begin_ == end_) {
    if (Error err = fill()) return fail(err);
  }
  return buf_[begin_++];
}

Outcome<std::size_t> BufferedReader::read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  if (begin_ == end_) {
    if (buffer.size() >= size_) return source_.read(buffer);
    if (Error err = fill()) {
      // A Reader reports the end as 0, so fill's ErrEOF is translated back here.
      if (is(err, ErrEOF)) return 0;
      return fail(err);
    }
  }
  std::size_t n = std::min(buffer.size(), end_ - begin_);
  std::memcpy(buffer.data(), buf_.get() + begin_, n);
  begin_ += n;
  return n;
}

Error BufferedReader::readFull(std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    Outcome<std::size_t> n = read(buffer.subspan(got));
    if (!n) return n.error();
    if (*n == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    got += *n;
  }
  return {};
}

Error copyWindow(Reader& from, Writer& to, std::int64_t total, std::size_t chunk,
                 std::string_view direction, const ChunkHook& afterChunk) {
  std::unique_ptr<char[]> buf(new char[chunk]);
  std::int64_t copied = 0;
  auto failure = [&](const Error& cause) {
    return Error::WithCause(fmt::format("{} Zarar window after {} of {} bytes: {}", direction,
                                        copied, total, cause.message()),
                            cause);
  };
  while (copied < total) {
    // Capped by what remains, so bytes behind the window stay unread: 2560 bytes in chunks of 1024
    // ask for 1024, 1024 and 512.
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(total - copied, static_cast<std::int64_t>(chunk)));
    Outcome<std::size_t> n = from.read(std::span(buf.get(), want));
    if (!n) return failure(n.error());
    if (*n == 0) return failure(ErrUnexpectedEOF);
    if (Error err = to.write(std::string_view(buf.get(), *n))) return failure(err);
    // Counted only after the write succeeded, so a failure text names the bytes written.
    copied += static_cast<std::int64_t>(*n);
    if (afterChunk) {
      if (Error err = afterChunk(copied)) return failure(err);
    }
  }
  return {};
}

}  // namespace vantle::zarar
