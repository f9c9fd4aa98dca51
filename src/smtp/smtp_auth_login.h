// loginAuth: the LOGIN mechanism, and isLocalhost.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "smtp/auth.h"

namespace larkpost::smtp {

/// Where a LOGIN exchange stands. No other value is ever stored.
using loginState = uint8_t;
inline constexpr loginState kLoginNotStarted = 0;
inline constexpr loginState kLoginStarted = 1;       // the username is due
inline constexpr loginState kLoginUsernameSent = 2;  // the password is due
inline constexpr loginState kLoginPasswordSent = 3;  // finished

/// True exactly for "localhost", "127.0.0.1" and "::1".
bool isLocalhost(std::string_view host);

/// The LOGIN mechanism. Start runs checkServer against `host`, then fails
/// with "unexpected state" unless not started; it gives the name "LOGIN" and
/// no initial response. Next never reads the challenge: the first challenge
/// is answered with the username, the second with the password, and after
/// that only the success report (235) is taken, with no answer; a third
/// challenge fails with "unexpected server challenge". A success report
/// before the password was given fails with "unexpected lack of server
/// challenge"; Next before Start fails with "unexpected state".
class loginAuth final : public Mechanism {
 public:
  loginAuth(std::string username, std::string password, std::string host)
      : username_(std::move(username)), password_(std::move(password)), host_(std::move(host)) {}

  base::Result<AuthStart> Start(const ServerInfo& server) override;
  base::Result<AuthResponse> Next(std::string_view challenge, bool more) override;

  loginState state() const { return state_; }

 private:
  std::string username_;
  std::string password_;
  std::string host_;
  loginState state_ = kLoginNotStarted;
};

/// A new loginAuth, not started.
std::unique_ptr<Mechanism> LoginAuth(std::string username, std::string password, std::string host);

}  // namespace larkpost::smtp
