/*
 * Implements Logger as one object holding a writer, a minimum level, a clock and an optional
 * listener, which the setters replace between lines. Logv drops a line below the minimum, formats
 * it whole with its time stamp and level name, announces its level, then writes it in one call.
 */
#include "log/logger.h"

#include <unistd.h>

#include <iterator>

namespace larkpost::log {
namespace {

class logger final : public Logger {
 public:
  logger(base::Writer* writer, const Level& minlevel, base::Clock clock)
      : writer_(writer), minlevel_(&minlevel), clock_(std::move(clock)) {}

  base::Status Logv(const Level& lv, fmt::string_view format, fmt::format_args args) override {
    if (!minlevel_->Includes(&lv)) return base::Status::OK();
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "[{}][{}] ",
                   base::FormatRFC3339(base::ToLocal(clock_())), lv.String());
    fmt::vformat_to(std::back_inserter(line), format, args);
    line.push_back('\n');
    // The announcement comes right before the write, so a listener can tie it to exactly this
    // Write; lines that are dropped return before reaching it.
    if (listener_ != nullptr) listener_->NextLine(lv);
    return writer_->Write(std::string_view(line.data(), line.size()));
  }

  void SetMinLevel(const Level& lv) override { minlevel_ = &lv; }
  void SetWriter(base::Writer* writer) override { writer_ = writer; }
  void SetLevelListener(LevelListener* listener) override { listener_ = listener; }

 private:
  base::Writer* writer_;
  const Level* minlevel_;
  base::Clock clock_;
  LevelListener* listener_ = nullptr;
};

}  // namespace

void ExitNow(int status) { _exit(status); }

std::unique_ptr<Logger> NewLogger(base::Writer* writer, const Level& minlevel, base::Clock clock) {
  return std::make_unique<logger>(writer, minlevel, std::move(clock));
}

}  // namespace larkpost::log
