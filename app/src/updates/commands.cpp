#include "app/updates/commands.hpp"

// The update panel's commands: each answers the status after it, as "zolt://update" tells it.
namespace app::commands {

Result<updates::UpdateStatus> update_status(const Call& call, NoArgs&) {
  return call.app.updates().snapshot();
}

Result<updates::UpdateStatus> update_check(const Call& call, NoArgs&) {
  // A failed check answers its failed state; a closed gate the status unchanged.
  updates::run_check(call.app.updates(), call.app.update_check_options(), call.stop);
  return call.app.updates().snapshot();
}

Result<updates::UpdateStatus> update_apply(const Call& call, NoArgs&) {
  auto done =
      updates::install(call.app.updates(), call.app.update_check_options().public_key, call.app.installer());
  if (!done) return std::unexpected(std::move(done.error()));
  return call.app.updates().snapshot();
}

Result<updates::UpdateStatus> update_later(const Call& call, NoArgs&) {
  return call.app.updates().set_later();
}

}  // namespace app::commands
