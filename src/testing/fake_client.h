// FakeClient: a mail client for tests that records what it was asked to send
// and fails on demand.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/reader.h"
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

  /// Records `mail` and, for each file, its name and every byte it gives when
  /// read to its end in chunks of kChunkSize; then calls `during_send`, if
  /// set. Returns `fail_message` as `failure` asks, or the first read failure.
  base::Status SendMail(const smtp::Mail& mail, std::span<base::NamedReader* const> files) override;
  void SetConfig(smtp::Config*) override {}
  void SetLogger(log::Logger*) override {}

  static constexpr size_t kChunkSize = 4096;

  Failure failure = Failure::kNone;
  std::string fail_message = "554 Transaction failed";
  std::function<void()> during_send;  // runs while the files are still open
  int calls = 0;
  smtp::Mail mail;              // of the last call
  std::vector<SentFile> files;  // of the last call
};

}  // namespace larkpost::testing
