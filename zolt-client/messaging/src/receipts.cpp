#include "zolt_client/messaging/receipts.hpp"

#include <mutex>
#include <set>

#include "zolt_client/base/log.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/rich_send/direct.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::inline messaging {
namespace {

// The conversation's own read-receipt choice, else the global one.
bool read_receipts_on(const ReceiptSettings& s, const std::string& conversation) {
  auto it = s.conversations.find(conversation);
  if (it != s.conversations.end() && it->second.read) return *it->second.read;
  return s.read;
}

// The marks and what they queue and send; the save is taken for the caller to write.
std::expected<PendingSave, Error> mark_locked(State& state, const net::Client& api,
                                              const std::string& conversation) {
  std::vector<std::string> read;
  if (auto list = state.messages.find(conversation); list != state.messages.end())
    for (Message& m : list->second)
      if (!m.mine && !m.system && !m.read) {
        m.read = true;
        read.push_back(m.id);
      }
  if (auto c = state.conversations.find(conversation); c != state.conversations.end()) {
    c->second.unread = 0;
    c->second.mentions = 0;
  }
  if (!read.empty()) {
    auto& receipts = state.rich.receipts;
    if (read_receipts_on(receipts.settings, conversation)) {
      auto& pending = receipts.pending_read[conversation];
      for (const auto& id : read)
        if (pending.size() < kMaxPendingRead) pending.insert(id);
    }
    // The other devices of the account are told whether or not receipts are on.
    rich::own_device_sync(state, api, "read", read, conversation);
    receipts::flush(state, api);
  }
  return state.snapshot();
}

}  // namespace

std::expected<void, Error> mark_read(const net::ClientHandle& session, const std::string& conversation) {
  auto marked = [&] {
    std::lock_guard lock(session.state->lock);
    return mark_locked(session.state->state, *session.client, conversation);
  }();
  if (!marked) return std::unexpected(std::move(marked.error()));
  return std::move(*marked).write();
}

}  // namespace zolt_client::inline messaging

namespace zolt_client::inline messaging::receipts {
namespace {

constexpr log::Target kTarget("receipts");

}  // namespace

bool send(State& state, const net::Client& api, std::string_view conversation_id, std::string_view kind,
          const std::vector<std::string>& ids) {
  if (ids.empty()) return true;
  const std::string id(conversation_id);
  if (!zolt_proto::hex_decode(id)) return true;
  auto stored = state.messages.find(id);
  if (stored == state.messages.end() || stored->second.empty()) return true;

  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::set<std::string> senders;
  for (const auto& m : stored->second) {
    if (m.mine || !wanted.contains(m.id)) continue;
    if (auto u = user_id_or_empty(m.from); !u.empty()) senders.insert(std::move(u));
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
    auto sent = rich::send_direct(state, api, to, id, **group, receipt.serialize());
    if (!sent) {
      log::debug(kTarget, "receipt: " + sent.error().to_string());
      return false;
    }
  }
  return true;
}

void flush(State& state, const net::Client& api) {
  ReceiptsState& r = state.rich.receipts;
  const std::uint64_t now = now_ms();
  const std::uint64_t since = r.last_flush > now ? 0 : now - r.last_flush;
  if (since < flush_interval_ms) return;
  if (r.pending_delivered.empty() && r.pending_read.empty()) return;
  r.last_flush = now;

  std::set<std::string> conversations;
  for (const auto& [id, _] : r.pending_delivered) conversations.insert(id);
  for (const auto& [id, _] : r.pending_read) conversations.insert(id);
  auto copy = [](const ReceiptsState::Pending& map, const std::string& id) {
    auto it = map.find(id);
    return it == map.end() ? std::vector<std::string>{}
                           : std::vector<std::string>(it->second.begin(), it->second.end());
  };
  for (const auto& id : conversations) {
    const auto delivered = copy(r.pending_delivered, id);
    const auto read = copy(r.pending_read, id);
    if (send(state, api, id, "d", delivered)) r.pending_delivered.erase(id);
    if (send(state, api, id, "r", read)) r.pending_read.erase(id);
  }
  if (auto saved = state.save(); !saved) log::warn(kTarget, "receipts: save: " + saved.error().to_string());
}

}  // namespace zolt_client::inline messaging::receipts
