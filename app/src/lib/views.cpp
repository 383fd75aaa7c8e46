#include "app/lib/views.hpp"

#include <algorithm>
#include <utility>

#include "zolt_client/ops/incoming.hpp"
#include "zolt_client/state/helpers.hpp"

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

Message for_page(const State& state, Message m) {
  zolt_client::explain_request_block(state, m);
  if (m.att) m.att->key.clear();
  return m;
}

}  // namespace app
