// OtherFileSystem: a fresh folder on another file system than the test's
// temporary folders, for moves across file systems.
#pragma once

#include <string>

namespace larkpost::testing {

/// A new folder below /dev/shm (tmpfs), removed with everything in it. When
/// there is none, or it lies on the same file system as `here`, why_not()
/// says so and the test should skip.
class OtherFileSystem {
 public:
  explicit OtherFileSystem(const std::string& here);
  ~OtherFileSystem();
  OtherFileSystem(const OtherFileSystem&) = delete;
  OtherFileSystem& operator=(const OtherFileSystem&) = delete;

  const std::string& path() const { return path_; }
  /// Empty when path() is on another file system than `here`.
  const std::string& why_not() const { return why_not_; }

 private:
  std::string path_;
  std::string why_not_;
};

}  // namespace larkpost::testing
