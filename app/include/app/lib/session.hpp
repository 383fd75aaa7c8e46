// The account lifecycle of this computer: `status` (which also restores a saved session),
// `sign_in` (the home's sign-in and the device's enrolment) and `sign_out`.
#pragma once

#include <span>

#include "app/lib/app_state.hpp"
#include "app/lib/dispatch.hpp"

namespace app {

// A new session installed: raises the generation and starts the session's background work for it.
void start_background_tasks(App& app, const Session& session);

// Restores a saved session on a task while the window and its page start, so that the page's
// first `status` finds it ready. Only `status` installs it and starts its background work (the
// page listens for events by then); what fails is left for `status`, which restores again and
// answers the failure.
void restore_ahead(App& app);

}  // namespace app
