#include "app/lib/views.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "zolt_client/files/store.hpp"
#include "zolt_client/lib/helpers.hpp"
#include "zolt_client/ops/incoming.hpp"

namespace app {

using zolt_client::ConversationInfo;
using zolt_client::Message;
using zolt_client::State;

namespace {

bool workspace_reference_holds(const State& state, const ConversationInfo& c, const std::string& team) {
  auto group = state.conversations.find(team);
  if (group == state.conversations.end() || !group->second.active ||
      group->second.kind != zolt_client::ConvKind::team)
    return false;
  auto log = state.teams.log.logs.find(team);
  if (log == state.teams.log.logs.end() || log->second.chain.empty()) return true;
  // The workspace's own group names itself; its log lists only the channels.
  return c.id == team || log->second.state.channels.contains(c.id);
}

bool expired(const Message& m, std::uint64_t now) {
  if (m.expires_ms) return *m.expires_ms <= now;
  if (!m.ttl) return false;
  // A sum beyond the 64-bit range never expires.
  if (*m.ttl > (UINT64_MAX - m.ts) / 1000) return false;
  return m.ts + *m.ttl * 1000 <= now;
}

}  // namespace

std::vector<ConversationInfo> conversation_list(const State& state) {
  std::vector<ConversationInfo> out;
  out.reserve(state.conversations.size());
  for (const auto& [id, c] : state.conversations) {
    ConversationInfo copy = c;
    if (copy.team && !workspace_reference_holds(state, copy, *copy.team)) copy.team.reset();
    out.push_back(std::move(copy));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.last_ts > b.last_ts; });
  return out;
}

void expire_before_view(State& state, std::uint64_t now) {
  std::vector<std::pair<std::string, bool>> files;  // attachment id, uploaded by this device
  for (auto& [conversation, list] : state.messages) {
    std::set<std::string, std::less<>> gone;
    std::erase_if(list, [&](const Message& m) {
      if (!expired(m, now)) return false;
      gone.insert(m.id);
      if (m.att) files.emplace_back(m.att->id, m.att->owner);
      return true;
    });
    if (gone.empty()) continue;
    for (Message& m : list)
      if (m.reply && gone.contains(m.reply->id)) m.reply->preview.clear();
  }
  for (const auto& [id, owner] : files) {
    auto& deletes = state.rich.blob_deletes;
    if (owner && std::find(deletes.begin(), deletes.end(), id) == deletes.end()) deletes.push_back(id);
    if (!zolt_client::attachments::attachment_in_use(state, id))
      zolt_client::attachments::delete_attachment_file(state, id);
  }
}

Message for_page(const State& state, Message m) {
  zolt_client::explain_request_block(state, m);
  if (m.att) m.att->key.clear();
  return m;
}

}  // namespace app
