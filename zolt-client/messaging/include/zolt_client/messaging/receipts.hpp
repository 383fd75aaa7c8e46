#pragma once
// Delivery and read receipts: ids queued per conversation, sent in batches straight to the
// devices of the messages' senders, at most once every two seconds; and marking a conversation
// read, which queues them. The sends run with the client-state lock held by the caller, released
// at their network waits where the caller allows it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state/state_file.hpp"

namespace zolt_client::inline messaging {

inline constexpr std::size_t kMaxPendingRead = 2000;  // read receipts waiting per conversation

// What a read mark did: the ids it marked and the save that holds it, taken but not written.
struct ReadMarks {
  std::vector<std::string> ids;
  std::optional<PendingSave> save;
};

// Marks the conversation's unread incoming messages read and clears its counters, and queues read
// receipts when they are on for it, under the client-state lock (which it takes), in memory: the
// save is taken, not written, so the page's mark waits neither on the disk nor on the network.
// Only taking the save can fail.
[[nodiscard]] std::expected<ReadMarks, Error> mark_read(const state::ClientHandle& session,
                                                        const std::string& conversation);
// What follows a mark, off the answer's path: the save written (a round acknowledges nothing
// before its own later save is on disk, which holds the mark too), the account's other devices
// told and the due receipts sent, the lock released at every network wait, and saved again.
void send_read_marks(const state::ClientHandle& session, const std::string& conversation, ReadMarks marks);

namespace receipts {

inline constexpr std::uint64_t flush_interval_ms = 2000;
inline constexpr std::size_t ids_per_payload = 200;

// Sends receipts of `kind` ("d" or "r") for the ids to the member devices of their senders'
// accounts (never this device), in payloads of at most 200 ids. False only when a send failed,
// so the caller keeps the ids; true also when there was nothing to send or nobody to send to.
bool send(State& state, const net::Client& api, std::string_view conversation_id, std::string_view kind,
          const std::vector<std::string>& ids);

// Sends every pending receipt and saves, unless the last flush began less than two seconds ago
// or one is still sending. A conversation's list of one kind stays whole when its send failed; a
// sent list goes, but not the ids queued while it was being sent. A conversation whose turn
// another sender holds keeps its lists for the next flush, which the two seconds do not hold
// back. Where a task of its own sends them (`background`), this leaves them to it.
void flush(State& state, const net::Client& api);
// The same whoever else may send them: the task's own flush.
void flush_now(State& state, const net::Client& api);

}  // namespace receipts
}  // namespace zolt_client::inline messaging
