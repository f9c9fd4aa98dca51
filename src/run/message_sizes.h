// What bounds a run's messages (the size limit with the room servers need
// for their trace fields) and how a candidate message is measured before it
// is prepared, each shape of message measured once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "config/config.h"
#include "run/message_plan.h"
#include "smtp/client.h"

namespace larkpost::run {

/// The smaller of the server's SIZE and mail.max_message_size, or none.
struct sizeLimit {
  uint64_t bytes = 0;  // 0: no limit
  std::string source;  // "mail.max_message_size is 7,551", or the server's

  /// What servers add to a message and count against their limit: trace
  /// fields (Received:, Return-Path:) and, for Postfix, the queue file's
  /// own records, about 1 KB at a first hop. The larger of a sixty-fourth of
  /// the limit and 2 KiB, at most 4 KiB, stays free for them, but never the
  /// whole limit.
  uint64_t headroom() const;
  /// The bytes a message may take: the limit less its headroom; 0 without
  /// a limit.
  uint64_t forMessages() const;
  /// The reason a message of `size` bytes cannot go: "<source>, of which
  /// <headroom> are kept for the servers' trace fields".
  std::string refusal() const;
};

/// The limit of a run: `server` is the server's SIZE (0: none or not yet
/// known), `own` mail.max_message_size (0: none).
sizeLimit limitOf(uint64_t server, uint64_t own);

/// How many files one message may hold: what the open-file limit leaves; 0
/// when the number of open files is not limited.
size_t fileRoom();

/// The size of message k of n as it is sent, for a plan (messageSize): the
/// frame (header fields, text, delimiters), the files' attachments or the
/// message's archive, and the signing and encryption around them.
/// The frame and what mail.smime adds depend on k and n only through the
/// subject's " (k/n)", so they are measured once per number of digits of k
/// and of n: a plan over many files measures a handful of frames, and the
/// text's encoded size as often, never once per file.
/// Keeps references to `config` and `client`, which must outlive it.
class messageMeasure {
 public:
  messageMeasure(const config::appConfig& config, smtp::Client& client);

  /// The bytes of message k of n carrying `count` files that add `files`
  /// bytes (the sum of their attachmentCost).
  uint64_t operator()(size_t k, size_t n, uint64_t files, size_t count);
  /// The size of the one message of a run that sends no file.
  uint64_t withoutFiles();

  /// As a messageSize for planMessagesSized; valid while this lives.
  messageSize asFunction() {
    return [this](size_t k, size_t n, uint64_t files, size_t count) {
      return (*this)(k, n, files, count);
    };
  }

 private:
  struct shape {
    uint64_t frame = 0;
    smtp::SentSizeFunction sent;
  };
  const shape& shapeOf(size_t k, size_t n);

  const config::appConfig& config_;
  smtp::Client& client_;
  messageSize composed_;  // frame plus files, or plus the one archive
  std::map<std::pair<size_t, size_t>, shape> shapes_;
};

}  // namespace larkpost::run
