// The commands that change who is in a conversation (`start_conversation`, `add_members`,
// `leave`), what is sent into it (`send_text`, `set_disappearing`) and what this account has read
// there (`mark_read`).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app/lib/dispatch.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/state.hpp"

namespace app {

// Adds every device of the named accounts that the conversation's group lacks, welcomes them and
// refreshes the stored members. The caller holds the client-state lock.
std::expected<void, zolt_client::Error> add_members(zolt_client::State& state,
                                                    const zolt_client::net::Client& api,
                                                    const std::string& conversation,
                                                    const std::vector<std::string>& accounts);

inline constexpr std::size_t kMaxPendingRead = 2000;  // read receipts waiting per conversation

// Marks the conversation's unread incoming messages read and clears its counters, queues read
// receipts when they are on for it, tells the account's other devices, sends the receipts that
// are due and takes the save, for the caller to write once it has released the client-state lock
// (which it holds here); only the save can fail.
std::expected<zolt_client::PendingSave, zolt_client::Error> mark_read(zolt_client::State& state,
                                                                      const zolt_client::net::Client& api,
                                                                      const std::string& conversation);

}  // namespace app
