#include "app/app_state.h"

namespace larkpost::app {

// Placeholder until the mailing run is written.
bool appState::run() { return true; }

}  // namespace larkpost::app
