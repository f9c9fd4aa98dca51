// TempDir: a fresh folder for one test, removed with everything in it.
#pragma once

#include <string>

namespace larkpost::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + name.
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes `content` to `path`, replacing it. Aborts the test on failure.
void WriteFile(const std::string& path, const std::string& content);
/// The whole content of `path`; aborts the test on failure.
std::string ReadFile(const std::string& path);

}  // namespace larkpost::testing
