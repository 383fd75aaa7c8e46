// `ws_prefs` and `ws_set_prefs`: the account's workspace-mode preferences, one record alike on all
// its devices, the newest stamp winning.
#include "app/lib/commands.hpp"
#include "app/lib/views.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/team/prefs_checks.hpp"
#include "zolt_client/team/prefs_sync.hpp"

namespace app {

namespace zc = zolt_client;

Result<zc::WorkspacePrefs> commands::ws_prefs(const Call&, Session& session, NoArgs&) {
  // A read: from the state as last saved while another operation holds the lock.
  return read_state(*session.state, [](const zc::State& state, zc::State*) { return state.ws.prefs; });
}

std::optional<std::string> commands::WsSetPrefsArgs::check() {
  auto read = zc::WorkspacePrefs::deserialize(sent);
  if (!read) return "invalid args `prefs` for command `ws_set_prefs`: " + read.error().text();
  prefs = std::move(*read);
  return std::nullopt;
}

Result<Null> commands::ws_set_prefs(const Call&, Session& session, WsSetPrefsArgs& args) {
  zc::State& state = session.state->state;
  auto valid = zc::workspace::validate_prefs(std::move(args.prefs));
  if (!valid) return fail(std::move(valid.error()));
  const zc::WorkspacePrefs& stored = state.ws.prefs;
  for (const auto& [account, grant] : valid->systems)
    if (!stored.systems.contains(account))
      return fail(zc::Error::invalid(account + " is not an allowed system; verify it and use grant_system"));
  // The grants are the stored ones: the page changes only their label and notification, and a
  // grant missing from its copy (made on another device since it loaded) stays.
  std::map<std::string, zc::SystemGrant> systems = stored.systems;
  for (auto& [account, grant] : systems)
    if (auto sent = valid->systems.find(account); sent != valid->systems.end()) {
      grant.label = sent->second.label;
      grant.notify = sent->second.notify;
    }
  zc::WorkspacePrefs next = std::move(*valid);
  next.systems = std::move(systems);
  next.updated = zc::workspace::next_updated(stored.updated, zc::now_ms());
  state.ws.prefs = std::move(next);
  zc::workspace::sync_prefs(state, *session.client);
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

}  // namespace app
