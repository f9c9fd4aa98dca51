// multiAuth: the mechanism that picks one of several by the server's list.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "smtp/auth.h"

namespace larkpost::smtp {

/// Mechanisms by name; the server's names are matched to them without
/// regard to ASCII case.
using MechanismTable = std::map<std::string, std::unique_ptr<Mechanism>>;

/// Start walks the server's advertised mechanisms in the server's order (or,
/// when a preference is given, the preferred names in their order, each
/// when the server offers it) and delegates to the first one found in the
/// table (logging
/// "smtp.MultiAuth.Start: Authenticating using mechanism %q" with the
/// table's name when it has a logger), returning its results unchanged. With
/// none found it fails with "the server offers no supported mechanism
/// (offered: <the server's names, blank-separated, or none>)". Next
/// delegates to the selected mechanism, or fails with "unexpected server
/// challenge" when none was.
class multiAuth final : public Mechanism {
 public:
  /// `log` may be nullptr; it must outlive the selector.
  multiAuth(MechanismTable mechs, log::Logger* log, std::vector<std::string> preference = {})
      : mechs_(std::move(mechs)), log_(log), preference_(std::move(preference)) {}

  base::Result<AuthStart> Start(const ServerInfo& server) override;
  base::Result<AuthResponse> Next(std::string_view challenge, bool more) override;
  std::string Note() const override;

  const std::string& selected() const { return selected_; }

 private:
  MechanismTable mechs_;
  std::string selected_;
  log::Logger* log_;
  std::vector<std::string> preference_;
};

/// A new multiAuth over `mechs` with nothing selected.
std::unique_ptr<Mechanism> MultiAuth(MechanismTable mechs, log::Logger* log);

}  // namespace larkpost::smtp
