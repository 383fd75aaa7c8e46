#include "zolt_client/team/log_exchange.hpp"

#include <algorithm>

#include "team_target.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/home_keys.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/team_log/exchange.hpp"
#include "zolt_client/team_log/fold.hpp"
#include "zolt_client/team_log/workspace.hpp"

namespace zolt_client::team::log_flows {

// The log's own names, as inside its namespace.
using namespace zolt_client::team_log;

namespace {

constexpr std::uint64_t kRequestInterval = 60000;

std::vector<std::uint8_t> log_payload(std::vector<nlohmann::json> recs, bool want) {
  Payload p;
  payload::TeamLog body;
  body.recs = std::move(recs);
  body.want = want;
  p.value = std::move(body);
  return p.serialize();
}

std::expected<void, Error> post_records(State& state, const net::Client& api, const std::string& team,
                                        const std::vector<SignedRecord>& recs) {
  auto group = load_group(state, team);
  if (!group) return std::unexpected(std::move(group.error()));
  std::vector<nlohmann::json> values;
  values.reserve(recs.size());
  for (const auto& r : recs) values.push_back(r.to_value());
  return post_to_conversation(state, api, **group, log_payload(std::move(values), false));
}

Me me_of(const State& state) {
  return {state.device_id, state.my_user_id(), state.attestation,
          crypto::ByteView(state.auth_secret.data(), state.auth_secret.size())};
}

}  // namespace

std::expected<void, Error> append(State& state, const net::Client& api, const std::string& team,
                                  const Op& op) {
  auto& logs = state.teams.log.logs;
  auto it = logs.find(team);
  const Me me = me_of(state);
  auto made = make_record(it == logs.end() ? nullptr : &it->second, team, me.device_id, me.att, me.auth_seed,
                          op, now_ms());
  if (!made) return std::unexpected(std::move(made.error()));
  TeamLog& log = logs[team];
  log.recs[made->id] = made->rec;
  refold(log);
  sync_conversations(state, team);
  // Saved whether or not the post went out: a record the device keeps (and the page shows as
  // made) must survive a restart, for the log exchange to take it to the others later.
  auto posted = post_records(state, api, team, {made->rec});
  auto saved = state.save();
  if (!posted) return posted;
  return saved;
}

std::expected<void, Error> send_logs(State& state, const net::Client& api, const std::string& team) {
  auto it = state.teams.log.logs.find(team);
  if (it == state.teams.log.logs.end() || it->second.chain.empty()) return {};
  const auto chunks = chain_chunks(it->second);
  auto group = load_group(state, team);
  if (!group) return std::unexpected(std::move(group.error()));
  for (const auto& chunk : chunks) {
    std::vector<nlohmann::json> values;
    for (const auto& r : chunk) values.push_back(r.to_value());
    if (auto r = post_to_conversation(state, api, **group, log_payload(std::move(values), false)); !r)
      return r;
  }
  return {};
}

void request_log(State& state, const net::Client& api, const std::string& team) {
  const std::uint64_t now = now_ms();
  auto& wanted = state.teams.log.wanted;
  if (auto it = wanted.find(team);
      it != wanted.end() && (now >= it->second ? now - it->second : 0) < kRequestInterval)
    return;
  wanted[team] = now;
  auto group = load_group(state, team);
  if (!group) return;
  if (auto r = post_to_conversation(state, api, **group, log_payload({}, true)); !r)
    log::warn(kTeamTarget, "team log request: " + r.error().to_string());
}

std::expected<std::vector<ClientEvent>, Error> receive(const Received& in, const net::Client& api,
                                                       const std::vector<nlohmann::json>& recs, bool want) {
  State& state = in.state;
  const std::string team(in.conversation);
  const std::string& account = in.account;
  std::vector<ClientEvent> events;
  {
    auto c = state.conversations.find(team);
    if (c == state.conversations.end() || !c->second.active ||
        !std::binary_search(c->second.members.begin(), c->second.members.end(), account))
      return events;
  }
  if (recs.size() > max_per_message) return events;

  auto& logs = state.teams.log.logs;
  const bool had_log = logs.contains(team);
  TeamLog fresh;
  TeamLog& log = had_log ? logs[team] : fresh;
  const std::size_t old_len = log.chain.size();
  const HomeKeysFor keys = [&](const std::string& home, const std::string& kid) {
    return home_keys_for(state, api.http(), home, kid);
  };
  const std::vector<std::string> members = state.conversations.at(team).members;
  const InWorkspace in_workspace = [&members](const std::string& member) {
    return std::binary_search(members.begin(), members.end(), member);
  };
  auto taken = take_records(log, team, recs, now_ms(), keys, in_workspace);
  std::vector<Verified> accepted = taken ? std::move(*taken) : std::vector<Verified>{};

  if (!accepted.empty()) {
    if (!had_log) logs[team] = std::move(fresh);
    TeamLog& held = logs[team];
    Merged m = merge(held, team, old_len, accepted, me_of(state), now_ms());
    if (auto c = state.conversations.find(team); c != state.conversations.end() && !held.chain.empty())
      c->second.kind = ConvKind::team;
    if (m.grew) {
      for (const auto& id : m.new_entries) {
        auto b = body_of(held.recs.at(id));
        if (!b) continue;
        const std::string line = sender_label(state, b->by, author_account(*b)) + " " + op_text(b->op).second;
        push_system_line(state, team, line, now_ms());
      }
      sync_conversations(state, team);
      events.push_back(ClientEvent{event::Team{team}});
      events.push_back(ClientEvent{event::Settings{team}});
    }
    for (const auto& [author, reason] : m.refused)
      for (auto& e : report_unauthorised(state, team, team, author, reason)) events.push_back(std::move(e));
    for (const auto& reason : m.dropped) {
      push_system_line(state, team,
                       "A change you made at the same time as another one was not applied: " + reason,
                       now_ms());
      events.push_back(ClientEvent{event::Team{team}});
    }
    for (const auto& failure : m.reappend_failures) {
      log::warn(kTeamTarget, "team log: re-append: " + failure.to_string());
      events.push_back(ClientEvent{event::Team{team}});
    }
    if (!m.reappended.empty()) sync_conversations(state, team);
    for (const auto& made : m.reappended) {
      auto posted = post_records(state, api, team, {made.rec});
      auto saved = posted ? state.save() : std::expected<void, Error>(std::unexpected(posted.error()));
      if (!saved) log::warn(kTeamTarget, "team log: re-append: " + saved.error().to_string());
      events.push_back(ClientEvent{event::Team{team}});
    }
    if (m.want_log) request_log(state, api, team);
  } else if (old_len == 0 && !want) {
    request_log(state, api, team);
  }

  if (want && account != state.my_user_id()) {
    auto group = load_group(state, team);
    if (!group) {
      if (group.error().kind() == Error::Kind::NotFound) return std::unexpected(std::move(group.error()));
      return events;
    }
    const auto members = (*group)->members();
    auto answering = std::find_if(members.begin(), members.end(),
                                  [&](const std::string& id) { return user_id_or_empty(id) != account; });
    if (answering != members.end() && *answering == state.device_id)
      if (auto r = send_logs(state, api, team); !r)
        log::warn(kTeamTarget, "team log: " + r.error().to_string());
  }
  return events;
}

}  // namespace zolt_client::team::log_flows
