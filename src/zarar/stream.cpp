#include "zarar/stream.h"

#include <algorithm>
#include <cstring>

namespace vantle::zarar {

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

BufferedReader::BufferedReader(Reader& source, std::size_t size)
    : source_(source), buf_(new char[size]), size_(size) {}

Error BufferedReader::fill() {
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

}  // namespace vantle::zarar
