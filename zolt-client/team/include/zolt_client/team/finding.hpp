#pragma once
// Finding things again, this account's own: a conversation's bookmarks (alike for its members),
// reminders and scheduled messages (alike on its own devices). Each runs under the caller's
// client-state lock and sends without it (network_wait.hpp); the bookmarks take the
// conversation's turn and are kept here once they went, the later list's entries are kept and on
// disk before they leave.

#include <expected>
#include <optional>
#include <string>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/rich/later.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team {

inline constexpr std::size_t max_later_note_chars = 200;

// A bookmark of the conversation: a link, or one of its messages with a file; a title of at most
// 80 characters, at most 50 shown. Its id.
[[nodiscard]] std::expected<std::string, Error> add_bookmark(State& state, const net::Client& api,
                                                             const std::string& conversation,
                                                             std::string_view title,
                                                             std::optional<std::string> url,
                                                             std::optional<std::string> message);
// Takes a shown bookmark off for everyone; a later change of it that arrived meanwhile stands.
[[nodiscard]] std::expected<void, Error> remove_bookmark(State& state, const net::Client& api,
                                                         const std::string& conversation,
                                                         const std::string& id);

// A reminder of a stored message at `at` with a note (trimmed, one line of at most 200), at most
// 500 that may still fire.
[[nodiscard]] std::expected<Reminder, Error> add_reminder(State& state, const net::Client& api,
                                                          const std::string& conversation,
                                                          const std::string& message, std::uint64_t at,
                                                          std::string_view note);
[[nodiscard]] std::expected<void, Error> cancel_reminder(State& state, const net::Client& api,
                                                         const std::string& id);

// A message to send at `at` (into a thread when one is named), at most 500 that may still be sent.
[[nodiscard]] std::expected<Scheduled, Error> schedule_message(
    State& state, const net::Client& api, const std::string& device_id, const std::string& conversation,
    const std::string& text, std::optional<std::string> thread, std::uint64_t at);
// "it was already sent" once it went.
[[nodiscard]] std::expected<void, Error> cancel_scheduled(State& state, const net::Client& api,
                                                          const std::string& id);

}  // namespace zolt_client::team
