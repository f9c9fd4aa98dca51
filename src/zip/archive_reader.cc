// The archive as a stream: headers from the measures, data deflated as it
// is read, each member checked against what was measured.
#include "zip/archive_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/quoted.h"

namespace larkpost::zip {

// Lays the archive out from the measures alone. Each member's local header starts where the
// previous member's compressed data ended, and the central directory follows the last member: with
// a 30-byte local header and 100 compressed bytes, the second member starts at 130. Each central
// header is sized with its member's offset, since an offset past 4 GiB needs the Zip64 form.
ArchiveReader::ArchiveReader(std::string name, std::vector<Member> members)
    : name_(std::move(name)), members_(std::move(members)) {
  offsets_.reserve(members_.size());
  uint64_t offset = 0;
  for (const Member& m : members_) {
    offsets_.push_back(offset);
    directory_size_ += CentralHeader(m.entry, offset).size();
    offset += LocalHeader(m.entry).size() + m.entry.data.compressed;
  }
  directory_offset_ = offset;
  // size_ is what Size() reports before any reading, and Read gives out exactly that many bytes
  // when no file changed.
  size_ = offset + directory_size_ +
          EndRecords(members_.size(), directory_offset_, directory_size_).size();
}

base::Result<size_t> ArchiveReader::Read(std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    // Header bytes left from an earlier step or call go out first; the step machine runs only once
    // pending_ is empty.
    if (pending_at_ < pending_.size()) {
      const size_t n = std::min(buf.size() - filled, pending_.size() - pending_at_);
      std::memcpy(buf.data() + filled, pending_.data() + pending_at_, n);
      pending_at_ += n;
      filled += n;
      continue;
    }
    pending_.clear();
    pending_at_ = 0;
    switch (step_) {
      case Step::kLocalHeader:
        // After the last member, member_ restarts at 0 to walk the members again for their central
        // headers.
        if (member_ == members_.size()) {
          step_ = Step::kCentralHeader;
          member_ = 0;
          break;
        }
        pending_ = LocalHeader(members_[member_].entry);
        // Per-member counters and the CRC start over. An existing deflater is reset and reused,
        // not made again.
        read_ = written_ = 0;
        crc_ = 0;
        file_ended_ = data_done_ = false;
        if (deflater_) deflater_->Reset();
        step_ = Step::kData;
        break;
      case Step::kData: {
        const bool stored = members_[member_].entry.data.method == Method::kStored;
        // Data bytes go straight into the caller's buffer, not through pending_.
        base::Result<size_t> n =
            stored ? WriteStored(buf.subspan(filled)) : WriteDeflated(buf.subspan(filled));
        if (!n.ok()) return n.error();
        filled += *n;
        // data_done_ is set only after CheckMember passed, so a next local header never follows a
        // member that differs from its measure.
        if (data_done_) {
          ++member_;
          step_ = Step::kLocalHeader;
        }
        break;
      }
      case Step::kCentralHeader:
        if (member_ == members_.size()) {
          pending_ = EndRecords(members_.size(), directory_offset_, directory_size_);
          step_ = Step::kEnd;
          break;
        }
        // Each central header carries the local header offset computed in the constructor.
        pending_ = CentralHeader(members_[member_].entry, offsets_[member_]);
        ++member_;
        break;
      // The end records were put in pending_ when kEnd was chosen and are drained before this step
      // runs, so reaching it means every byte is out.
      case Step::kEnd:
        step_ = Step::kDone;
        break;
      case Step::kDone:
        // This returns what this call filled, and 0 on every later call.
        return filled;
    }
  }
  return filled;
}

base::Result<size_t> ArchiveReader::WriteStored(std::span<char> out) {
  base::NamedReader& file = *members_[member_].file;
  const Measure& measured = members_[member_].entry.data;
  if (read_ < measured.size) {
    // It never asks for more than the measured remainder, so a grown file's extra bytes are not
    // copied out here.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), measured.size - read_));
    base::Result<size_t> n = file.Read(out.first(want));
    if (!n.ok()) return n.error();
    // A stored file measured at 100000 bytes that now holds 99999 fails here with "ends after
    // 99999 of 100000 bytes".
    if (*n == 0) {
      return Changed(fmt::format("it ends after {} of {} bytes", read_, measured.size));
    }
    crc_ = Crc32(crc_, out.first(*n));
    read_ += *n;
    written_ += *n;
    return *n;
  }
  // Every measured byte is out: the file must end here.
  char probe;
  // The one-byte probe detects growth; a byte read here is never copied to the output.
  base::Result<size_t> n = file.Read(std::span(&probe, 1));
  if (!n.ok()) return n.error();
  if (*n != 0) return Changed(fmt::format("it is longer than {} bytes", measured.size));
  file_ended_ = true;
  // The lengths already match here, so this step catches a same-size edit through the CRC-32.
  if (base::Status st = CheckMember(); !st.ok()) return st;
  data_done_ = true;
  return 0;
}

base::Result<size_t> ArchiveReader::ReadChunk() {
  base::NamedReader& file = *members_[member_].file;
  size_t filled = 0;
  // Looping until the chunk is full keeps the chunk boundaries independent of how the file splits
  // its reads. A zero read marks the end, so a file that ends exactly on a boundary yields one
  // final empty chunk.
  while (filled < kInputChunk) {
    base::Result<size_t> n = file.Read(std::span(input_.get() + filled, kInputChunk - filled));
    if (!n.ok()) return n.error();
    if (*n == 0) {
      file_ended_ = true;
      break;
    }
    filled += *n;
  }
  return filled;
}

base::Result<size_t> ArchiveReader::WriteDeflated(std::span<char> out) {
  // The deflater and its input buffer are made on the first deflated member only and kept for
  // later ones.
  if (!deflater_) {
    base::Result<Deflater> made = Deflater::New();
    if (!made.ok()) return made.error();
    deflater_.emplace(std::move(*made));
    input_ = std::make_unique_for_overwrite<char[]>(kInputChunk);
  }
  const Measure& measured = members_[member_].entry.data;
  size_t produced = 0;
  while (produced < out.size() && !deflater_->Ended()) {
    // The file is fed in the same whole chunks as when it was measured, so
    // zlib gives the same bytes.
    if (deflater_->Consumed() && !file_ended_) {
      base::Result<size_t> n = ReadChunk();
      if (!n.ok()) return n.error();
      const std::span<const char> chunk(input_.get(), *n);
      read_ += *n;
      // A file that grew is caught as soon as the chunk arrives, before its bytes are fed.
      if (read_ > measured.size) {
        return Changed(fmt::format("it is longer than {} bytes", measured.size));
      }
      crc_ = Crc32(crc_, chunk);
      // An empty final chunk is not fed; the Deflate call below still finishes the stream because
      // file_ended_ is now true.
      if (!chunk.empty()) deflater_->Feed(chunk);
    }
    const size_t n = deflater_->Deflate(out.subspan(produced), file_ended_);
    // Checked before the bytes are given out: nothing past the measured
    // length ever leaves.
    if (written_ + n > measured.compressed) {
      return Changed(fmt::format("its data no longer deflates to {} bytes", measured.compressed));
    }
    // Only counted bytes are reported to the caller, so output that overran the measure may sit in
    // out but is never returned as filled.
    written_ += n;
    produced += n;
  }
  // Once zlib ended the stream, every measure is checked before data_done_ lets Read move on.
  if (deflater_->Ended()) {
    if (base::Status st = CheckMember(); !st.ok()) return st;
    data_done_ = true;
  }
  return produced;
}

base::Status ArchiveReader::CheckMember() const {
  const Measure& measured = members_[member_].entry.data;
  // The checks run in this order, so a shorter file reports its length even if its CRC also
  // differs.
  if (read_ != measured.size) {
    return Changed(fmt::format("it ends after {} of {} bytes", read_, measured.size));
  }
  if (written_ != measured.compressed) {
    return Changed(fmt::format("its data no longer deflates to {} bytes", measured.compressed));
  }
  // Same length and same compressed length but different content, as with one flipped byte, ends
  // here.
  if (crc_ != measured.crc32) return Changed("its content is not the same (CRC-32)");
  return base::Status::OK();
}

base::Status ArchiveReader::Changed(const std::string& what) const {
  return base::Status::Error(fmt::format("{} changed since it was measured for its archive: {}",
                                         base::quoted(members_[member_].file->Name()), what));
}

}  // namespace larkpost::zip
