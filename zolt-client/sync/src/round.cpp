#include "zolt_client/sync/round.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_set>
#include <variant>

#include "crypto/crypto.hpp"
#include "sync_target.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/receive/findings.hpp"
#include "zolt_client/session/enroll.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/sync/applied.hpp"
#include "zolt_core/engine.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client {
namespace {

std::uint64_t now_s() {
  return now_ms() / 1000;
}

void append(std::vector<ClientEvent>& to, std::vector<ClientEvent> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The digest is already a hash of the payload; its first bytes, with the id, spread the items.
struct AppliedItemHash {
  std::size_t operator()(const AppliedItem& item) const noexcept {
    std::uint64_t head = 0;
    std::memcpy(&head, item.digest.data(), sizeof head);
    return static_cast<std::size_t>(head ^ static_cast<std::uint64_t>(item.id));
  }
};

ClientEvent alert(std::optional<std::string> conversation, std::string detail) {
  return ClientEvent{ClientEvent::Alert{std::move(conversation), std::nullopt, std::move(detail)}};
}

// Starts the uploader when an outbox item is due and none runs yet; the round never waits for it.
void kick_uploader(const net::ClientHandle& handle, const RoundParts& parts) {
  bool due = false;
  {
    std::lock_guard lock(handle.state->lock);
    due = outbox_due(handle.state->state, now_s());
  }
  if (!due || !handle.uploader) return;
  if (handle.uploader->exchange(true)) return;
  if (parts.start_uploader)
    parts.start_uploader(handle);
  else
    handle.uploader->store(false);
}

// An event is over a kilobyte and most items give one. Each item's events stay in their own list
// and are moved once into a list of the exact size at the end: one list grown item by item would
// be moved again and again through fresh pages.
struct ItemPhase {
  std::vector<std::vector<ClientEvent>> events;
  std::size_t event_count = 0;
  std::vector<std::int64_t> ack;
  std::vector<AppliedItem> applied;
  bool joined = false;
};

void add_events(ItemPhase& phase, std::vector<ClientEvent> events) {
  if (events.empty()) return;
  phase.event_count += events.size();
  phase.events.push_back(std::move(events));
}

void add_event(ItemPhase& phase, ClientEvent event) {
  std::vector<ClientEvent> one;
  one.push_back(std::move(event));
  add_events(phase, std::move(one));
}

void apply_item(State& state, const net::Client& api, const RoundParts& parts, const net::InboxItem& item,
                ItemPhase& phase) {
  auto bytes = zolt_proto::b64_decode(item.payload);
  if (!bytes) return;
  auto kind = zolt_core::group_id_of(*bytes);
  if (std::holds_alternative<zolt_core::MessageKind::Welcome>(kind.value)) {
    phase.joined = true;
    auto joined = join_welcome(state, api, *bytes);
    if (joined)
      add_events(phase, std::move(*joined));
    else
      add_event(phase, alert(std::nullopt, "could not join a conversation: " + joined.error().to_string()));
  } else if (auto* group = std::get_if<zolt_core::MessageKind::Group>(&kind.value)) {
    const std::string id = zolt_proto::hex_encode(group->group_id);
    auto processed = parts.process_group_message(state, api, id, *bytes);
    if (processed) {
      add_events(phase, std::move(*processed));
    } else {
      log::warn(kSyncTarget, "conversation " + id + ": " + processed.error().to_string());
      if (state.conversations.contains(id))
        add_event(phase, alert(id, "a message could not be read: " + processed.error().to_string()));
    }
  } else if (parts.other_bytes) {
    parts.other_bytes(state, *bytes);
  }
}

}  // namespace

bool outbox_due(const State& state, std::uint64_t now) {
  return std::any_of(state.rich.outbox.begin(), state.rich.outbox.end(),
                     [&](const OutboxItem& item) { return item.next_try <= now; });
}

std::expected<std::vector<ClientEvent>, Error> sync_round(const net::ClientHandle& handle, std::uint64_t wait,
                                                          const RoundParts& parts, std::stop_token stop) {
  if (!parts.process_group_message) return std::unexpected(Error::invalid("sync round without messaging"));
  const net::Client& api = *handle.client;

  // 1. The long poll, without the lock: commands run meanwhile.
  auto inbox = net::fetch_inbox(api, wait, std::move(stop));
  if (!inbox) return std::unexpected(std::move(inbox.error()));

  // 2. The outbox uploader, when something is due.
  kick_uploader(handle, parts);

  // 3. to 14. The periodic steps under the lock.
  std::unique_lock lock(handle.state->lock);
  State& state = handle.state->state;
  std::vector<ClientEvent> periodic;
  for (const auto& step : parts.steps) {
    if (step.when && !step.when(state)) continue;
    append(periodic, step.run(state, api));
  }
  if (inbox->items.empty()) {
    if (parts.run_due) append(periodic, parts.run_due(state, api));
    return periodic;
  }

  // 15. The item phase, after letting waiting commands in.
  lock.unlock();
  lock.lock();
  log::debug(kSyncTarget, "sync: " + std::to_string(inbox->items.size()) + " inbox item(s)");

  ItemPhase phase;
  phase.ack.reserve(inbox->items.size());
  phase.applied.reserve(inbox->items.size());
  std::vector<AppliedItem> before;
  if (state.mls) before = applied_items(*state.mls);
  std::unordered_set<AppliedItem, AppliedItemHash> seen;
  seen.reserve(before.size() + inbox->items.size());
  seen.insert(before.begin(), before.end());
  for (const auto& item : inbox->items) {
    // Every fetched item is acknowledged, whatever becomes of it.
    phase.ack.push_back(item.id);
    const AppliedItem applied = applied_item(item.id, item.payload);
    phase.applied.push_back(applied);
    // Applied before (its effect is already in the state file) or earlier in this reply.
    if (!seen.insert(applied).second) continue;
    apply_item(state, api, parts, item, phase);
  }
  if (state.mls) record_applied(*state.mls, phase.applied);
  auto snapshot = state.snapshot();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Sealed, written and acknowledged without the lock, commands getting in meanwhile; nothing is
  // acknowledged before the state that applied it is on disk.
  lock.unlock();
  if (auto saved = std::move(*snapshot).write(); !saved) return std::unexpected(std::move(saved.error()));
  if (auto acked = net::ack_inbox(api, std::move(phase.ack)); !acked)
    return std::unexpected(std::move(acked.error()));
  lock.lock();
  if (parts.flush_receipts) parts.flush_receipts(state, api);
  if (phase.joined) {
    if (auto topped = top_up_key_packages(api, state); !topped)
      log::warn(kSyncTarget, "key package top-up: " + topped.error().to_string());
  }
  std::vector<ClientEvent> events;
  // Room for what the last steps usually add, too.
  events.reserve(phase.event_count + periodic.size() + 16);
  for (auto& list : phase.events) append(events, std::move(list));
  append(events, std::move(periodic));
  if (parts.run_due) append(events, parts.run_due(state, api));
  if (parts.teams_touched) append(events, parts.teams_touched(state, api, events));
  return events;
}

AppliedItem applied_item(std::int64_t id, std::string_view payload) {
  AppliedItem item;
  item.id = id;
  auto digest =
      crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  std::copy_n(digest.begin(), item.digest.size(), item.digest.begin());
  return item;
}

std::vector<AppliedItem> applied_items(const MlsAccess& engine) {
  std::vector<AppliedItem> items;
  auto record = engine.client_record(kAppliedRecord);
  if (!record || record->size() % 24 != 0) return items;
  for (std::size_t at = 0; at < record->size(); at += 24) {
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < 8; ++i) id = (id << 8) | (*record)[at + i];
    AppliedItem item;
    item.id = static_cast<std::int64_t>(id);
    std::copy_n(record->begin() + static_cast<std::ptrdiff_t>(at + 8), 16, item.digest.begin());
    items.push_back(item);
  }
  return items;
}

void record_applied(MlsAccess& engine, const std::vector<AppliedItem>& items) {
  crypto::Bytes out;
  out.reserve(items.size() * 24);
  for (const auto& item : items) {
    const auto id = static_cast<std::uint64_t>(item.id);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(id >> shift));
    out.insert(out.end(), item.digest.begin(), item.digest.end());
  }
  if (out.empty()) {
    engine.erase_client_record(kAppliedRecord);
    return;
  }
  if (auto put = engine.put_client_record(kAppliedRecord, out); !put)
    log::warn(kSyncTarget, "sync: applied items: " + put.error());
}

}  // namespace zolt_client
