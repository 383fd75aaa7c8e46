#pragma once
// Delivery and read receipts: ids queued per conversation, sent in batches straight to the
// devices of the messages' senders, at most once every two seconds; and marking a conversation
// read, which queues them. All run with the client-state lock held by the caller.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline messaging {

inline constexpr std::size_t kMaxPendingRead = 2000;  // read receipts waiting per conversation

// Marks the conversation's unread incoming messages read and clears its counters, queues read
// receipts when they are on for it, tells the account's other devices and sends the receipts that
// are due, all under the client-state lock (which it takes); the state is sealed and written once
// the lock is released, so other commands need not wait for the disk, and the call returns when
// it is on disk. Only the save can fail.
std::expected<void, Error> mark_read(const net::ClientHandle& session, const std::string& conversation);

namespace receipts {

inline constexpr std::uint64_t flush_interval_ms = 2000;
inline constexpr std::size_t ids_per_payload = 200;

// Sends receipts of `kind` ("d" or "r") for the ids to the member devices of their senders'
// accounts (never this device), in payloads of at most 200 ids. False only when a send failed,
// so the caller keeps the ids; true also when there was nothing to send or nobody to send to.
bool send(State& state, const net::Client& api, std::string_view conversation_id, std::string_view kind,
          const std::vector<std::string>& ids);

// Sends every pending receipt and saves, unless the last flush began less than two seconds ago.
// A conversation's list of one kind stays whole when its send failed.
void flush(State& state, const net::Client& api);

}  // namespace receipts
}  // namespace zolt_client::inline messaging
