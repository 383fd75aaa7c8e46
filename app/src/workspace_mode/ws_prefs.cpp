// `ws_prefs` and `ws_set_prefs`: the account's workspace-mode preferences, one record alike on all
// its devices, the newest stamp winning.
#include "app/lib/views.hpp"
#include "app/workspace_mode/commands.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/team/systems.hpp"

namespace app {

namespace zc = zolt_client;

Result<zc::WorkspacePrefs> commands::ws_prefs(const Call&, Session& session, NoArgs&) {
  // A read: from the state as last committed, never behind the lock.
  return read_state(*session.state, [](const zc::State& state, zc::State*) { return state.ws.prefs; });
}

std::optional<std::string> commands::WsSetPrefsArgs::check() {
  auto read = zc::WorkspacePrefs::deserialize(sent);
  if (!read) return "invalid args `prefs` for command `ws_set_prefs`: " + read.error().text();
  prefs = std::move(*read);
  return std::nullopt;
}

Result<Null> commands::ws_set_prefs(const Call&, Locked& locked, WsSetPrefsArgs& args) {
  if (auto set =
          zc::team::workspace_mode::set_prefs(locked.state, *locked.session.client, std::move(args.prefs));
      !set)
    return fail(std::move(set.error()));
  return Null{};
}

}  // namespace app
