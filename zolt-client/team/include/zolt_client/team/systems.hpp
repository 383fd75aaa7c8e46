#pragma once
// What this account changes of its workspace-mode preferences, alike on all its devices: the
// preferences themselves, the automated systems it allows to put task requests to it (a verified
// contact each, at most 200), and its answers to their requests. Each runs under the caller's
// client-state lock and sends without it (network_wait.hpp), the change saved before it leaves.

#include <expected>
#include <optional>
#include <string>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/workspace/prefs.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team::workspace_mode {

// Preferences from the page: checked as `validate_prefs`; the grants stay the stored ones (the
// page changes only a grant's label and notification, "{account} is not an allowed system; verify
// it and use grant_system" for one it adds), stamped past the stored stamp, saved and sent to the
// other own devices.
[[nodiscard]] std::expected<void, Error> set_prefs(State& state, const net::Client& api,
                                                   WorkspacePrefs prefs);

// Allows `account` (trimmed, normal form) as a system, afresh when it was already: a new time,
// its label (without control characters, at most 40; the account when nothing is left),
// notifications on. Only a verified contact whose keys did not change.
[[nodiscard]] std::expected<void, Error> grant_system(State& state, const net::Client& api,
                                                      std::string_view account, std::string_view label);
// Withdraws the grant of `account` (trimmed, ASCII lower-cased); nothing when there is none.
[[nodiscard]] std::expected<void, Error> revoke_system(State& state, const net::Client& api,
                                                       std::string_view account);

// Answers a task request in a conversation with one of its options (or "text" with a note where
// it takes typed answers), once and before it expires, to an allowed system or another own
// device: the answer goes to the conversation, then it is kept on the request.
[[nodiscard]] std::expected<void, Error> answer_request(State& state, const net::Client& api,
                                                        const std::string& device_id,
                                                        const std::string& conversation,
                                                        const std::string& request, const std::string& option,
                                                        std::optional<std::string> note);

}  // namespace zolt_client::team::workspace_mode
