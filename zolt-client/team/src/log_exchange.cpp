#include "zolt_client/team/log_exchange.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "team_target.hpp"
#include "zolt_client/base/client_record.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/sealed/sealed.hpp"
#include "zolt_client/send/again.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/home_keys.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/team_log/exchange.hpp"
#include "zolt_client/team_log/fold.hpp"
#include "zolt_client/team_log/workspace.hpp"
#include "zolt_proto/attestation.hpp"

namespace zolt_client::team::log_flows {

// The log's own names, as inside its namespace.
using namespace zolt_client::team_log;

namespace {

constexpr std::uint64_t kRequestInterval = 60000;

// The keys of each home that signed one of the records the log does not hold yet, asked for once
// per home and key id (the lock let go at each request, from its cache when held), then given
// out from what was asked for, without a request.
HomeKeysFor record_keys(State& state, const net::Client& api, const std::string& team,
                        const std::vector<nlohmann::json>& recs) {
  std::set<std::pair<std::string, std::string>> wanted;
  const auto held = state.teams.log.logs.find(team);
  for (const auto& value : recs) {
    auto rec = SignedRecord::from_value(value);
    if (!rec) continue;
    if (held != state.teams.log.logs.end()) {
      const std::string id = record_hash(rec->body);
      if (held->second.recs.contains(id) || held->second.is_retired(id)) continue;
    }
    auto body = canonical_body_of(rec->body);
    if (!body) continue;
    auto home = zolt_proto::parse_attestation(body->att);
    if (home) wanted.emplace(std::move(*home), body->att.kid);
  }
  using Got = std::map<std::pair<std::string, std::string>, std::expected<zolt_proto::HomeKeys, Error>>;
  auto got = std::make_shared<Got>();
  for (const auto& [home, kid] : wanted)
    got->emplace(std::pair(home, kid), home_keys_for(state, api.http(), home, kid));
  return
      [got](const std::string& home, const std::string& kid) -> std::expected<zolt_proto::HomeKeys, Error> {
        auto it = got->find({home, kid});
        if (it == got->end())
          return std::unexpected(Error::protocol(home + " attestation keys were not asked for"));
        return it->second;
      };
}

std::vector<std::uint8_t> log_payload(std::vector<nlohmann::json> recs, bool want) {
  Payload p;
  payload::TeamLog body;
  body.recs = std::move(recs);
  body.want = want;
  p.value = std::move(body);
  return p.serialize();
}

Me me_of(const State& state) {
  return {state.device_id, state.my_user_id(), state.attestation,
          crypto::ByteView(state.auth_secret.data(), state.auth_secret.size())};
}

// This device's records that the server does not hold yet, by workspace, oldest first: kept with
// the engine's records, so they are saved with the log and a restart still sends them.
using Unsent = std::map<std::string, std::vector<std::string>>;
constexpr ClientRecord<Unsent> kUnsentRecord("team_log.unsent", kTeamLogTarget,
                                             "workspace log records not yet sent");

void mark_unsent(State& state, const std::string& team, const std::string& id) {
  auto all = kUnsentRecord.read_or_empty(state.mls.get());
  auto& ids = all[team];
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  kUnsentRecord.write(state.mls.get(), all);
}

bool among(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

void unmark(State& state, const std::string& team, const std::vector<std::string>& done) {
  auto all = kUnsentRecord.read_or_empty(state.mls.get());
  auto it = all.find(team);
  if (it == all.end()) return;
  const auto before = it->second.size();
  std::erase_if(it->second, [&](const std::string& id) { return among(done, id); });
  if (it->second.size() == before) return;
  if (it->second.empty()) all.erase(it);
  kUnsentRecord.write(state.mls.get(), all);
}

// The marked records still held, in the order they were made, with their ids; marks of records
// no longer held go (the log is gone, or the record lost a race and was made anew).
std::vector<SignedRecord> held_unsent(State& state, const std::string& team, std::vector<std::string>& ids) {
  ids = unsent(state, team);
  std::vector<SignedRecord> out;
  std::vector<std::string> kept, gone;
  auto log = state.teams.log.logs.find(team);
  for (const auto& id : ids) {
    auto rec =
        log == state.teams.log.logs.end() ? decltype(log->second.recs.end()){} : log->second.recs.find(id);
    if (log != state.teams.log.logs.end() && rec != log->second.recs.end()) {
      out.push_back(rec->second);
      kept.push_back(id);
    } else {
      gone.push_back(id);
    }
  }
  if (!gone.empty()) unmark(state, team, gone);
  ids = std::move(kept);
  return out;
}

// Records in messages of at most `max_per_message`, each with the ids it carries.
struct Chunk {
  std::vector<std::string> ids;
  std::vector<std::uint8_t> payload;
};

std::vector<Chunk> chunks_of(const std::vector<std::string>& ids, const std::vector<SignedRecord>& recs) {
  std::vector<Chunk> out;
  for (std::size_t at = 0; at < recs.size(); at += max_per_message) {
    Chunk c;
    std::vector<nlohmann::json> values;
    for (std::size_t i = at; i < std::min(recs.size(), at + max_per_message); ++i) {
      values.push_back(recs[i].to_value());
      c.ids.push_back(ids[i]);
    }
    c.payload = log_payload(std::move(values), false);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::expected<std::string, Error> keep(State& state, const std::string& team, const Op& op) {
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
  // On disk before its post can wait on anything: a record the device keeps (and the page shows
  // as made) goes out again, after a restart too, until the server has it.
  mark_unsent(state, team, made->id);
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  return std::move(made->id);
}

std::expected<Appended, Error> append(State& state, const net::Client& api, const std::string& team,
                                      const Op& op) {
  auto id = keep(state, team, op);
  if (!id) return std::unexpected(std::move(id.error()));
  Appended out{std::move(*id), false, std::nullopt};
  if (auto posted = post_unsent(state, api, team); !posted) {
    log::warn(kTeamLogTarget, "team log: " + posted.error().to_string() + "; kept to send again");
    out.not_sent = std::move(posted.error());
  }
  out.sent = !among(unsent(state, team), out.id);
  if (out.sent) out.not_sent.reset();
  return out;
}

std::vector<std::string> unsent(const State& state, std::string_view team) {
  auto all = kUnsentRecord.read_or_empty(state.mls.get());
  auto it = all.find(std::string(team));
  return it == all.end() ? std::vector<std::string>{} : std::move(it->second);
}

void forget_unsent(State& state, std::string_view team) {
  auto all = kUnsentRecord.read_or_empty(state.mls.get());
  if (all.erase(std::string(team)) == 0) return;
  kUnsentRecord.write(state.mls.get(), all);
  if (auto saved = state.save(); !saved)
    log::warn(kTeamLogTarget, "team log: save: " + saved.error().to_string());
}

std::vector<std::string> teams_with_unsent(const State& state) {
  std::vector<std::string> out;
  for (const auto& [team, ids] : kUnsentRecord.read_or_empty(state.mls.get()))
    if (!ids.empty()) out.push_back(team);
  return out;
}

std::expected<void, Error> post_unsent(State& state, const net::Client& api, const std::string& team) {
  std::vector<std::string> ids;
  if (held_unsent(state, team, ids).empty()) return {};
  // In the workspace group's turn: a commit of another sender is answered before these leave.
  ConversationTurn turn(state, team);
  turn.wait();
  ids.clear();
  const auto recs = held_unsent(state, team, ids);
  if (recs.empty()) return {};
  auto group = load_group(state, team);
  if (!group) return std::unexpected(std::move(group.error()));
  std::vector<std::string> done;
  std::expected<void, Error> result;
  for (auto& chunk : chunks_of(ids, recs)) {
    result = post_to_conversation(state, api, **group, chunk.payload);
    if (!result) break;
    done.insert(done.end(), chunk.ids.begin(), chunk.ids.end());
  }
  if (!done.empty()) {
    unmark(state, team, done);
    if (auto saved = state.save(); !saved && result) result = saved;
  }
  return result;
}

std::expected<void, Error> post_unsent(const state::ClientHandle& client, const std::string& team,
                                       TurnWait turn_wait) {
  struct Ready {
    std::vector<std::string> ids;
    crypto::Bytes message;
    SentAgain again;
  };
  std::vector<Ready> ready;
  sealed::Prepared to;
  // In the workspace group's turn from the encryption to the answer's record: a commit made
  // meanwhile would leave these behind in its epoch, and the round's removal a ban owes waits
  // until the ban's record is out.
  std::optional<ConversationTurn> turn;
  {
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    ReleaseAtNetwork release(state);
    turn.emplace(state, team);
    if (turn_wait == TurnWait::if_free) {
      if (!turn->take_if_free()) return {};
    } else {
      turn->wait();
    }
    std::vector<std::string> ids;
    const auto recs = held_unsent(state, team, ids);
    if (recs.empty()) return {};
    auto group = load_group(state, team);
    if (!group) return std::unexpected(std::move(group.error()));
    // A payload must not overtake a commit the others may already hold: the round sends that
    // again first, then these.
    if (has_unsent_handshakes(state, **group))
      return std::unexpected(Error::network("a change of the group's members is still to be sent"));
    if (auto fresh = leave_old_sending_state(state, *client.client, **group); !fresh) return fresh;
    auto none_sent = [&] {
      for (auto& r : ready) r.again.not_sent();
    };
    for (auto& chunk : chunks_of(ids, recs)) {
      // Each names the earlier sends of its records whose outcome is not known.
      SentAgain again(state, team, chunk.payload);
      auto message = (*group)->encrypt(again.payload());
      if (!message) {
        none_sent();
        return std::unexpected(Error::from_core_text(std::move(message.error())));
      }
      again.keep(**group, *message);
      ready.push_back({std::move(chunk.ids), std::move(*message), std::move(again)});
    }
    to = sealed::prepare(**group, recipients(state, **group));
    // The group's sending ratchet moved on: kept before the send can wait on anything.
    if (auto saved = state.save(); !saved) {
      none_sent();
      return saved;
    }
  }
  std::vector<std::string> done;
  std::expected<void, Error> result;
  std::size_t tried = 0;
  for (const auto& r : ready) {
    ++tried;
    result = sealed::deliver(*client.client, to, r.message);
    if (!result) break;
    done.insert(done.end(), r.ids.begin(), r.ids.end());
  }
  std::lock_guard lock(client.state->lock);
  State& state = client.state->state;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    if (i + 1 < tried)
      ready[i].again.settle({});
    else if (i + 1 == tried)
      ready[i].again.settle(result);
    else
      ready[i].again.not_sent();
  }
  if (!done.empty()) unmark(state, team, done);
  if (auto saved = state.save(); !saved && result) return saved;
  return result;
}

std::vector<ClientEvent> resend_unsent(const state::ClientHandle& client) {
  std::vector<std::pair<std::string, std::size_t>> teams;  // with how many were to be sent
  {
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    for (const auto& team : teams_with_unsent(state)) {
      auto c = state.conversations.find(team);
      if (c == state.conversations.end() || !c->second.active)
        forget_unsent(state, team);
      else
        teams.emplace_back(team, unsent(state, team).size());
    }
  }
  std::vector<ClientEvent> events;
  for (const auto& [team, before] : teams) {
    // The round does not wait for a sender of the workspace: a later round sends what is left.
    if (auto posted = post_unsent(client, team, TurnWait::if_free); !posted)
      log::warn(kTeamLogTarget, "team log: sending again: " + posted.error().to_string());
    // The page shows what is still to be sent.
    std::lock_guard lock(client.state->lock);
    if (unsent(client.state->state, team).size() != before)
      events.push_back(ClientEvent{ClientEvent::Team{team}});
  }
  return events;
}

std::expected<void, Error> send_logs(State& state, const net::Client& api, const std::string& team) {
  auto it = state.teams.log.logs.find(team);
  if (it == state.teams.log.logs.end() || it->second.chain.empty()) return {};
  const auto chunks = chain_chunks(it->second);
  // In the workspace group's turn, never waiting for it (a later round sends the log then).
  ConversationTurn turn(state, team);
  if (!turn.take_if_free()) return std::unexpected(Error::network(std::string(kGroupBusy)));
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
  // In the workspace group's turn, never waiting for it: asked again by a later message.
  ConversationTurn turn(state, team);
  if (!turn.take_if_free()) return;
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

  // The keys of the homes the new records are signed under, asked for first with the lock let go:
  // nothing of the log is held across the wait, and the records are judged without one.
  // The wait sends nothing into the group and reads the log once, before it: it lets the lock go
  // even beside a sender at work in the workspace group.
  const HomeKeysFor keys = beside_a_sender(state, [&] { return record_keys(state, api, team, recs); });
  if (auto c = state.conversations.find(team); c == state.conversations.end() || !c->second.active)
    return events;

  auto& logs = state.teams.log.logs;
  const bool had_log = logs.contains(team);
  TeamLog fresh;
  TeamLog& log = had_log ? logs[team] : fresh;
  const std::size_t old_len = log.chain.size();
  const std::vector<std::string> members = state.conversations.at(team).members;
  const InTeam in_team = [&members](const std::string& member) {
    return std::binary_search(members.begin(), members.end(), member);
  };
  auto taken = take_records(log, team, recs, now_ms(), keys, in_team);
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
    // Made anew, they are kept and marked like any new record; the round's step without the lock
    // (`resend_unsent`) posts them after its items: a post here would wait under the lock.
    for (const auto& made : m.reappended) {
      mark_unsent(state, team, made.id);
      events.push_back(ClientEvent{event::Team{team}});
    }
    if (!m.reappended.empty())
      if (auto saved = state.save(); !saved)
        log::warn(kTeamTarget, "team log: re-append: " + saved.error().to_string());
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
