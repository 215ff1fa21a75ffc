// The Zarar frame readers on a stream that hands its bytes out in pieces of a size the input
// chooses: frame after frame from the server, each followed by the payload its answer
// announces, as the transport reads a download.
#include <algorithm>
#include <span>

#include "fuzz_input.h"
#include "zarar/protocol.h"
#include "zarar/stream.h"

namespace {

using namespace vantle;

class PieceReader final : public zarar::Reader {
 public:
  PieceReader(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
  vantle::Outcome<std::size_t> read(std::span<char> buffer) override {
    std::size_t n = std::min({buffer.size(), data_.size(), piece_});
    std::copy_n(data_.data(), n, buffer.data());
    data_.remove_prefix(n);
    return n;
  }
  std::size_t left() const { return data_.size(); }

 private:
  std::string_view data_;
  std::size_t piece_;
};

class StringWriter final : public zarar::Writer {
 public:
  Error write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte sets the size of the pieces the source hands out, the second the size of
  // the reader's buffer; the rest is the stream.
  const std::size_t piece = 1 + data[0] % 97;
  const std::size_t bufferSize = 1 + data[1] % 113;
  const std::string_view stream = fuzz::bytes(data + 2, size - 2);

  // The stream is left just after the header: what follows reads as the rest of the input.
  {
    PieceReader source(stream, piece);
    zarar::BufferedReader in(source, bufferSize);
    if (auto header = zarar::ReadHeader(in, zarar::ResponseMagic)) {
      std::string rest;
      char chunk[256];
      for (;;) {
        auto n = in.read(std::span(chunk, sizeof chunk));
        fuzz::check(n.has_value());
        if (*n == 0) break;
        rest.append(chunk, *n);
      }
      fuzz::check(stream.ends_with(*header + rest));
    }
  }

  PieceReader source(stream, piece);
  zarar::BufferedReader in(source, bufferSize);

  for (int frame = 0; frame < 16; ++frame) {
    auto header = zarar::ReadHeader(in, zarar::ResponseMagic);
    if (!header) break;
    fuzz::check(!header->empty() && header->size() <= zarar::MaxFrameHeader);

    // A header written by this program reads back as itself.
    StringWriter written;
    fuzz::check(zarar::WriteFrame(written, zarar::ResponseMagic, *header).ok());
    PieceReader back(written.out, piece);
    zarar::BufferedReader backIn(back, bufferSize);
    auto reread = zarar::ReadHeader(backIn, zarar::ResponseMagic);
    fuzz::check(reread.has_value() && *reread == *header && back.left() == 0);

    auto response = zarar::ParseResponse(*header);
    if (!response || !response->Result) continue;
    std::int64_t payload = response->Result->PayloadSize;
    if (payload <= 0) continue;
    // The payload comes from the same buffered stream, straight after the header.
    std::string bytes(static_cast<std::size_t>(std::min<std::int64_t>(payload, 1 << 16)), '\0');
    if (in.readFull(std::span(bytes.data(), bytes.size())).failed()) break;
  }

  // Whatever is left is read as lines until the stream ends or a line is too long.
  for (int line = 0; line < 64; ++line) {
    auto text = zarar::readFrameLine(in);
    if (!text) break;
    fuzz::check(text->size() <= zarar::MaxFrameLine &&
                text->find('\n') == std::string::npos);
  }
  return 0;
}
