#include "zolt_client/team/making.hpp"

#include <map>

#include "team_target.hpp"
#include "zolt_client/base/client_record.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::team {

namespace {

// Channel id to its workspace id.
constexpr ClientRecord<std::map<std::string, std::string>> kMakingRecord("making", kTeamTarget,
                                                                         "channels being made");

// Whether the group holds a device of another account.
bool welcomed_others(const State& state, const MlsConversation& group) {
  const std::string own = state.my_user_id();
  for (const auto& m : group.members())
    if (user_id_or_empty(m) != own) return true;
  return false;
}

void forget_lone(State& state, const net::Client& api, const std::string& id) {
  if (auto group = load_group(state, id)) {
    if (auto told = post_to_conversation(state, api, **group, Payload{Payload::Leave{}}.serialize()); !told)
      log::warn(kTeamTarget, "team: leaving a channel cut short: " + told.error().to_string());
    (void)state.mls->forget_conversation(**group);
    forget_handshakes(state, id);
  }
  state.conversations.erase(id);
  state.messages.erase(id);
}

}  // namespace

void mark_making(State& state, const std::string& channel, const std::string& team) {
  auto making = kMakingRecord.read_or_empty(state.mls.get());
  making.insert_or_assign(channel, team);
  kMakingRecord.write(state.mls.get(), making);
}

void clear_making(State& state, const std::string& channel) {
  auto making = kMakingRecord.read_or_empty(state.mls.get());
  if (making.erase(channel) == 0) return;
  kMakingRecord.write(state.mls.get(), making);
}

void settle_cut_creations(State& state, const net::Client& api, std::vector<ClientEvent>& events) {
  const auto making = kMakingRecord.read_or_empty(state.mls.get());
  if (making.empty()) return;
  for (const auto& [channel, team] : making) {
    auto group = load_group(state, channel);
    const bool keep = group && welcomed_others(state, **group);
    group = {};
    if (!keep) {
      log::warn(kTeamTarget, "team: forgetting a channel whose creation was cut short");
      forget_lone(state, api, channel);
      events.push_back(ClientEvent{ClientEvent::Removed{channel}});
    }
    events.push_back(ClientEvent{ClientEvent::Team{team}});
  }
  kMakingRecord.write(state.mls.get(), {});
  if (auto saved = state.save(); !saved) log::warn(kTeamTarget, "team: save: " + saved.error().to_string());
}

}  // namespace zolt_client::team
