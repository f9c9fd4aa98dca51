// FanoutWriter: each write goes to standard output and to the log file.
#pragma once

#include "base/writer.h"

namespace larkpost::app {

/// Writes every buffer to `first`, then to `second`, each attempted whatever
/// the other gave, so a closed standard output never keeps a line out of the
/// log file. Returns the first failure. Owns neither writer.
class FanoutWriter final : public base::Writer {
 public:
  FanoutWriter(base::Writer* first, base::Writer* second) : first_(first), second_(second) {}
  base::Status Write(std::string_view data) override;

 private:
  base::Writer* first_;
  base::Writer* second_;
};

}  // namespace larkpost::app
