// Log levels: the Level interface and its one implementation, level.
#pragma once

#include <cstdint>
#include <string_view>

namespace larkpost::log {

/// A level as the logger passes and stores it.
class Level {
 public:
  virtual ~Level() = default;
  /// Whether a line at level `other` passes a minimum equal to this level.
  virtual bool Includes(const Level* other) const = 0;
  /// The level's name.
  virtual std::string_view String() const = 0;
};

/// An 8-bit level value. 0 debug, 10 info, 20 warning, 30 error; every other
/// value is valid and named "general".
class level final : public Level {
 public:
  constexpr explicit level(uint8_t value) : value_(value) {}
  uint8_t value() const { return value_; }

  /// True exactly when `other` is a `level` whose value is at least this one's.
  bool Includes(const Level* other) const override;
  std::string_view String() const override;

 private:
  uint8_t value_;
};

inline const level kDebug{0};
inline const level kInfo{10};
inline const level kWarning{20};
inline const level kError{30};

}  // namespace larkpost::log
