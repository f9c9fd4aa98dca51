// The mechanism selector: the first mechanism of the server's list that it knows.

#include "smtp/smtp_auth_multi.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ascii.h"
#include "base/quoted.h"

namespace larkpost::smtp {
namespace {

// "CRAM-MD5 XOAUTH2", or "none" for an empty list.
std::string offered(const std::vector<std::string>& mechanisms) {
  std::vector<std::string_view> names;
  for (const std::string& name : mechanisms) {
    if (!name.empty()) names.push_back(name);
  }
  if (names.empty()) return "none";
  return fmt::format("{}", fmt::join(names, " "));
}

bool offers(const ServerInfo& server, std::string_view name) {
  for (const std::string& offered_name : server.mechanisms) {
    if (base::EqualIgnoringAsciiCase(offered_name, name)) return true;
  }
  return false;
}

}  // namespace

base::Result<AuthStart> multiAuth::Start(const ServerInfo& server) {
  // The server's order decides, not the table's, unless a preference does.
  std::vector<std::string> order;
  for (const std::string& name : preference_) {
    if (offers(server, name)) order.push_back(name);
  }
  for (const std::string& name : preference_.empty() ? server.mechanisms : order) {
    for (auto& [known, mech] : mechs_) {
      // Servers that list "auth login plain" mean the same mechanisms.
      if (!base::EqualIgnoringAsciiCase(name, known)) continue;
      if (log_) {
        (void)log_->Debugf("smtp.MultiAuth.Start: Authenticating using mechanism {}",
                           base::quoted(known));
      }
      selected_ = known;
      return mech->Start(server);
    }
  }
  // Sending "AUTH" without a mechanism would only draw a refusal that hides
  // the real cause.
  return base::Status::Error(fmt::format("the server offers no supported mechanism (offered: {})",
                                         offered(server.mechanisms)));
}

base::Result<AuthResponse> multiAuth::Next(std::string_view challenge, bool more) {
  if (!selected_.empty()) {
    if (auto it = mechs_.find(selected_); it != mechs_.end()) {
      return it->second->Next(challenge, more);
    }
  }
  return base::Status::Error("unexpected server challenge");
}

std::unique_ptr<Mechanism> MultiAuth(MechanismTable mechs, log::Logger* log) {
  return std::make_unique<multiAuth>(std::move(mechs), log);
}

std::string multiAuth::Note() const {
  if (auto it = mechs_.find(selected_); !selected_.empty() && it != mechs_.end()) {
    return it->second->Note();
  }
  return {};
}

}  // namespace larkpost::smtp
