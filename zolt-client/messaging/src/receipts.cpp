#include "zolt_client/messaging/receipts.hpp"

#include <mutex>
#include <set>

#include "zolt_client/base/log.hpp"
#include "zolt_client/net/reach.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/rich_send/direct.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::inline messaging {
namespace {

constexpr log::Target kMarksTarget("messaging");

// The conversation's own read-receipt choice, else the global one.
bool read_receipts_on(const ReceiptSettings& s, const std::string& conversation) {
  auto it = s.conversations.find(conversation);
  if (it != s.conversations.end() && it->second.read) return *it->second.read;
  return s.read;
}

}  // namespace

std::expected<ReadMarks, Error> mark_read(const state::ClientHandle& session,
                                          const std::string& conversation) {
  ReadMarks marks;
  std::lock_guard lock(session.state->lock);
  State& state = session.state->state;
  state.messages.update_unread(conversation, [&](Message& m) {
    m.read = true;
    marks.ids.push_back(m.id);
  });
  if (auto c = state.conversations.find(conversation); c != state.conversations.end()) {
    c->second.unread = 0;
    c->second.mentions = 0;
  }
  if (!marks.ids.empty()) {
    auto& receipts = state.rich.receipts;
    if (read_receipts_on(receipts.settings, conversation)) {
      auto& pending = receipts.pending_read[conversation];
      for (const auto& id : marks.ids)
        if (pending.size() < kMaxPendingRead) pending.insert(id);
    }
  }
  if (auto kept = state.commit_into(&marks.save); !kept) return std::unexpected(std::move(kept.error()));
  return marks;
}

void send_read_marks(const state::ClientHandle& session, const std::string& conversation, ReadMarks marks) {
  if (auto written = PendingSave::write_kept(marks.save); !written)
    log::warn(kMarksTarget, "receipts: save: " + written.error().to_string());
  if (marks.ids.empty()) return;
  std::optional<PendingSave> later;
  {
    std::lock_guard lock(session.state->lock);
    State& state = session.state->state;
    ReleaseAtNetwork release(state);
    // The other devices of the account are told whether or not receipts are on.
    rich_send::own_device_sync(state, *session.client, "read", marks.ids, conversation);
    receipts::flush_now(state, *session.client);
    (void)state.commit_into(&later);
  }
  if (auto written = PendingSave::write_kept(later); !written)
    log::warn(kMarksTarget, "receipts: save: " + written.error().to_string());
}

}  // namespace zolt_client::inline messaging

namespace zolt_client::inline messaging::receipts {
namespace {

constexpr log::Target kTarget("messaging");

}  // namespace

bool send(State& state, const net::Client& api, std::string_view conversation_id, std::string_view kind,
          const std::vector<std::string>& ids) {
  if (ids.empty()) return true;
  const std::string id(conversation_id);
  if (!zolt_proto::hex_decode(id)) return true;
  // Whether the chat holds a message at all: its newest by the order's index, not a count of it.
  if (!state.messages.last(id)) return true;

  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::set<std::string> senders;
  // Each named message looked up by its id, not the whole chat read.
  for (const auto& wanted_id : wanted) {
    auto m = state.messages.find(id, wanted_id);
    if (!m || m->mine) continue;
    if (auto u = user_id_or_empty(m->from); !u.empty()) senders.insert(std::move(u));
  }
  if (senders.empty()) return true;
  auto group = load_group(state, id);
  if (!group) return true;
  std::vector<std::string> to;
  for (auto& m : (*group)->members())
    if (m != state.device_id && senders.contains(user_id_or_empty(m))) to.push_back(std::move(m));
  if (to.empty()) return true;

  for (std::size_t at = 0; at < ids.size(); at += ids_per_payload) {
    const std::size_t end = std::min(ids.size(), at + ids_per_payload);
    Payload receipt{Payload::Receipt{1, std::string(kind), {ids.begin() + at, ids.begin() + end}, now_ms()}};
    auto sent = rich_send::send_direct(state, api, to, id, **group, receipt.serialize());
    if (!sent) {
      log::debug(kTarget, "receipt: " + sent.error().to_string());
      return false;
    }
  }
  return true;
}

void flush(State& state, const net::Client& api) {
  if (state.rich.receipts.background) return;
  flush_now(state, api);
}

void flush_now(State& state, const net::Client& api) {
  ReceiptsState& r = state.rich.receipts;
  const std::uint64_t now = now_ms();
  const std::uint64_t since = r.last_flush > now ? 0 : now - r.last_flush;
  if (since < flush_interval_ms) return;
  if (r.pending_delivered.empty() && r.pending_read.empty()) return;
  // A flush still sending (its lock released meanwhile) sends these; one at a time.
  if (r.flushing) return;
  const std::uint64_t last = r.last_flush;
  r.last_flush = now;
  r.flushing = true;

  std::set<std::string> conversations;
  for (const auto& [id, _] : r.pending_delivered) conversations.insert(id);
  for (const auto& [id, _] : r.pending_read) conversations.insert(id);
  auto copy = [](const ReceiptsState::Pending& map, const std::string& id) {
    auto it = map.find(id);
    return it == map.end() ? std::vector<std::string>{}
                           : std::vector<std::string>(it->second.begin(), it->second.end());
  };
  // Only what was sent goes: ids queued while a send waited (the lock released) stay for the next.
  auto drop_sent = [](ReceiptsState::Pending& map, const std::string& id,
                      const std::vector<std::string>& sent) {
    auto it = map.find(id);
    if (it == map.end()) return;
    for (const auto& m : sent) it->second.erase(m);
    if (it->second.empty()) map.erase(it);
  };
  bool left = false;
  for (const auto& id : conversations) {
    // In the conversation's turn, never waiting for it: a commit of a sender at work there is
    // answered before anything else goes in, and the next flush sends these.
    ConversationTurn turn(state, id);
    if (!turn.take_if_free()) {
      left = true;
      continue;
    }
    // While the server gives no answer nothing more is tried (each would wait out its time limit,
    // holding the conversation's turn): the lists stay for a flush once it answers.
    if (net::Reach::unanswering(api.base_url())) break;
    const auto delivered = copy(r.pending_delivered, id);
    const auto read = copy(r.pending_read, id);
    if (send(state, api, id, "d", delivered)) drop_sent(r.pending_delivered, id, delivered);
    if (net::Reach::unanswering(api.base_url())) break;
    if (send(state, api, id, "r", read)) drop_sent(r.pending_read, id, read);
  }
  // What was left to a sender at work goes with the next flush, not two seconds later.
  if (left) r.last_flush = last;
  r.flushing = false;
  if (auto saved = state.save(); !saved) log::warn(kTarget, "receipts: save: " + saved.error().to_string());
}

}  // namespace zolt_client::inline messaging::receipts
