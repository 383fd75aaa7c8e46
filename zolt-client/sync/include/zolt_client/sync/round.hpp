#pragma once
// One sync round: the long poll of the inbox without the client-state lock, the outbox kick, the
// periodic steps of every feature under the lock (released at the network waits of the steps that
// allow it), then (only when items arrived) the item phase under the lock taken again: every item
// applied, each in its conversation's turn with the lock released at its network waits (kept when
// a sender of that conversation is at work), and one save taken; the save sealed and written and
// the acknowledgement sent without the lock; then under the lock again the receipts, the
// key-package top-up after a Welcome and the due scheduled messages, the lock released at their
// network waits. Between the phases waiting commands get the state (the lock is fair). The phases
// have names, and the round's log lines say them.
//
// Nothing is lost and nothing shows twice: an item is acknowledged only after the save that holds
// its effect, and that save also records which items it applied, so items the server sends again
// because the process ended before the acknowledgement are acknowledged without being applied
// again; the events of those items, kept with that save, are delivered then. A message that
// arrives twice is applied once.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline sync {

// What the alert of a group message that could not be read adds when the MLS library's class
// says whose doing it was: a message that does not parse or breaks the protocol's rules, or one
// this device's copy of the group cannot take now (behind, or of keys it no longer holds).
inline constexpr std::string_view kSendersFault =
    "The sender's app sent it broken or against the protocol's rules; nothing is wrong on this device.";
inline constexpr std::string_view kThisDevicesFault =
    "This device's copy of the conversation cannot take it now; the sender is not at fault.";

// One periodic step: run with the client-state lock held. A step never ends the round: it logs
// its own failures as one warning beginning with its area and tries again in a later round.
struct PeriodicStep {
  std::string_view area;
  std::function<std::vector<ClientEvent>(State& state, const net::Client& api)> run;
  // When set, the step runs only in rounds where it holds.
  std::function<bool(const State& state)> when = {};
  // Its network waits release the lock (network_wait.hpp): it keeps on disk what a send needs
  // before it goes, and holds nothing into the state across a wait. A step without it keeps the
  // lock through its requests.
  bool releases = false;
};

// A step that runs once the round's locked work is done, without the lock: it takes the lock
// itself only to prepare and to record, and waits on the network without it. It never ends the
// round either.
struct UnlockedStep {
  std::string_view area;
  std::function<std::vector<ClientEvent>(const state::ClientHandle& handle)> run;
};

// What the round calls; the layers above the round's own hand them in (`standard_round` below).
struct RoundParts {
  // The periodic steps, in the order they run.
  std::vector<PeriodicStep> steps;
  // Run in this order after the round's last locked phase; their events end the round's answer.
  std::vector<UnlockedStep> unlocked_steps;
  // Applies one MLS group message of the conversation (the hex of its group id): its events, or
  // the failure that became an alert. Required.
  std::function<std::expected<std::vector<ClientEvent>, Error>(
      State& state, const net::Client& api, std::string_view conversation_id, crypto::ByteView message)>
      process_group_message;
  // Bytes that are no MLS message (a restored device's rejoin request, or nothing).
  std::function<void(State& state, crypto::ByteView bytes)> other_bytes;
  // Sends the pending delivery and read receipts; logs its own failures.
  std::function<void(State& state, const net::Client& api)> flush_receipts;
  // Has the pending receipts sent on a task of its own, which the round never waits for (a
  // stalled receipt then holds up no round); without it the round flushes them itself.
  std::function<void(const state::ClientHandle& handle)> start_receipts;
  // Sends the scheduled messages that are due.
  std::function<std::vector<ClientEvent>(State& state, const net::Client& api)> run_due;
  // Further events for the workspaces the round's events touched.
  std::function<std::vector<ClientEvent>(State& state, const net::Client& api,
                                         const std::vector<ClientEvent>& events)>
      teams_touched;
  // Starts the outbox uploader as a task of its own; it stores false into the handle's uploader
  // flag when it ends. Without it the flag is put back at once.
  std::function<void(const state::ClientHandle& handle)> start_uploader;
  // Set when the server answers again after it did not (`net::Reach`): the round that sees it
  // makes every waiting outbox item due at once, whatever its retry time, before it looks for
  // what is due. None: items wait for their retry times.
  std::shared_ptr<std::atomic<bool>> server_back;
  // Hands the items' events on as soon as the items are applied, before the state is copied and
  // written and the items acknowledged: the page need not wait for the disk and the server, and a
  // failed write or acknowledgement (the items come again and are skipped) does not lose them.
  // Without it they are part of the round's answer.
  std::function<void(const std::vector<ClientEvent>& events)> deliver;
};

// The round as the application runs it: every periodic step built so far, in its order, and the
// messaging operations.
const RoundParts& standard_round();

// The round. `stop` ends a long poll under way (as a network error).
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> sync_round(const state::ClientHandle& handle,
                                                                        std::uint64_t wait,
                                                                        const RoundParts& parts,
                                                                        std::stop_token stop = {});

// Whether an outbox item is due at `now_s` (unix seconds).
bool outbox_due(const State& state, std::uint64_t now_s);

}  // namespace zolt_client::inline sync
