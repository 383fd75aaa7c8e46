#include "zolt_client/sync/round.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_set>

#include "crypto/crypto.hpp"
#include "sync_target.hpp"
#include "zolt_client/base/client_record.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/messaging/findings.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/session/enroll.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/outbox.hpp"
#include "zolt_client/sync/applied.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::inline sync {
namespace {

std::uint64_t now_s() {
  return now_ms() / 1000;
}

void append(std::vector<ClientEvent>& to, std::vector<ClientEvent> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The digest is already a hash of the payload; its first bytes spread the items.
struct DigestHash {
  std::size_t operator()(const std::array<std::uint8_t, 16>& digest) const noexcept {
    std::uint64_t head = 0;
    std::memcpy(&head, digest.data(), sizeof head);
    return static_cast<std::size_t>(head);
  }
};

ClientEvent alert(std::optional<std::string> conversation, std::string detail) {
  return ClientEvent{ClientEvent::Alert{std::move(conversation), std::nullopt, std::move(detail)}};
}

// The alert of a group message that could not be read: the error, and whose doing it was where
// the MLS library's class says so.
std::string unreadable(const Error& e) {
  std::string detail = "a message could not be read: " + e.to_string();
  switch (e.message_fault()) {
    case Error::MessageFault::sender:
      return detail + ". " + std::string(kSendersFault);
    case Error::MessageFault::this_device:
      return detail + ". " + std::string(kThisDevicesFault);
    case Error::MessageFault::unknown:
      break;
  }
  return detail;
}

// Starts the uploader when an outbox item is due and none runs yet; the round never waits for it.
// Once the server answers again, everything that waits is due.
void kick_uploader(const state::ClientHandle& handle, const RoundParts& parts) {
  bool due = false;
  {
    std::lock_guard lock(handle.state->lock);
    if (parts.server_back && parts.server_back->exchange(false)) {
      const std::size_t moved = outbox_send_now(handle.state->state, now_s());
      if (moved)
        log::debug(kSyncTarget, "sync: the server answers again: " + std::to_string(moved) + " to send now");
    }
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

// The events of an applied item, kept with the save that holds its effect until they have been
// delivered: when the round cannot acknowledge the item (or the process ends first), the item
// comes again and is skipped as applied, and its events are delivered then.
struct HeldItem {
  std::int64_t id = 0;
  std::string digest;  // hex of the applied item's digest
  std::vector<ClientEvent> events;

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<HeldItem>("HeldItem", field("id", &HeldItem::id),
                                     field("digest", &HeldItem::digest), field("events", &HeldItem::events));
  }
};

constexpr ClientRecord<std::vector<HeldItem>> kHeldRecord("sync.held", kSyncTarget, "sync: held events");
// Set when an acknowledgement failed: the server may have taken it all the same (its answer was
// lost), and then the items never come again; their held events go out with the next round.
constexpr ClientRecord<RecordMark, MarkRecordCodec> kUnackedRecord("sync.unacked", kSyncTarget,
                                                                   "sync: unacknowledged mark");

bool take_unacked(MlsAccess& engine) {
  if (!kUnackedRecord.stored(&engine)) return false;
  kUnackedRecord.erase(&engine);
  return true;
}

// How many applied items are remembered: a repeat of a message (the same bytes delivered again,
// as when a sealed send whose answer was lost falls back to the signed send) comes within a few
// rounds of the first copy.
constexpr std::size_t kAppliedWindow = 512;

// An applied item as 24 bytes: its id, eight bytes most significant first, and its digest.
struct AppliedItemsCodec {
  static crypto::Bytes encode(const std::vector<AppliedItem>& items) {
    crypto::Bytes out;
    out.reserve(items.size() * 24);
    for (const auto& item : items) {
      const auto id = static_cast<std::uint64_t>(item.id);
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(id >> shift));
      out.insert(out.end(), item.digest.begin(), item.digest.end());
    }
    return out;
  }

  static std::expected<std::vector<AppliedItem>, std::string> decode(crypto::ByteView bytes) {
    if (bytes.size() % 24 != 0) return std::unexpected(std::string("not a whole number of items"));
    std::vector<AppliedItem> items;
    items.reserve(bytes.size() / 24);
    for (std::size_t at = 0; at < bytes.size(); at += 24) {
      std::uint64_t id = 0;
      for (std::size_t i = 0; i < 8; ++i) id = (id << 8) | bytes[at + i];
      AppliedItem item;
      item.id = static_cast<std::int64_t>(id);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8), 16, item.digest.begin());
      items.push_back(item);
    }
    return items;
  }
};
using AppliedRecord = ClientRecord<std::vector<AppliedItem>, AppliedItemsCodec>;
constexpr AppliedRecord kAppliedRecord("sync.applied", kSyncTarget, "sync: applied items");

// The items of the reply being applied, written once before the first, and how many of them the
// phase has reached, written before each item is applied. A save made while applying an item (a
// commit kept before it leaves) holds both, so a restart after it counts those items as applied.
constexpr AppliedRecord kReplyRecord("sync.reply", kSyncTarget, "sync: applied items");
constexpr ClientRecord<std::uint64_t, CountRecordCodec> kReachedRecord("sync.reached", kSyncTarget,
                                                                       "sync: items reached");

void begin_reply(MlsAccess& engine, const std::vector<AppliedItem>& reply) {
  kReplyRecord.write(&engine, reply);
  kReachedRecord.erase(&engine);
}

void reached(MlsAccess& engine, std::size_t count) {
  kReachedRecord.write(&engine, count);
}

void end_reply(MlsAccess& engine) {
  kReplyRecord.erase(&engine);
  kReachedRecord.erase(&engine);
}

// The items a phase that ended with the process had reached, after a save made meanwhile.
void resume_interrupted(const MlsAccess& engine, std::vector<AppliedItem>& window) {
  auto count = kReachedRecord.read(&engine);
  auto items = kReplyRecord.read(&engine);
  if (!count || !items) return;
  if (*count < items->size()) items->resize(static_cast<std::size_t>(*count));
  window.insert(window.end(), items->begin(), items->end());
}

// The events one item gave: lists [first, last) of the phase's events.
struct EventSpan {
  std::int64_t id = 0;
  std::string digest;
  std::size_t first = 0, last = 0;
};

std::string digest_hex(const AppliedItem& item) {
  return zolt_proto::hex_encode(crypto::ByteView(item.digest.data(), item.digest.size()));
}

std::vector<HeldItem> held_items(const MlsAccess& engine) {
  return kHeldRecord.read_or_empty(&engine);
}

void record_held(MlsAccess& engine, const std::vector<HeldItem>& items) {
  kHeldRecord.write(&engine, items);
}

void apply_item(State& state, const net::Client& api, const RoundParts& parts, const net::InboxItem& item,
                ItemPhase& phase) {
  auto bytes = zolt_proto::b64_decode(item.payload);
  if (!bytes) return;
  const MlsMessageKind kind = state.mls ? state.mls->message_kind(*bytes) : MlsMessageKind{};
  if (kind.kind == MlsMessageKind::Kind::welcome) {
    phase.joined = true;
    auto joined = join_welcome(state, api, *bytes);
    if (joined)
      add_events(phase, std::move(*joined));
    else
      add_event(phase, alert(std::nullopt, "could not join a conversation: " + joined.error().to_string()));
  } else if (kind.kind == MlsMessageKind::Kind::group) {
    const std::string id = zolt_proto::hex_encode(kind.group_id);
    // In the conversation's turn its senders wait: the group read here is the group changed
    // after the item's network waits. A sender at work keeps it, and the item keeps the lock,
    // but for a commit's member checks, which send nothing into the group.
    ConversationTurn turn(state, id);
    std::optional<KeepLockAtNetwork> keep;
    if (!turn.take_if_free()) keep.emplace();
    auto processed = parts.process_group_message(state, api, id, *bytes);
    if (processed) {
      add_events(phase, std::move(*processed));
    } else {
      log::warn(kSyncTarget, "conversation " + id + ": " + processed.error().to_string());
      if (state.conversations.contains(id)) add_event(phase, alert(id, unreadable(processed.error())));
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

namespace {

// The round's phases, in the order they run; each log line names its phase.
enum class Phase {
  long_poll,
  outbox,
  periodic_steps,
  items,
  write_and_acknowledge,
  after_items,
  unlocked_steps
};

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::long_poll:
      return "long poll";
    case Phase::outbox:
      return "outbox";
    case Phase::periodic_steps:
      return "periodic steps";
    case Phase::items:
      return "items";
    case Phase::write_and_acknowledge:
      return "write and acknowledge";
    case Phase::after_items:
      return "after the items";
    case Phase::unlocked_steps:
      return "unlocked steps";
  }
  return "?";
}

void note(Phase phase, const std::string& text) {
  log::debug(kSyncTarget, "sync: " + std::string(phase_name(phase)) + ": " + text);
}

// One round's work, phase by phase.
class Round {
 public:
  Round(const state::ClientHandle& handle, const RoundParts& parts)
      : handle_(handle),
        parts_(parts),
        api_(*handle.client),
        state_(handle.state->state),
        lock_(handle.state->lock, std::defer_lock) {}

  std::expected<std::vector<ClientEvent>, Error> run(std::uint64_t wait, std::stop_token stop) {
    auto inbox = long_poll(wait, std::move(stop));
    if (!inbox) return std::unexpected(std::move(inbox.error()));
    outbox();
    lock_.lock();
    periodic_steps();
    if (inbox->items.empty()) return quiet_end();
    // After letting waiting commands in.
    lock_.unlock();
    lock_.lock();
    items(inbox->items);
    if (auto written = write_and_acknowledge(); !written) return std::unexpected(std::move(written.error()));
    return after_items();
  }

 private:
  // Without the lock: commands run meanwhile.
  std::expected<net::Inbox, Error> long_poll(std::uint64_t wait, std::stop_token stop) {
    auto inbox = net::fetch_inbox(api_, wait, std::move(stop));
    if (inbox && !inbox->items.empty())
      note(Phase::long_poll, "the server answered " + std::to_string(inbox->items.size()) + " item(s)");
    return inbox;
  }

  // The uploader, when something is due.
  void outbox() { kick_uploader(handle_, parts_); }

  // Under the lock, released at the network waits of the steps that allow it.
  void periodic_steps() {
    for (const auto& step : parts_.steps) {
      if (step.when && !step.when(state_)) continue;
      std::optional<ReleaseAtNetwork> release;
      if (step.releases) release.emplace(state_);
      append(periodic_, step.run(state_, api_));
    }
    if (parts_.start_receipts) parts_.start_receipts(handle_);
  }

  // A round without items: the events held from a round whose acknowledgement the server took
  // after all, the steps' events and the due scheduled messages.
  std::vector<ClientEvent> quiet_end() {
    std::vector<ClientEvent> events;
    if (state_.mls && take_unacked(*state_.mls)) {
      for (auto& h : held_items(*state_.mls)) append(events, std::move(h.events));
      record_held(*state_.mls, {});
    }
    append(events, std::move(periodic_));
    ReleaseAtNetwork release(state_);
    if (parts_.run_due) append(events, parts_.run_due(state_, api_));
    return events;
  }

  // Every item applied under the lock. An item's own network waits (the checks of a member's
  // device, a commit it answers with) release it while the round holds the turn of the item's
  // conversation, so the page's commands and the other conversations' senders get in; when a
  // sender of that conversation holds the turn, the item keeps the lock through its waits, but
  // for the member checks of a Welcome or a commit (they send nothing into the group).
  void items(const std::vector<net::InboxItem>& inbox) {
    note(Phase::items, std::to_string(inbox.size()) + " inbox item(s)");
    ReleaseAtNetwork release(state_);
    phase_.ack.reserve(inbox.size());
    std::vector<AppliedItem> window, reply;
    std::vector<HeldItem> held_before;
    bool unacked = false;
    reply.reserve(inbox.size());
    for (const auto& item : inbox) reply.push_back(applied_item(item.id, item.payload));
    if (state_.mls) {
      window = applied_items(*state_.mls);
      resume_interrupted(*state_.mls, window);
      held_before = held_items(*state_.mls);
      unacked = take_unacked(*state_.mls);
      begin_reply(*state_.mls, reply);
    }
    std::unordered_set<std::array<std::uint8_t, 16>, DigestHash> seen;
    seen.reserve(window.size() + reply.size());
    for (const auto& w : window) seen.insert(w.digest);
    for (std::size_t at = 0; at < inbox.size(); ++at) {
      const auto& item = inbox[at];
      const AppliedItem& applied = reply[at];
      // Every fetched item is acknowledged, whatever becomes of it.
      phase_.ack.push_back(item.id);
      // Applied before (its effect is already in the state database), earlier in this reply, or the
      // same message delivered twice: skipped without a word. The same item sent again because it
      // was not acknowledged brings back the events that were never delivered.
      if (!seen.insert(applied.digest).second) {
        if (held_before.empty()) continue;
        const std::string digest = digest_hex(applied);
        auto it = std::find_if(held_before.begin(), held_before.end(),
                               [&](const HeldItem& h) { return h.id == applied.id && h.digest == digest; });
        if (it != held_before.end()) {
          spans_.push_back({it->id, it->digest, phase_.events.size(), phase_.events.size() + 1});
          add_events(phase_, std::move(it->events));
          held_before.erase(it);
        }
        continue;
      }
      // Counted as applied before it is applied: a save made while applying it (a commit kept
      // before it leaves, or a command's while the lock is released) holds its effect, and after a
      // restart it must not be applied again.
      if (state_.mls) reached(*state_.mls, at + 1);
      window.push_back(applied);
      const std::size_t lists = phase_.events.size();
      apply_item(state_, api_, parts_, item, phase_);
      if (phase_.events.size() > lists)
        spans_.push_back({applied.id, digest_hex(applied), lists, phase_.events.size()});
    }
    // Held from a round whose acknowledgement the server took after all: delivered now, first.
    if (unacked && !held_before.empty()) {
      const std::size_t count = held_before.size();
      for (auto& span : spans_) span.first += count, span.last += count;
      std::vector<std::vector<ClientEvent>> earlier;
      std::vector<EventSpan> earlier_spans;
      for (std::size_t i = 0; i < count; ++i) {
        auto& h = held_before[i];
        earlier_spans.push_back({h.id, std::move(h.digest), i, i + 1});
        phase_.event_count += h.events.size();
        earlier.push_back(std::move(h.events));
      }
      phase_.events.insert(phase_.events.begin(), std::make_move_iterator(earlier.begin()),
                           std::make_move_iterator(earlier.end()));
      spans_.insert(spans_.begin(), std::make_move_iterator(earlier_spans.begin()),
                    std::make_move_iterator(earlier_spans.end()));
    }
    if (window.size() > kAppliedWindow)
      window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(kAppliedWindow));
    if (state_.mls) {
      record_applied(*state_.mls, window);
      end_reply(*state_.mls);
      record_held(*state_.mls, {});
    }
  }

  // The round ends without delivering its events: they are kept with the items that gave them,
  // for the round that gets those items again (or, when the server took the acknowledgement
  // after all, for the next round).
  void hold() {
    lock_.lock();
    if (!state_.mls) return;
    std::vector<HeldItem> held;
    for (const auto& span : spans_) {
      HeldItem h{span.id, span.digest, {}};
      for (std::size_t i = span.first; i < span.last && i < phase_.events.size(); ++i)
        h.events.insert(h.events.end(), phase_.events[i].begin(), phase_.events[i].end());
      held.push_back(std::move(h));
    }
    record_held(*state_.mls, held);
    kUnackedRecord.write(state_.mls.get(), RecordMark{});
    if (auto saved = state_.save(); !saved)
      note(Phase::write_and_acknowledge, "save: " + saved.error().to_string());
  }

  // Sealed, written and acknowledged without the lock, commands getting in meanwhile; nothing is
  // acknowledged before the state that applied it is on disk. With a deliverer the page hears of
  // the items once they are committed (what it reads on hearing of them holds them), before the
  // server's acknowledgement; a round that then fails keeps nothing back, its events being out
  // already.
  std::expected<void, Error> write_and_acknowledge() {
    // Room for what the last steps usually add, too.
    events_.reserve(phase_.event_count + periodic_.size() + 16);
    early_ = static_cast<bool>(parts_.deliver);
    auto snapshot = state_.snapshot();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    lock_.unlock();
    if (auto saved = std::move(*snapshot).write(); !saved) {
      hold();
      return std::unexpected(std::move(saved.error()));
    }
    if (early_) {
      for (auto& list : phase_.events) append(events_, std::move(list));
      if (!events_.empty()) parts_.deliver(events_);
    }
    delivered_ = events_.size();
    note(Phase::write_and_acknowledge, "state written");
    if (auto acked = net::ack_inbox(api_, std::move(phase_.ack)); !acked) {
      if (!early_) hold();
      return std::unexpected(std::move(acked.error()));
    }
    note(Phase::write_and_acknowledge, "items acknowledged");
    return {};
  }

  // Under the lock again: the receipts, the new key packages and the scheduled messages, which
  // leave without it.
  std::vector<ClientEvent> after_items() {
    lock_.lock();
    ReleaseAtNetwork release(state_);
    if (parts_.start_receipts) {
      parts_.start_receipts(handle_);
    } else if (parts_.flush_receipts) {
      parts_.flush_receipts(state_, api_);
      note(Phase::after_items, "receipts flushed");
    }
    if (phase_.joined) {
      if (auto topped = top_up_key_packages(api_, state_); !topped)
        log::warn(kSyncTarget, "key package top-up: " + topped.error().to_string());
    }
    if (!early_)
      for (auto& list : phase_.events) append(events_, std::move(list));
    append(events_, std::move(periodic_));
    if (parts_.run_due) append(events_, parts_.run_due(state_, api_));
    if (parts_.teams_touched) append(events_, parts_.teams_touched(state_, api_, events_));
    // The workspaces' step saw the delivered events too; only the rest is the round's answer.
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(delivered_));
    return std::move(events_);
  }

  const state::ClientHandle& handle_;
  const RoundParts& parts_;
  const net::Client& api_;
  State& state_;
  std::unique_lock<FairMutex> lock_;
  std::vector<ClientEvent> periodic_;
  ItemPhase phase_;
  std::vector<EventSpan> spans_;
  std::vector<ClientEvent> events_;
  bool early_ = false;
  std::size_t delivered_ = 0;
};

}  // namespace

std::expected<std::vector<ClientEvent>, Error> sync_round(const state::ClientHandle& handle,
                                                          std::uint64_t wait, const RoundParts& parts,
                                                          std::stop_token stop) {
  if (!parts.process_group_message) return std::unexpected(Error::invalid("sync round without messaging"));
  auto events = Round(handle, parts).run(wait, std::move(stop));
  if (!events) return events;
  if (!parts.unlocked_steps.empty())
    note(Phase::unlocked_steps, std::to_string(parts.unlocked_steps.size()) + " step(s)");
  for (const auto& step : parts.unlocked_steps) append(*events, step.run(handle));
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
  return kAppliedRecord.read_or_empty(&engine);
}

void record_applied(MlsAccess& engine, const std::vector<AppliedItem>& items) {
  kAppliedRecord.write(&engine, items);
}

}  // namespace zolt_client::inline sync
