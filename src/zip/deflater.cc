// Raw Deflate and CRC-32 over zlib, and the measuring pass.
#include "zip/deflater.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace larkpost::zip {
namespace {

// One level for every run and every file: the same files must give the same
// archive, and the size counted before the upload must be the size sent.
constexpr int kLevel = 6;
// Negative window bits: raw Deflate, without zlib's header and trailer,
// which the ZIP format does not have (APPNOTE 4.4.5, method 8).
constexpr int kWindowBits = -15;
constexpr int kMemLevel = 8;

}  // namespace

void Deflater::Free::operator()(z_stream_s* stream) const {
  // deflateEnd frees what deflateInit2 allocated; its result only says
  // whether the stream was complete, which does not matter here.
  (void)::deflateEnd(stream);
  delete stream;
}

base::Result<Deflater> Deflater::New() {
  // Owned from the start: on a failed start, deflateEnd finds no state and
  // does nothing.
  std::unique_ptr<z_stream_s, Free> stream(new z_stream_s{});
  const int rc =
      ::deflateInit2(stream.get(), kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    return base::Status::Error(rc == Z_MEM_ERROR ? "zlib: out of memory"
                                                 : "zlib: cannot start a Deflate stream");
  }
  return Deflater(std::move(stream));
}

Deflater::Deflater(Deflater&&) noexcept = default;
Deflater& Deflater::operator=(Deflater&&) noexcept = default;
Deflater::~Deflater() = default;

void Deflater::Feed(std::span<const char> input) {
  // zlib reads through a non-const pointer but never writes to the input.
  stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_->avail_in = static_cast<uInt>(input.size());
}

bool Deflater::Consumed() const { return stream_->avail_in == 0; }

size_t Deflater::Deflate(std::span<char> out, bool finish) {
  if (ended_ || out.empty()) return 0;
  stream_->next_out = reinterpret_cast<Bytef*>(out.data());
  stream_->avail_out = static_cast<uInt>(std::min<size_t>(out.size(), 1u << 30));
  const uInt room = stream_->avail_out;
  // With a valid stream, room to write and input or Z_FINISH, deflate
  // returns Z_OK, Z_STREAM_END or Z_BUF_ERROR (no progress possible, which
  // the loops around this call never ask for); none is a failure.
  const int rc = ::deflate(stream_.get(), finish ? Z_FINISH : Z_NO_FLUSH);
  if (rc == Z_STREAM_END) ended_ = true;
  return room - stream_->avail_out;
}

void Deflater::Reset() {
  (void)::deflateReset(stream_.get());
  ended_ = false;
}

uint32_t Crc32(uint32_t crc, std::span<const char> data) {
  uLong value = crc;
  while (!data.empty()) {
    const uInt piece = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    value = ::crc32(value, reinterpret_cast<const Bytef*>(data.data()), piece);
    data = data.subspan(piece);
  }
  return static_cast<uint32_t>(value);
}

bool ShrinksEnough(uint64_t size, uint64_t compressed) {
  // compressed <= 9/10 of size, without overflow.
  return compressed <= size - (size + 9) / 10;
}

base::Result<Measure> MeasureEntry(base::NamedReader& file) {
  base::Result<Deflater> deflater = Deflater::New();
  if (!deflater.ok()) return deflater.error();
  auto input = std::make_unique_for_overwrite<char[]>(kInputChunk);
  auto output = std::make_unique_for_overwrite<char[]>(kInputChunk);
  // Beyond this the entry is stored whatever the rest gives; the output
  // only grows, so deflating further would be wasted.
  const uint64_t limit = file.Size() - (file.Size() + 9) / 10;
  Measure measure;
  bool deflating = true;
  for (bool at_end = false; !at_end;) {
    // The same chunks as the archive reads: whole kInputChunk pieces, then
    // what is left.
    size_t filled = 0;
    while (filled < kInputChunk) {
      base::Result<size_t> n = file.Read(std::span(input.get() + filled, kInputChunk - filled));
      if (!n.ok()) return n.error();
      if (*n == 0) {
        at_end = true;
        break;
      }
      filled += *n;
    }
    const std::span<const char> chunk(input.get(), filled);
    measure.size += filled;
    measure.crc32 = Crc32(measure.crc32, chunk);
    if (!deflating) continue;
    if (filled > 0) deflater->Feed(chunk);
    // Until the chunk is taken in, and at the end until the stream ends.
    while (!deflater->Ended() && (!deflater->Consumed() || at_end)) {
      measure.compressed += deflater->Deflate(std::span(output.get(), kInputChunk), at_end);
    }
    if (measure.compressed > limit) deflating = false;
  }
  if (deflating && ShrinksEnough(measure.size, measure.compressed)) {
    measure.method = Method::kDeflated;
  } else {
    measure.method = Method::kStored;
    measure.compressed = measure.size;
  }
  return measure;
}

}  // namespace larkpost::zip
