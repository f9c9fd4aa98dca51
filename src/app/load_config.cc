#include "app/app_state.h"

namespace larkpost::app {

// Placeholder until the configuration decoder is written.
base::Status appState::initConfig() { return base::Status::OK(); }

void appState::initSMTPClient() { smtp = smtp::NewClient(&config.SMTP, log.get()); }

}  // namespace larkpost::app
