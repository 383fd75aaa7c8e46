#pragma once
// The outbox as a store: what could not be sent waits here (oldest first, at most 200 items)
// until the worker sends it or the user discards it; a text refused for good stays, failed, for
// the person to retry, edit or delete. Under the
// client-state lock. Queueing saves the state; recording a failure and removing do not.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/rich/outbox.hpp"
#include "zolt_client/records/rich/upload.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline state_ops {

// Queues a text whose send failed with `failure`: always an error, "queued: {}" with the
// failure's text once it waits, "too many unsent messages" when the outbox is full, or the save's.
Error outbox_add_text(State& state, std::string id, std::string conversation, std::string text,
                      std::optional<std::string> reply_to, const Error& failure);
// The same for a rich text, keeping its thread, mentions and task request.
Error outbox_add_rich(State& state, std::string id, std::string conversation, std::string text,
                      std::optional<std::string> reply_to, OutRich rich, const Error& failure);
// Queues a sealed upload, due at once; when the outbox is full its sealed file is deleted.
[[nodiscard]] std::expected<void, Error> outbox_add_upload(State& state, std::string id,
                                                           std::string conversation,
                                                           std::optional<std::string> reply_to,
                                                           PendingUpload upload);
// Keeps a text that is about to be sent, or that waits behind an earlier one of its conversation,
// as a waiting item: no try yet, due at once. False when the outbox is full (nothing is kept).
// Does not save: the send saves before its message leaves the device.
bool outbox_keep_text(State& state, std::string id, std::string conversation, std::string text,
                      std::optional<std::string> reply_to, std::optional<OutRich> rich = std::nullopt);
// A kept text whose first send failed with `failure`, queued in its place (so nothing kept after
// it overtakes it): "queued: {}" with the failure's text, or the save's error; "not found" when
// no item has the id.
Error outbox_queue_kept(State& state, std::string_view id, const Error& failure);
// Whether the conversation has an item that still waits to be sent (one that failed for good
// waits for the person, not for the network, and does not count; nor does one a live send holds).
bool outbox_waits(const State& state, std::string_view conversation);

// An outbox item being sent: by the send that kept it, by the worker or by a retry. A second
// attempt at it is refused while the first holds it. Process-wide, by device and item id.
class OutboxClaim {
 public:
  OutboxClaim(std::string_view device, std::string_view id);
  ~OutboxClaim();
  OutboxClaim(const OutboxClaim&) = delete;
  OutboxClaim& operator=(const OutboxClaim&) = delete;
  OutboxClaim(OutboxClaim&& other) noexcept;
  OutboxClaim& operator=(OutboxClaim&&) = delete;
  bool taken() const { return taken_; }
  static bool claimed(std::string_view device, std::string_view id);

 private:
  std::string key_;
  bool taken_ = false;
};
// The retry time of an item that failed for good: it is never due again.
inline constexpr std::uint64_t kOutboxNever = UINT64_MAX;
// A failed attempt: one more try, the next after 15 x 2^min(tries, 6) seconds (at most 600).
void outbox_fail(State& state, std::string_view id, const Error& failure);
// Whether a failed send keeps its item waiting for another try: the server may not have had it
// (network, 5xx, 429, a conflict), may have taken it with its answer lost or unreadable
// (protocol), or nothing left the device (storage). Anything else is a refusal for good.
bool outbox_retries(const Error& failure);
// A text refused for good: it stays, with the refusal, never due again by itself; the person
// retries, edits or deletes it.
void outbox_refused(State& state, std::string_view id, const Error& failure);
// The server answers again: every item that waits for its retry time is due at `now`; the ones
// refused for good stay as they are. How many were moved.
std::size_t outbox_send_now(State& state, std::uint64_t now);
// Takes the item out, deleting its sealed upload file; none when no item has the id.
std::optional<OutboxItem> outbox_remove(State& state, std::string_view id);

// Unix seconds of the program clock; 0 before 1970.
std::uint64_t now_secs();

// The server lifetime of a blob sent under a message timer: an hour past the timer, rounded up to
// one hour, one day, seven days or thirty days; none without a timer.
std::optional<std::uint64_t> blob_ttl(std::optional<std::uint64_t> timer);
}  // namespace zolt_client::inline state_ops
