#include "zolt_client/messaging/contacts.hpp"

#include <string>

#include "zolt_client/messaging/dispatch.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/keeping.hpp"

namespace zolt_client::inline messaging {

namespace {

// Runs `change` on the stored contact of `account` and saves.
template <class F>
std::expected<void, Error> change_contact(State& state, std::string_view account, F change) {
  auto it = state.contacts.find(std::string(account));
  if (it == state.contacts.end()) return std::unexpected(Error::not_found());
  change(it->second);
  return state.save();
}

}  // namespace

std::expected<void, Error> set_verified(State& state, std::string_view account, bool verified) {
  return change_contact(state, account, [&](Contact& c) { c.verified = verified; });
}

std::expected<std::vector<ClientEvent>, Error> accept_key_change(State& state, const net::Client& api,
                                                                 std::string_view account) {
  auto changed = change_contact(state, account, [&](Contact& c) {
    for (auto& [device, pinned] : c.devices)
      if (pinned.changed_to) {
        pinned.mls_key = std::move(*pinned.changed_to);
        pinned.changed_to.reset();
      }
    c.verified = false;
    forget_key_refusals(state, account);
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The keys are adopted on disk; what the contact sent meanwhile is applied with the lock let go
  // at its network waits (a device checked against its home, a reply), each in its conversation's
  // turn.
  ReleaseAtNetwork release(state);
  auto released = release_held(state, api, account);
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  return released;
}

std::expected<void, Error> refuse_key_change(State& state, std::string_view account) {
  return change_contact(state, account, [&](Contact&) {
    refuse_key_changes(state, account);
    drop_held(state, account);
  });
}

}  // namespace zolt_client::inline messaging
