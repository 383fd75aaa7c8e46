#include "membership.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <variant>

#include "receive_target.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/base/client_record.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/calls/signals.hpp"
#include "zolt_client/messaging/leavers.hpp"
#include "zolt_client/records/team/dir_entry.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/maker.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/state_ops/marks.hpp"
#include "zolt_client/team/channel_jobs.hpp"
#include "zolt_client/team/join_requests.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace zolt_client::inline messaging {
namespace {

using Events = std::expected<std::vector<ClientEvent>, Error>;

bool has_member(const ConversationInfo& c, const std::string& account) {
  return std::find(c.members.begin(), c.members.end(), account) != c.members.end();
}

Events no_events() {
  return std::vector<ClientEvent>{};
}

// A join request's forward into the workspace group, or the answer to its asker, kept with the
// state until it is posted: the item that asks for it is applied in the turn of its own
// conversation, which must not wait on the network for another conversation's turn, so these
// leave after it, each in its conversation's turn and without the lock.
struct KeptAsk {
  std::string conversation;
  std::string payload;  // the payload's JSON text
  std::uint32_t tries = 0;

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<KeptAsk>("KeptAsk", field("conversation", &KeptAsk::conversation),
                                    field("payload", &KeptAsk::payload), field("tries", &KeptAsk::tries));
  }
  bool same(const KeptAsk& other) const {
    return conversation == other.conversation && payload == other.payload;
  }
};

constexpr ClientRecord<std::vector<KeptAsk>> kKeptAsks("team_asks.unsent", kReceiveTarget,
                                                       "join request posts not yet sent");
// Rounds a post that got no answer, or a passing refusal, is tried in before it is given up.
constexpr std::uint32_t kMaxAskTries = 10;

void keep_ask(State& state, std::string conversation, const Payload& payload) {
  auto kept = kKeptAsks.read_or_empty(state.mls.get());
  const auto bytes = payload.serialize();
  kept.push_back(KeptAsk{std::move(conversation), std::string(bytes.begin(), bytes.end()), 0});
  kKeptAsks.write(state.mls.get(), kept);
}

// A leaver still in a conversation's group, kept with the state (across a restart too) by every
// device that took in the leave, until the leaver's devices are out: the first of the others takes
// them out at once, every other device once `due` (a short delay after the leave by its place in
// the group, one after another) unless a commit already did, so a removal refused, lost to another
// commit, or left to a device that is away, is still made (`remove_kept_leavers`).
struct KeptLeaver {
  std::string conversation;
  std::string account;
  std::uint32_t tries = 0;  // rounds in which this device failed to take it out
  std::uint64_t due = 0;    // unix milliseconds: from then on any of the others takes it out

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<KeptLeaver>("KeptLeaver", field("conversation", &KeptLeaver::conversation),
                                       field("account", &KeptLeaver::account),
                                       field("tries", &KeptLeaver::tries).or_default(),
                                       field("due", &KeptLeaver::due).or_default());
  }
  bool same(const KeptLeaver& other) const {
    return conversation == other.conversation && account == other.account;
  }
};

constexpr ClientRecord<std::vector<KeptLeaver>> kKeptLeavers("leavers.unremoved", kReceiveTarget,
                                                             "leavers not yet taken out");
// Rounds in which this device tries to take a leaver out before it gives up: a refusal that lasts
// (not a commit that lost its epoch to another's) ends there.
constexpr std::uint32_t kMaxLeaverTries = 10;
// The others' delay after the leave: the second of the group's remaining devices from the first of
// these on, within the spread, each later one a step after the one before it (at most so many
// steps): one after another, so the first commit reaches the later ones before they are due and
// spares them theirs, where all at once they would race for the epoch and all but one be refused.
// After a failed try, the next comes this much later.
constexpr std::uint64_t kLeaverDelayMs = 500;
constexpr std::uint64_t kLeaverStepMs = 1000;
constexpr std::uint64_t kLeaverMaxSteps = 8;
constexpr std::uint64_t kLeaverDelaySpreadMs = 500;
constexpr std::uint64_t kLeaverRetryMs = 3000;

// The group's devices of the accounts that have not left, in the group's order: the others who
// may take `account` out of the conversation. A leaver still in the group is never the one to take
// another leaver out, or two leavers left together would wait on each other.
std::vector<std::string> remaining_devices(const State& state, const MlsConversation& group,
                                           const std::string& conversation, const std::string& account) {
  const auto kept = kKeptLeavers.read_or_empty(state.mls.get());
  auto leaving = [&](const std::string& a) {
    return a == account || std::ranges::any_of(kept, [&](const KeptLeaver& k) {
             return k.conversation == conversation && k.account == a;
           });
  };
  std::vector<std::string> remaining;
  for (auto& m : group.members())
    if (!leaving(user_id_or_empty(m))) remaining.push_back(std::move(m));
  return remaining;
}

// When this device is due to take the leaver out if nobody did: by its place among the others.
std::uint64_t leaver_due(const State& state, const MlsConversation& group, const std::string& conversation,
                         const std::string& account) {
  const auto remaining = remaining_devices(state, group, conversation, account);
  const auto place =
      static_cast<std::uint64_t>(std::ranges::find(remaining, state.device_id) - remaining.begin());
  const std::uint64_t steps = std::min<std::uint64_t>(place > 0 ? place - 1 : 0, kLeaverMaxSteps);
  return now_ms() + kLeaverDelayMs + steps * kLeaverStepMs + random_below(kLeaverDelaySpreadMs);
}

void keep_leaver(State& state, const MlsConversation& group, const std::string& conversation,
                 const std::string& account) {
  auto kept = kKeptLeavers.read_or_empty(state.mls.get());
  KeptLeaver leaver{conversation, account, 0, leaver_due(state, group, conversation, account)};
  if (std::ranges::any_of(kept, [&](const KeptLeaver& k) { return k.same(leaver); })) return;
  kept.push_back(std::move(leaver));
  kKeptLeavers.write(state.mls.get(), kept);
}

void drop_leaver(State& state, const KeptLeaver& job) {
  auto kept = kKeptLeavers.read_or_empty(state.mls.get());
  if (std::erase_if(kept, [&](const KeptLeaver& k) { return k.same(job); }) > 0)
    kKeptLeavers.write(state.mls.get(), kept);
}

// The removal failed here once: it counts as the first try, the next a little later.
void tried_once(State& state, const KeptLeaver& job) {
  auto kept = kKeptLeavers.read_or_empty(state.mls.get());
  if (auto it = std::ranges::find_if(kept, [&](const KeptLeaver& k) { return k.same(job); });
      it != kept.end()) {
    it->tries = std::max<std::uint32_t>(it->tries, 1);
    it->due = now_ms() + kLeaverRetryMs;
    kKeptLeavers.write(state.mls.get(), kept);
  }
}

bool in_group(const MlsConversation& group, const std::string& account) {
  return std::ranges::any_of(group.members(),
                             [&](const std::string& m) { return user_id_or_empty(m) == account; });
}

// The group's devices of `account`, when this device is the first of the others
// (`remaining_devices`), or one of them once the removal is `due`: the ones it is to take out (none
// when the account is out already, or it is not this device's to do yet).
std::vector<std::string> leaver_devices(const State& state, const MlsConversation& group,
                                        const std::string& conversation, const std::string& account,
                                        bool due = false) {
  std::vector<std::string> leaver;
  for (auto& m : group.members())
    if (user_id_or_empty(m) == account) leaver.push_back(std::move(m));
  const auto remaining = remaining_devices(state, group, conversation, account);
  if (remaining.empty() || (due ? std::ranges::find(remaining, state.device_id) == remaining.end()
                                : remaining.front() != state.device_id))
    return {};
  return leaver;
}

// Commits the removal of `leaver` and sends it; a failed send is only told (a refused commit is
// dropped, one that got no answer is sent again by the round; the kept leaver covers both). The
// stored members follow the group.
std::expected<void, Error> take_out(State& state, const net::Client& api, MlsConversation& group,
                                    const std::string& id, const std::vector<std::string>& leaver) {
  std::vector<std::string> to = recipients(state, group);
  auto commit = group.remove_members(leaver);
  if (!commit) return std::unexpected(Error::from_core_text(std::move(commit.error())));
  // Into the workspace's audit trail once merged, now or by the send that gets it through.
  const bool audit = state::team_of_conversation(state, id).kind != state::Governed::Kind::none;
  if (auto sent = send_handshake(state, api, group, std::move(to), *commit, {}, CommitLines{{}, {}, audit});
      !sent)
    log::warn(kReceiveTarget, "remove leaver: " + sent.error().to_string());
  team::audit_merged(state);
  state.refresh_members(id, group);
  return {};
}

bool worth_again(const Error& e) {
  return e.kind() == Error::Kind::Network || e.kind() == Error::Kind::Server ||
         e.kind() == Error::Kind::Conflict;
}

}  // namespace

void keep_post(State& state, std::string conversation, const Payload& payload) {
  keep_ask(state, std::move(conversation), payload);
}

void purge_conversation(State& state, std::string_view conversation_id, bool keep_handshakes) {
  const std::string id(conversation_id);
  std::vector<std::string> files;
  state.messages.for_each(id, [&](const Message& m) {
    if (m.att) files.push_back(m.att->id);
  });
  state.messages.remove_list(id);
  // A file a saved message still carries stays.
  for (const auto& file : files)
    if (!attachments::attachment_in_use(state, file)) attachments::delete_attachment_file(state, file);
  state.conversations.erase(id);
  const std::filesystem::path store = attachments::attachments_dir(state);
  std::erase_if(state.rich.outbox, [&](const OutboxItem& item) {
    if (item.conversation != id) return false;
    if (item.upload && attachments::is_upload_name(item.upload->tmp)) {
      std::error_code ignored;
      std::filesystem::remove(store / item.upload->tmp, ignored);
    }
    return true;
  });
  std::erase_if(state.teams.later.scheduled, [&](const auto& s) { return s.second.conversation == id; });
  std::erase_if(state.teams.later.reminders, [&](const auto& r) { return r.second.conversation == id; });
  state.rich.receipts.pending_delivered.erase(id);
  state.rich.receipts.pending_read.erase(id);
  if (kKeptLeavers.stored(state.mls.get())) {
    auto kept = kKeptLeavers.read_or_empty(state.mls.get());
    if (std::erase_if(kept, [&](const KeptLeaver& k) { return k.conversation == id; }) > 0)
      kKeptLeavers.write(state.mls.get(), kept);
  }
  forget_maker(state, id);
  if (!keep_handshakes) forget_handshakes(state, id);
}

std::expected<std::vector<ClientEvent>, Error> receive_leave(const Received& in, const net::Client& api,
                                                             MlsConversation& group) {
  const auto& [state, conversation_id, device, account] = in;
  const std::string id(conversation_id);
  if (account == state.my_user_id()) {
    if (state.mls) (void)state.mls->forget_conversation(group);
    purge_conversation(state, id);
    return std::vector<ClientEvent>{{ClientEvent::Removed{id}}};
  }
  note_left(state, id, account);

  if (in_group(group, account)) {
    // Kept until the leaver is out, whoever takes it out. Removals already kept here go first, in
    // the order of their leaves; beside a sender of this device at work here, the removal would go
    // into the group it is using: a later round makes it in the conversation's turn.
    const bool behind = std::ranges::any_of(kKeptLeavers.read_or_empty(state.mls.get()),
                                            [&](const KeptLeaver& k) { return k.conversation == id; });
    keep_leaver(state, group, id, account);
    if (const auto leaver = leaver_devices(state, group, id, account); !leaver.empty() && !behind) {
      ConversationTurn turn(state, id);
      if (turn.take_if_free()) {
        if (auto out = take_out(state, api, group, id, leaver); !out)
          return std::unexpected(std::move(out.error()));
        if (!in_group(group, account))
          drop_leaver(state, KeptLeaver{id, account, 0});
        else
          tried_once(state, KeptLeaver{id, account, 0});
      }
    }
  }
  std::vector<std::string> members;
  if (auto conv = state.conversations.find(id); conv != state.conversations.end())
    members = conv->second.members;
  return std::vector<ClientEvent>{{ClientEvent::Members{id, std::move(members)}}};
}

std::expected<std::vector<ClientEvent>, Error> receive_team_join(const Received& in, const net::Client& api,
                                                                 MlsConversation& group,
                                                                 const payload::TeamJoin& join) {
  const auto& [state, conversation_id, device, account] = in;
  const std::string team(conversation_id);
  if (!team::is_team_group(state, team)) return no_events();
  if (!has_member(state.conversations.at(team), account) || !records::is_hex_id(join.channel))
    return no_events();
  const std::uint64_t now = now_ms();
  auto channel = state.conversations.find(join.channel);

  // Asked on another device of this account: wait here for the channel's Welcome.
  if (account == state.my_user_id()) {
    if (channel != state.conversations.end() && channel->second.active) return no_events();
    state.teams.pending[join.channel] = records::Pending{team, std::min(now, join.ts)};
    return std::vector<ClientEvent>{{event::Team{team}}};
  }

  if (const LogState* rules = state::state_of(state, team))
    if (team_log::role_of(*rules, account) == TeamRole::guest || rules->bans.contains(account))
      return no_events();
  if (channel == state.conversations.end()) return no_events();
  const ConversationInfo& c = channel->second;
  if (!c.active || c.kind != ConvKind::channel || c.team != team || !c.public_ || c.archived)
    return no_events();
  if (!team::has_channel(state, team, join.channel) || has_member(c, account)) return no_events();
  auto channel_group = load_group(state, join.channel);
  if (!channel_group) return no_events();

  // The first device of the channel that is in the workspace group too adds the asker now; every
  // other device queues a fallback 20 to 30 seconds later.
  const std::vector<std::string> workspace = group.members();
  std::optional<std::string> adder;
  for (const auto& m : (*channel_group)->members())
    if (std::binary_search(workspace.begin(), workspace.end(), m)) {
      adder = m;
      break;
    }
  channel_group->reset();
  if (adder == state.device_id) {
    // The asker is added in the channel's turn, and nothing goes into the workspace group: the
    // add's waits let the lock go even beside a sender at work there.
    return beside_a_sender(state,
                           [&] { return team::run_join_jobs(state, api, team, join.channel, account, 0); });
  }
  team::add_join_job(state, JoinJob{team, join.channel, account, now + 20'000 + random_below(10'000), 0});
  return no_events();
}

std::expected<std::vector<ClientEvent>, Error> receive_team_ask(const Received& in,
                                                                const payload::TeamAsk& ask) {
  const auto& [state, conversation_id, device, account] = in;
  const auto peer = team::team_asks::direct_peer(state, conversation_id);
  if (!peer || *peer != account || !records::is_hex_id(ask.team)) return no_events();
  if (!team_log::fits_one_line(ask.note, team::team_asks::max_note_chars)) return no_events();
  auto ws = state.conversations.find(ask.team);
  if (ws == state.conversations.end() || !ws->second.active || ws->second.kind != ConvKind::team ||
      has_member(ws->second, account))
    return no_events();
  auto group = load_group(state, ask.team);
  if (!group) return no_events();

  state.teams.asks.relays[ask.team][account] = std::string(conversation_id);
  // This account's first device in the workspace group forwards the request there, once this
  // item is done (`send_kept_asks`), and takes it in as the forward it posted.
  const std::string me = state.my_user_id();
  if (!team::team_asks::is_first_device((*group)->members(), me, state.device_id)) return no_events();
  const std::uint64_t ts = std::min(now_ms(), ask.ts);
  keep_ask(state, ask.team, Payload{payload::TeamAskFwd{payload::version, account, ask.note, ts}});
  return no_events();
}

std::expected<std::vector<ClientEvent>, Error> receive_team_ask_done(const Received& in,
                                                                     const payload::TeamAskDone& done) {
  const auto& [state, conversation_id, device, account] = in;
  const std::string team(conversation_id);
  auto ws = state.conversations.find(team);
  if (ws == state.conversations.end() || !ws->second.active || ws->second.kind != ConvKind::team ||
      !has_member(ws->second, account))
    return no_events();
  if (const LogState* rules = state::state_of(state, team); rules && !team_log::may_invite(*rules, account))
    return state_ops::report_unauthorised(state, team, team, account,
                                          "deciding a join request (only those who may invite)");

  bool removed = false;
  if (auto pending = state.teams.asks.pending.find(team); pending != state.teams.asks.pending.end()) {
    removed = pending->second.erase(done.account) > 0;
    if (pending->second.empty()) state.teams.asks.pending.erase(pending);
  }
  std::optional<std::string> relay;
  if (auto relays = state.teams.asks.relays.find(team); relays != state.teams.asks.relays.end()) {
    if (auto r = relays->second.find(done.account); r != relays->second.end()) {
      relay = std::move(r->second);
      relays->second.erase(r);
    }
    if (relays->second.empty()) state.teams.asks.relays.erase(relays);
  }
  // This account's first device in the conversation the request came through answers there.
  if (relay)
    if (auto group = load_group(state, *relay)) {
      const std::string me = state.my_user_id();
      if (team::team_asks::is_first_device((**group).members(), me, state.device_id) &&
          team::team_asks::direct_peer(state, *relay) == done.account) {
        // Posted once this is done (`send_kept_asks`), in the relay conversation's turn.
        keep_ask(state, *relay,
                 Payload{payload::TeamAskReply{payload::version, team, ws->second.title, done.approved,
                                               now_ms()}});
      }
    }
  if (!removed) return no_events();
  return std::vector<ClientEvent>{{event::Team{team}}};
}

std::vector<ClientEvent> send_kept_asks(State& state, const net::Client& api) {
  const std::vector<KeptAsk> kept = kKeptAsks.read_or_empty(state.mls.get());
  std::vector<ClientEvent> events;
  for (const auto& ask : kept) {
    auto read = Payload::from_str(ask.payload);
    const payload::Call* signal = read ? std::get_if<payload::Call>(&read->value) : nullptr;
    const bool of_a_call = signal || (read && std::holds_alternative<payload::CallRec>(read->value));
    ConversationTurn turn(state, ask.conversation);
    // A call's answer or notice does not hold the round up behind a sender at work in its
    // conversation: a later round posts it.
    if (!of_a_call)
      turn.wait();
    else if (!turn.take_if_free())
      continue;
    // Posted meanwhile by another sender of the kept posts.
    auto now = kKeptAsks.read_or_empty(state.mls.get());
    if (std::none_of(now.begin(), now.end(), [&](const KeptAsk& k) { return k.same(ask); })) continue;
    std::expected<void, Error> sent = std::unexpected(Error::not_found());
    if (auto c = state.conversations.find(ask.conversation);
        read && c != state.conversations.end() && c->second.active)
      if (auto group = load_group(state, ask.conversation)) {
        // A call's payloads pass its key guard.
        if (signal)
          sent = calls::send_signal(state, api, **group, signal->s);
        else if (sent = of_a_call ? calls::check_member_keys(state, **group) : std::expected<void, Error>{};
                 sent)
          sent = post_to_conversation(state, api, **group, read->serialize());
      }
    now = kKeptAsks.read_or_empty(state.mls.get());
    auto it = std::find_if(now.begin(), now.end(), [&](const KeptAsk& k) { return k.same(ask); });
    if (it == now.end()) continue;
    if (!sent && worth_again(sent.error()) && it->tries + 1 < kMaxAskTries) {
      log::warn(kReceiveTarget, "join request post: " + sent.error().to_string() + "; kept to send again");
      ++it->tries;
    } else {
      if (!sent) log::warn(kReceiveTarget, "join request post: " + sent.error().to_string());
      now.erase(it);
    }
    kKeptAsks.write(state.mls.get(), now);
    // Taken in here as the forward this device has just posted there.
    if (sent)
      if (auto* fwd = std::get_if<payload::TeamAskFwd>(&read->value)) {
        auto taken = team::team_asks::receive_forward(
            {state, ask.conversation, state.device_id, state.my_user_id()}, fwd->account, fwd->note, fwd->ts);
        events.insert(events.end(), std::make_move_iterator(taken.begin()),
                      std::make_move_iterator(taken.end()));
      }
    if (auto saved = state.save(); !saved)
      log::warn(kReceiveTarget, "join request post: save: " + saved.error().to_string());
  }
  return events;
}

std::vector<ClientEvent> remove_kept_leavers(State& state, const net::Client& api) {
  const std::vector<KeptLeaver> kept = kKeptLeavers.read_or_empty(state.mls.get());
  std::vector<ClientEvent> events;
  std::set<std::string> held;  // conversations whose earlier removal waits: the later ones wait behind it
  for (const auto& job : kept) {
    if (held.contains(job.conversation)) continue;
    // In the conversation's turn, never waiting for it: a later round comes back to it.
    ConversationTurn turn(state, job.conversation);
    if (!turn.take_if_free()) {
      held.insert(job.conversation);
      continue;
    }
    // Done meanwhile by another run of the kept removals.
    auto now = kKeptLeavers.read_or_empty(state.mls.get());
    if (std::ranges::none_of(now, [&](const KeptLeaver& k) { return k.same(job); })) continue;
    // The group as it stands now: a leaver another member took out, or a group this device left
    // or was taken out of, needs nothing more; while another device is first of the others, the
    // removal stays kept here, should that device not make it.
    bool done = true, removed = false, tried = false;
    const bool due = job.due <= now_ms();
    if (auto c = state.conversations.find(job.conversation);
        c != state.conversations.end() && c->second.active)
      if (auto group = load_group(state, job.conversation); group && (*group)->active()) {
        MlsConversation& g = **group;
        const bool was_in = in_group(g, job.account);
        if (!leaver_devices(state, g, job.conversation, job.account, due).empty()) {
          tried = true;
          // A commit of this device still waiting for its answer (perhaps this very removal) is
          // settled first, so nothing is removed twice.
          if (g.has_pending_commit() || has_unsent_handshakes(state, g))
            if (auto resent = resend_handshakes(state, api, g); !resent)
              log::warn(kReceiveTarget, "remove leaver: " + resent.error().to_string());
          if (const auto leaver = leaver_devices(state, g, job.conversation, job.account, due);
              !leaver.empty() && !has_unsent_handshakes(state, g))
            if (auto out = take_out(state, api, g, job.conversation, leaver); !out)
              log::warn(kReceiveTarget, "remove leaver: " + out.error().to_string());
        }
        done = !in_group(g, job.account);
        removed = was_in && done;
      }
    if (!done && !tried) {
      held.insert(job.conversation);
      continue;
    }
    now = kKeptLeavers.read_or_empty(state.mls.get());
    auto it = std::ranges::find_if(now, [&](const KeptLeaver& k) { return k.same(job); });
    if (it == now.end()) continue;
    if (done) {
      now.erase(it);
    } else if (++it->tries >= kMaxLeaverTries) {
      log::warn(kReceiveTarget, "remove leaver: conversation " + job.conversation + ": given up after " +
                                    std::to_string(it->tries) + " tries");
      now.erase(it);
    } else {
      it->due = now_ms() + kLeaverRetryMs;
      held.insert(job.conversation);
    }
    kKeptLeavers.write(state.mls.get(), now);
    if (removed)
      if (auto c = state.conversations.find(job.conversation); c != state.conversations.end())
        events.push_back(ClientEvent{ClientEvent::Members{job.conversation, c->second.members}});
    if (auto saved = state.save(); !saved)
      log::warn(kReceiveTarget, "remove leaver: save: " + saved.error().to_string());
  }
  return events;
}

void settle_kept_leavers(State& state, std::string_view conversation_id, const MlsConversation& group) {
  if (!kKeptLeavers.stored(state.mls.get())) return;
  auto kept = kKeptLeavers.read_or_empty(state.mls.get());
  const bool active = group.active();
  if (std::erase_if(kept, [&](const KeptLeaver& k) {
        return k.conversation == conversation_id && (!active || !in_group(group, k.account));
      }) > 0)
    kKeptLeavers.write(state.mls.get(), kept);
}

std::optional<std::uint64_t> next_leaver_due(const State& state) {
  if (!kKeptLeavers.stored(state.mls.get())) return std::nullopt;
  std::optional<std::uint64_t> next;
  for (const auto& k : kKeptLeavers.read_or_empty(state.mls.get()))
    next = std::min(next.value_or(k.due), k.due);
  return next;
}

std::vector<ClientEvent> remove_kept_leavers(const state::ClientHandle& client) {
  std::lock_guard lock(client.state->lock);
  State& state = client.state->state;
  if (!kKeptLeavers.stored(state.mls.get())) return {};
  ReleaseAtNetwork release(state);
  return remove_kept_leavers(state, *client.client);
}

std::vector<ClientEvent> send_kept_asks(const state::ClientHandle& client) {
  std::lock_guard lock(client.state->lock);
  State& state = client.state->state;
  if (kKeptAsks.read_or_empty(state.mls.get()).empty()) return {};
  ReleaseAtNetwork release(state);
  return send_kept_asks(state, *client.client);
}

}  // namespace zolt_client::inline messaging
