// Undoing SMTP dot-stuffing for tests that read what a server received.
#include "testing/smtp_data.h"

#include <gtest/gtest.h>

namespace larkpost::testing {

std::string Unstuffed(const std::string& data) {
  EXPECT_TRUE(data.ends_with("\r\n.\r\n")) << data.substr(0, 200);
  std::string text;
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == '.' && (i == 0 || data[i - 1] == '\n')) continue;
    text += data[i];
  }
  return text;
}

}  // namespace larkpost::testing
