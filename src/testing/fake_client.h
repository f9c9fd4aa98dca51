// FakeClient: a mail client for tests that records what it was asked to send
// and fails on demand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/reader.h"
#include "base/result.h"
#include "base/status.h"
#include "smtp/client.h"
#include "smtp/config.h"

namespace larkpost::testing {

class FakeClient final : public smtp::Client {
 public:
  enum class Failure {
    kNone,           // succeed after reading every file to its end
    kBeforeReading,  // fail at once, reading nothing
    kAfterReading,   // read every file to its end, then fail
  };
  struct SentFile {
    std::string name;  // Name() of the reader
    std::string data;  // every byte read from it
  };
  struct Message {
    smtp::Mail mail;
    std::vector<SentFile> files;
  };

  /// A connection whose Send records `mail` and, for each file, its name and
  /// every byte it gives when read to its end in chunks of kChunkSize; then
  /// calls `during_send`, if set. From message `fail_from` (to `fail_until`) it returns
  /// `fail_message` as `failure` asks, or the first read failure. Fails
  /// with `connect_failure` when that is set.
  base::Result<std::unique_ptr<smtp::Connection>> Connect() override;
  /// Connect, Send and Close.
  base::Status SendMail(const smtp::Mail& mail, std::span<base::NamedReader* const> files) override;
  /// Measures a message as a simple, exact model: kFrameSize plus the
  /// subject's length, and each file its name's length plus its size.
  uint64_t FrameSize(const smtp::Mail& m, bool with_files) override {
    ++frames_measured;
    return kFrameSize + m.Subject.size() + (with_files ? 1 : 0);
  }
  uint64_t AttachmentSize(std::string_view name, uint64_t size) override {
    return name.size() + size;
  }
  /// The composition's size, or `sent_size` of it when that is set.
  smtp::SentSizeFunction SentSizer(const smtp::Mail& m) override {
    if (!sent_size) return [](uint64_t composed) { return composed; };
    return [measure = sent_size, m](uint64_t composed) { return measure(m, composed); };
  }
  void SetConfig(smtp::Config*) override {}
  void SetLogger(log::Logger*) override {}

  static constexpr size_t kChunkSize = 4096;
  static constexpr uint64_t kFrameSize = 100;

  Failure failure = Failure::kNone;
  int fail_from = 1;  // the first message (counted from 1) that fails as `failure` says
  int fail_until = 0;  // the last one that does; 0: every one from fail_from on
  std::string fail_message = "554 Transaction failed";
  base::Status::Kind fail_kind = base::Status::Kind::kOther;  // of fail_message
  base::Status connect_failure;
  uint64_t size_limit = 0;            // what SizeLimit() says
  std::function<uint64_t(const smtp::Mail&, uint64_t)> sent_size;  // SentSizer's measure
  std::function<void()> during_send;     // runs while the files are still open
  std::function<void()> during_connect;  // runs in Connect, before it returns
  int connects = 0;
  int calls = 0;                  // messages sent or tried
  int frames_measured = 0;        // FrameSize calls
  int quits = 0;                  // Close calls
  smtp::Mail mail;                // of the last message
  std::vector<SentFile> files;    // of the last message
  std::vector<Message> messages;  // every message, the failed one included
};

}  // namespace larkpost::testing
