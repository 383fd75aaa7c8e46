#include "zolt_client/sync/people.hpp"

#include <nlohmann/json.hpp>

#include "zolt_client/base/json.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/payload/payload.hpp"
#include "zolt_client/rich/roster.hpp"
#include "zolt_client/send/bookmarks.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client {
namespace {

constexpr std::string_view kTarget = "zolt_client::sync";

std::expected<void, Error> post(State& state, const net::Client& api, MlsConversation& group,
                                Payload::Value value) {
  const auto bytes = Payload{std::move(value)}.serialize();
  return post_to_conversation(state, api, group, bytes);
}

template <class T>
nlohmann::json to_value(const T& record) {
  return nlohmann::json::parse(json::write(record));
}

// Whether this device stands first among the account's devices in the group (the member list is
// in the engine's order).
bool designated(const State& state, const MlsConversation& group) {
  const std::string own = state.my_user_id();
  for (const auto& member : group.members())
    if (user_id_or_empty(member) == own) return member == state.device_id;
  return false;
}

std::expected<void, Error> publish_profile(State& state, const net::Client& api, const std::string& team,
                                           MlsConversation& group) {
  payload::TeamProfile p;
  const auto& profiles = state.teams.people.profiles;
  if (auto ws = profiles.find(team); ws != profiles.end()) {
    if (auto mine = ws->second.find(state.my_user_id()); mine != ws->second.end()) {
      p.profile = to_value(mine->second.v);
      p.ts = mine->second.ts;
    }
  }
  if (p.profile.is_null()) p.profile = to_value(MemberProfile{});
  return post(state, api, group, std::move(p));
}

void publish_presence(State& state, const net::Client& api, Presence presence) {
  const std::uint64_t now = now_ms();
  for (const auto& team : workspace_groups(state)) {
    auto group = load_group(state, team);
    if (!group) continue;
    payload::Presence p;
    p.state = presence;
    p.ts = now;
    if (auto sent = post(state, api, **group, std::move(p)); !sent)
      log::warn(kTarget, "presence: " + sent.error().to_string());
  }
  state.teams.people.presence_sent = now;
}

}  // namespace

std::vector<std::string> workspace_groups(const State& state) {
  std::vector<std::string> ids;
  for (const auto& [id, c] : state.conversations)
    if (c.kind == ConvKind::team) ids.push_back(id);
  return ids;
}

void people_step(State& state, const net::Client& api) {
  bool changed = false;
  auto& people = state.teams.people;
  for (const auto& team : workspace_groups(state)) {
    auto group = load_group(state, team);
    if (!group) continue;
    const std::string digest = roster_digest((*group)->members());
    if (auto it = people.profile_sent_roster.find(team);
        it != people.profile_sent_roster.end() && it->second == digest)
      continue;
    if (designated(state, **group)) {
      if (auto sent = publish_profile(state, api, team, **group); !sent) {
        log::warn(kTarget, "profile: " + sent.error().to_string());
        continue;
      }
    }
    people.profile_sent_roster[team] = digest;
    changed = true;
  }
  const std::uint64_t now = now_ms();
  const std::uint64_t elapsed = now > people.presence_sent ? now - people.presence_sent : 0;
  if (people.share_presence && people.my_presence != Presence::offline && elapsed >= kPresenceEveryMs) {
    publish_presence(state, api, people.my_presence);
    changed = true;
  }
  if (changed) {
    if (auto saved = state.save(); !saved) log::warn(kTarget, "people: save: " + saved.error().to_string());
  }
}

void bookmarks_step(State& state, const net::Client& api) {
  bool stored = false;
  auto& find = state.teams.find;
  for (const auto& [id, list] : find.bookmarks) {
    if (list.empty()) continue;
    auto conversation = state.conversations.find(id);
    if (conversation == state.conversations.end() || !conversation->second.active) continue;
    auto group = load_group(state, id);
    if (!group) continue;
    const auto members = (*group)->members();
    const std::string digest = roster_digest(members);
    if (auto it = find.sent_roster.find(id); it != find.sent_roster.end() && it->second == digest) continue;
    if (!members.empty() && members.front() == state.device_id) {
      std::vector<Bookmark> all;
      for (const auto& [_, b] : list) all.push_back(b);
      if (auto sent = findings::announce_bookmarks(state, api, **group, all); !sent) {
        log::warn(kTarget, "bookmarks: " + sent.error().to_string());
        continue;
      }
    }
    find.sent_roster[id] = digest;
    stored = true;
  }
  if (stored) {
    if (auto saved = state.save(); !saved)
      log::warn(kTarget, "bookmarks: save: " + saved.error().to_string());
  }
}

}  // namespace zolt_client
