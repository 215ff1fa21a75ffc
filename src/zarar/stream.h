// The byte streams that frames and windows travel on. A Reader hands out what it has, a Writer
// takes everything it is given or fails, and a BufferedReader sits on a Reader so that frame
// lines can be read a byte at a time while the payload behind them is read in large pieces
// from the same stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace vantle::zarar {

// The end of a stream where a reader needed more: "EOF" before any byte of a unit, "unexpected
// EOF" inside one. Tested by identity.
extern const Error ErrEOF;
extern const Error ErrUnexpectedEOF;

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to buffer.size() bytes; 0 only at the end of the stream (or for an empty buffer).
  virtual Outcome<std::size_t> read(std::span<char> buffer) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // All of `bytes`, or an error.
  virtual Error write(std::string_view bytes) = 0;
};

class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(Reader& source, std::size_t size = 4096);

  // One byte; ErrEOF at the end of the stream.
  Outcome<char> readByte();
  // Buffered bytes first; a read at least as large as the buffer, with nothing buffered, goes
  // straight to the source so that bulk data is not copied twice.
  Outcome<std::size_t> read(std::span<char> buffer) override;
  // Exactly buffer.size() bytes: ErrEOF when the stream ends before the first,
  // ErrUnexpectedEOF when it ends after some.
  Error readFull(std::span<char> buffer);

 private:
  Error fill();
  Reader& source_;
  std::unique_ptr<char[]> buf_;
  std::size_t size_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// An open file read from, or written at, its current offset.
class FileReader final : public Reader {
 public:
  explicit FileReader(const File& file) : file_(file) {}
  Outcome<std::size_t> read(std::span<char> buffer) override { return file_.readFull(buffer); }

 private:
  const File& file_;
};

class FileWriter final : public Writer {
 public:
  explicit FileWriter(const File& file) : file_(file) {}
  Error write(std::string_view bytes) override { return file_.write(bytes); }

 private:
  const File& file_;
};

// Hears, after every chunk that copyWindow has written, how many bytes of the window are
// across; an error ends the copy with it.
using ChunkHook = std::function<Error(std::int64_t copied)>;

// Moves exactly `total` bytes of a window from `from` to `to`, at most `chunk` bytes at a time,
// so that a window is never held whole in memory. Fails when either side fails or `from` ends
// first: "<direction> Zarar window after <copied> of <total> bytes: <reason>".
Error copyWindow(Reader& from, Writer& to, std::int64_t total, std::size_t chunk,
                 std::string_view direction, const ChunkHook& afterChunk = {});

}  // namespace vantle::zarar
