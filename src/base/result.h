// Result<T>: a value, or the Status of the failure that prevented it.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/status.h"

namespace larkpost::base {

/// Shaped like std::expected<T, Status>, so a later switch is mechanical.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  /// REQUIRES: !error.ok().
  Result(Status error) : v_(std::in_place_index<1>, std::move(error)) {
    assert(!std::get<1>(v_).ok());
  }

  bool has_value() const { return v_.index() == 0; }
  bool ok() const { return has_value(); }
  explicit operator bool() const { return has_value(); }

  /// REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  /// REQUIRES: !ok().
  const Status& error() const& { return std::get<1>(v_); }
  /// OK when a value is held, else the failure.
  Status status() const { return has_value() ? Status::OK() : std::get<1>(v_); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace larkpost::base
