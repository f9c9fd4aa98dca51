// Deflater: raw Deflate (RFC 1951) over zlib at the one level every run
// uses, and MeasureEntry, the first reading of a file that fixes what its
// archive entry will hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/reader.h"
#include "base/result.h"
#include "base/status.h"
#include "zip/zip_format.h"

struct z_stream_s;

namespace larkpost::zip {

/// Files are read in chunks of this size, in the measuring pass and in the
/// archive alike, so that zlib is handed the same input in the same pieces
/// both times.
inline constexpr size_t kInputChunk = 64 * 1024;

/// One raw Deflate stream: zlib's level 6, its default, with a 32 KiB window
/// and memLevel 8 (about 270 KiB of state), the same for every run, so the
/// same bytes always deflate to the same bytes with a given zlib. Move-only.
class Deflater {
 public:
  /// A new stream. Fails only when zlib cannot get its memory.
  static base::Result<Deflater> New();
  Deflater(Deflater&&) noexcept;
  Deflater& operator=(Deflater&&) noexcept;
  ~Deflater();

  /// Gives the next piece of input; it must stay valid until Consumed().
  /// REQUIRES: Consumed().
  void Feed(std::span<const char> input);
  /// True when the input last fed has been taken in whole.
  bool Consumed() const;
  /// Deflates what was fed into `out`. With `finish`, the input fed is the
  /// last, and the stream is ended. Returns the bytes written to `out`;
  /// Ended() tells when the stream is complete.
  size_t Deflate(std::span<char> out, bool finish);
  /// True once the whole stream has been written.
  bool Ended() const { return ended_; }
  /// Starts a new stream with the same settings.
  void Reset();

 private:
  struct Free {
    void operator()(z_stream_s* stream) const;
  };
  explicit Deflater(std::unique_ptr<z_stream_s, Free> stream) : stream_(std::move(stream)) {}

  // zlib's state points back at its z_stream, which therefore never moves.
  std::unique_ptr<z_stream_s, Free> stream_;
  bool ended_ = false;
};

/// CRC-32 (ISO 3309, as the ZIP format uses it) of `data` continued from
/// `crc` (0 to start).
uint32_t Crc32(uint32_t crc, std::span<const char> data);

/// True when `compressed` bytes of Deflate data for `size` bytes of file are
/// worth it: at least a tenth smaller. Otherwise the entry is stored, as
/// already compressed files (.zip, .gz, .xlsx, .jpg, ...) are.
bool ShrinksEnough(uint64_t size, uint64_t compressed);

/// Reads `file` from its current position to its end in chunks of
/// kInputChunk, deflating and discarding the result, and returns what its
/// entry will hold: the bytes read, their CRC-32, and Deflate with its
/// exact compressed size when it ShrinksEnough, else stored. Deflating stops
/// early once the output is too large for that. Fails with the read's error.
base::Result<Measure> MeasureEntry(base::NamedReader& file);

}  // namespace larkpost::zip
