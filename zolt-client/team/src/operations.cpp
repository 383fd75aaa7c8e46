#include "zolt_client/team/operations.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "joined.hpp"
#include "removing.hpp"
#include "team_target.hpp"
#include "zolt_client/base/client_record.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/send/members.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/team/access.hpp"
#include "zolt_client/team/channel_jobs.hpp"
#include "zolt_client/team/conversation_members.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team/making.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_client/team_log/workspace.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::team {

namespace {

template <class T>
Op op_of(T value) {
  Op op;
  op.value = std::move(value);
  return op;
}

void tell_directory(State& state, const net::Client& api, const std::string& team,
                    const std::vector<std::string>& added, const std::vector<std::string>& removed) {
  if (auto told = announce_directory(state, api, team, added, removed); !told)
    log::warn(kTeamTarget, "team directory: " + told.error().to_string());
}

// The checks of one log change: a workspace the account is in, with a log, whose rules allow it.
std::expected<void, Error> authorize(State& state, std::string_view team, const Op& op) {
  if (auto m = require_member(state, team); !m) return std::unexpected(std::move(m.error()));
  const LogState* held = state::state_of(state, team);
  if (!held) return std::unexpected(Error::invalid("this workspace was made before roles were enforced"));
  if (auto refusal = team_log::validate(*held, state.my_user_id(), op))
    return team_log::ensure_allowed(false, "not allowed: " + *refusal);
  return {};
}

}  // namespace

Announcer announcer(const net::Client& api) {
  Announcer a;
  a.mark_roster_sent = [](State& state, std::string_view conversation) {
    team::workspace_mode::note_meta_announced(state, conversation);
  };
  a.post_meta_line = [&api](const ConvDetails& details, State& state, std::string_view conversation,
                            MlsConversation& group, bool own_line) {
    return team::workspace_mode::post_meta_line(state, api, conversation, group, details, own_line);
  };
  return a;
}

std::optional<TeamSettings> settings_snapshot(const state::ClientHandle& client, std::string_view team) {
  std::lock_guard lock(client.state->lock);
  if (const LogState* st = state::state_of(client.state->state, team)) return st->settings;
  return std::nullopt;
}

std::expected<void, Error> update_settings(const state::ClientHandle& client, std::string_view team,
                                           TeamSettings settings) {
  auto& d = settings.default_channels;
  d.erase(std::unique(d.begin(), d.end()), d.end());
  return authorize_and_append(client, team, op_of(Op::Set{std::nullopt, std::nullopt, std::move(settings)}));
}

std::expected<void, Error> authorize_and_append(const state::ClientHandle& client, std::string_view team,
                                                const Op& op) {
  {
    std::lock_guard lock(client.state->lock);
    if (auto kept = authorize_and_keep(client.state->state, team, op); !kept) return kept;
  }
  send_kept(client, team);
  return {};
}

std::expected<void, Error> authorize_and_append(State& state, const net::Client& api, std::string_view team,
                                                const Op& op) {
  if (auto allowed = authorize(state, team, op); !allowed) return allowed;
  if (auto appended = log_flows::append(state, api, std::string(team), op); !appended)
    return std::unexpected(std::move(appended.error()));
  return {};
}

std::expected<void, Error> authorize_and_keep(State& state, std::string_view team, const Op& op) {
  if (auto allowed = authorize(state, team, op); !allowed) return allowed;
  if (auto kept = log_flows::keep(state, std::string(team), op); !kept)
    return std::unexpected(std::move(kept.error()));
  return {};
}

void send_kept(const state::ClientHandle& client, std::string_view team) {
  if (auto posted = log_flows::post_unsent(client, std::string(team)); !posted)
    log::warn(kTeamLogTarget, "team log: " + posted.error().to_string() + "; kept to send again");
}

std::expected<void, Error> change_settings(const state::ClientHandle& client, std::string_view team,
                                           const SettingsEdit& edit) {
  {
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    if (auto m = require_member(state, team); !m) return std::unexpected(std::move(m.error()));
    const LogState* held = state::state_of(state, team);
    if (!held) return std::unexpected(Error::invalid("this workspace was made before roles were enforced"));
    TeamSettings settings = held->settings;
    if (auto edited = edit(settings); !edited) return edited;
    auto& d = settings.default_channels;
    d.erase(std::unique(d.begin(), d.end()), d.end());
    if (auto kept =
            authorize_and_keep(state, team, op_of(Op::Set{std::nullopt, std::nullopt, std::move(settings)}));
        !kept)
      return kept;
  }
  send_kept(client, team);
  return {};
}

namespace {

// A channel being made here, kept from its start until it is whole: its log record (where the
// workspace has a log), then its people, then its directory entry and its timer. A step whose
// answer is not known leaves it kept, and the round (or the same creation asked again) goes on
// from there; so the channel is one from the first try on, and nobody is welcomed to a channel
// the others' logs do not know.
struct KeptChannel {
  std::string channel;
  std::string team;
  std::vector<std::string> people;  // to welcome once the log has the channel (normal form, sorted)
  bool public_ = false;
  bool default_ = false;  // the workspace's first channel, entered in its directory as a default
  bool log = false;       // the workspace has a log: the channel's record goes first
  std::string record;     // that record's id, once kept
  bool welcomed = false;  // the commit that adds the people was made
  std::optional<std::uint64_t> timer;

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<KeptChannel>(
        "KeptChannel", field("channel", &KeptChannel::channel), field("team", &KeptChannel::team),
        field("people", &KeptChannel::people).or_default(),
        field("public", &KeptChannel::public_).or_default(),
        field("default", &KeptChannel::default_).or_default(), field("log", &KeptChannel::log).or_default(),
        field("record", &KeptChannel::record).or_default(),
        field("welcomed", &KeptChannel::welcomed).or_default(),
        field("timer", &KeptChannel::timer).or_default());
  }
};
constexpr ClientRecord<std::vector<KeptChannel>> kKeptChannels("team.channels", kTeamTarget,
                                                               "channels being made");
constexpr std::size_t kMaxKeptChannels = 50;

void store_channel(State& state, const KeptChannel& channel) {
  auto kept = kKeptChannels.read_or_empty(state.mls.get());
  std::erase_if(kept, [&](const KeptChannel& k) { return k.channel == channel.channel; });
  if (kept.size() >= kMaxKeptChannels) kept.erase(kept.begin());
  kept.push_back(channel);
  kKeptChannels.write(state.mls.get(), kept);
}

void drop_channel(State& state, const std::string& channel) {
  auto kept = kKeptChannels.read_or_empty(state.mls.get());
  if (std::erase_if(kept, [&](const KeptChannel& k) { return k.channel == channel; }) == 0) return;
  kKeptChannels.write(state.mls.get(), kept);
}

std::optional<KeptChannel> kept_channel(const State& state, std::string_view channel) {
  if (!state.mls || !kKeptChannels.stored(state.mls.get())) return std::nullopt;
  for (auto& k : kKeptChannels.read_or_empty(state.mls.get()))
    if (k.channel == channel) return std::move(k);
  return std::nullopt;
}

// The accounts whose devices the conversation's group holds, ascending.
std::vector<std::string> group_accounts(State& state, std::string_view conversation) {
  std::vector<std::string> out;
  auto group = load_group(state, conversation);
  if (!group) return out;
  for (const auto& m : (*group)->members())
    if (auto a = user_id_or_empty(m); !a.empty()) out.push_back(std::move(a));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Whether a Welcome that brings one of `people` in is still kept to be sent in the conversation.
bool welcome_waits_for(const State& state, std::string_view conversation,
                       const std::vector<std::string>& people) {
  for (const auto& device : welcome_pending_for(state, conversation))
    if (std::find(people.begin(), people.end(), user_id_or_empty(device)) != people.end()) return true;
  return false;
}

// The workspace's default channels that this device holds.
std::vector<std::string> default_channels(const State& state, const std::string& ws) {
  std::vector<std::string> defaults;
  const LogState* st = state::state_of(state, ws);
  for (const ConversationInfo* c : channels_of(state, ws)) {
    bool is_default = false;
    if (st) {
      const auto& d = st->settings.default_channels;
      is_default = std::find(d.begin(), d.end(), c->id) != d.end();
    } else if (auto w = state.conversations.find(ws); w != state.conversations.end()) {
      auto e = w->second.team_dir.find(c->id);
      is_default = e != w->second.team_dir.end() && e->second.default_;
    }
    if (is_default) defaults.push_back(c->id);
  }
  return defaults;
}

// Brings `people` into the conversation's group as far as it goes now: those not in yet added
// with one commit (unless not `add`: their commit was made, and one taken out since stays out),
// their Welcome sent again while it is kept, their details told. Whether that is all done (what
// waits sets `line`); the add's failure is the error.
std::expected<bool, Error> bring_in(State& state, const net::Client& api, const std::string& conversation,
                                    const std::vector<std::string>& people, std::string& line,
                                    bool audited = true, bool add = true) {
  const std::vector<std::string> in = group_accounts(state, conversation);
  std::vector<std::string> missing;
  for (const auto& a : people)
    if (add && !std::binary_search(in.begin(), in.end(), a)) missing.push_back(a);
  if (!missing.empty()) {
    std::vector<std::string> waits;
    auto added = add_to_channels(state, api, conversation, missing, audited, &waits);
    if (!added) {
      // Merged all the same, with their Welcome kept to be sent again: they are in.
      const std::vector<std::string> now_in = group_accounts(state, conversation);
      if (std::none_of(missing.begin(), missing.end(), [&](const std::string& a) {
            return std::binary_search(now_in.begin(), now_in.end(), a);
          }))
        return std::unexpected(std::move(added.error()));
      log::warn(kTeamTarget, "team: adding: " + added.error().to_string());
    }
    if (!waits.empty()) {
      line = waiting_line(state, conversation).value_or(adding_line(waits));
      return false;
    }
  }
  if (welcome_waits_for(state, conversation, people)) {
    if (auto group = load_group(state, conversation))
      if (auto resent = resend_handshakes(state, api, **group); !resent)
        log::warn(kTeamTarget, "team: a Welcome waits: " + resent.error().to_string());
    if (welcome_waits_for(state, conversation, people)) {
      line = adding_line(people);
      return false;
    }
  }
  // The newcomers learn the conversation's title, kind, topic and flags.
  if (!team::workspace_mode::meta_announced(state, conversation)) {
    if (auto told = team::workspace_mode::announce_meta(state, api, conversation); !told) {
      log::warn(kTeamTarget, "team: details for the newcomers: " + told.error().to_string());
      return false;
    }
    team::workspace_mode::note_meta_announced(state, conversation);
  }
  return true;
}

// The server may have taken it: no answer, or an answer that could not be read.
bool outcome_unknown(const Error& e) {
  return e.kind() == Error::Kind::Network || e.kind() == Error::Kind::Protocol;
}

enum class Stage { waiting, done, refused, gone };
struct Advanced {
  Stage stage = Stage::done;
  std::string line;            // waiting: what the person is told
  std::optional<Error> error;  // refused
};

// Takes the kept channel as far as it goes now, under the caller's lock (let go at the network
// where it allows) in the channel's turn. `first`: the command's own first try, where the people
// not added are a refusal.
Advanced advance(State& state, const net::Client& api, KeptChannel& k, bool first) {
  auto c = state.conversations.find(k.channel);
  if (c == state.conversations.end() || !c->second.active || !is_team_group(state, k.team))
    return {Stage::gone, {}, std::nullopt};
  const std::string line = creating_line(c->second.title, k.people);
  const auto waiting = [&]() -> Advanced {
    return {Stage::waiting, waiting_line(state, k.channel).value_or(line), std::nullopt};
  };
  const auto refused = [](Error e) -> Advanced { return {Stage::refused, {}, std::move(e)}; };
  // A commit of the channel's group still waiting for its answer (the Welcome of this account's
  // other devices at its start, or the one that adds its people) goes out again first.
  {
    auto group = load_group(state, k.channel);
    if (!group) return refused(std::move(group.error()));
    if (commit_unanswered(state, **group)) {
      Settled settled;
      if (still_unanswered(state, api, **group, &settled)) return waiting();
      // Taken just now, its Welcome out: the newcomers learn the channel's details.
      if (settled.welcomed && k.welcomed) {
        group = {};
        if (auto told = team::workspace_mode::announce_meta(state, api, k.channel); !told)
          log::warn(kTeamTarget, "team: settings for newcomers: " + told.error().to_string());
        team::workspace_mode::note_meta_announced(state, k.channel);
      }
    }
  }
  // Nobody is welcomed to a channel the others' logs do not know yet.
  if (k.log) {
    const auto unsent = [&] {
      const auto ids = log_flows::unsent(state, k.team);
      return std::find(ids.begin(), ids.end(), k.record) != ids.end();
    };
    if (k.record.empty()) {
      // Kept, then posted (a post that fails leaves it marked for the round to send again).
      auto appended = log_flows::append(
          state, api, k.team, op_of(Op::Channel{k.channel, true, k.public_, std::nullopt, std::nullopt}));
      if (!appended) return refused(std::move(appended.error()));
      // Refused on the command's own try (never an answer that was lost): nobody is welcomed.
      if (first && !appended->sent && appended->not_sent && !outcome_unknown(*appended->not_sent))
        return refused(std::move(*appended->not_sent));
      k.record = appended->id;
      store_channel(state, k);
      if (auto saved = state.save(); !saved) return refused(std::move(saved.error()));
    } else if (unsent()) {
      if (auto posted = log_flows::post_unsent(state, api, k.team); !posted)
        log::warn(kTeamLogTarget, "team log: " + posted.error().to_string() + "; kept to send again");
    }
    if (unsent()) return {Stage::waiting, line, std::nullopt};
  }
  if (!k.people.empty()) {
    // Its people: the commit that adds them, their Welcome, the channel's details to them; each
    // taken on again from where it stands.
    std::string waits;
    auto in = bring_in(state, api, k.channel, k.people, waits, false, !k.welcomed);
    if (!in) return refused(std::move(in.error()));
    if (!k.welcomed) {
      k.welcomed = true;
      store_channel(state, k);
      if (auto saved = state.save(); !saved) return refused(std::move(saved.error()));
    }
    if (!*in) return waiting();
    std::vector<std::string> missing;
    if (auto made = state.conversations.find(k.channel); made != state.conversations.end())
      for (const auto& a : k.people)
        if (!std::binary_search(made->second.members.begin(), made->second.members.end(), a))
          missing.push_back(a);
    if (!missing.empty()) {
      Error e = Error::invalid("not on ZOLT yet (or out of keys): " + joined(missing));
      if (first) return refused(std::move(e));
      log::warn(kTeamTarget, "team: a new channel's people: " + e.to_string());
    }
  }
  if (auto made = state.conversations.find(k.channel);
      k.public_ && k.default_ && made != state.conversations.end()) {
    const ConversationInfo& channel = made->second;
    if (auto w = state.conversations.find(k.team); w != state.conversations.end()) {
      DirEntry entry;
      entry.id = k.channel;
      entry.name = channel.title;
      entry.topic = channel.topic;
      entry.public_ = true;
      entry.archived = false;
      entry.default_ = true;
      entry.members = static_cast<std::uint32_t>(channel.members.size());
      entry.ts = now_ms();
      w->second.team_dir.insert_or_assign(k.channel, std::move(entry));
    }
  }
  if (k.public_) tell_directory(state, api, k.team, {}, {});
  return {Stage::done, {}, std::nullopt};
}

// What the round or the same creation asked again does with a kept channel's step, under the
// lock: a finished or gone one is no longer kept, nor one refused for good; one refused on a try
// that may meet no refusal next time stays kept and waits.
void after_step(State& state, const KeptChannel& k, Advanced& step) {
  if (step.stage == Stage::refused && step.error && worth_retrying(*step.error)) {
    log::warn(kTeamTarget, "team: a new channel: " + step.error->to_string() + "; tried again later");
    step = {Stage::waiting, waiting_line(state, k.channel).value_or(step.line), std::nullopt};
    return;
  }
  if (step.stage == Stage::waiting) return;
  drop_channel(state, k.channel);
  clear_making(state, k.channel);
  if (auto op = op_under_way(state, "channel", k.channel)) {
    if (step.stage == Stage::done)
      finish_op(state, op->id);
    else
      drop_op(state, op->id);
  }
  if (auto saved = state.save(); !saved) log::warn(kTeamTarget, "team: save: " + saved.error().to_string());
}

}  // namespace

std::expected<MadeChannel, Error> create_channel(const state::ClientHandle& client, const SetTimer& set_timer,
                                                 std::string_view team, std::string_view name,
                                                 std::optional<std::string> topic, bool public_,
                                                 const std::vector<std::string>& accounts, bool default_,
                                                 const Forget& undo) {
  auto title = team_log::normalize_name(name);
  if (!title) return std::unexpected(std::move(title.error()));
  std::string about;
  if (topic) {
    auto checked = team_log::check_topic(*topic);
    if (!checked) return std::unexpected(std::move(checked.error()));
    about = std::move(*checked);
  }
  auto people = team_log::normalize_accounts(accounts);
  if (!people) return std::unexpected(std::move(people.error()));
  const std::string ws(team);
  const std::uint64_t failed_before = sends_failed_here();

  KeptChannel k;
  Advanced step;
  {
    // One hold of the lock from the checks to the registering of the new channel, let go only at
    // its network waits (the group's own key packages, the log's record, the commit and the
    // Welcome), each once what it needs is on disk; the mark keeps the round off the channel.
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    ReleaseAtNetwork release(state);
    auto group = require_member(state, ws);
    if (!group) return std::unexpected(std::move(group.error()));
    for (const auto& a : *people)
      if (!std::binary_search(group->members.begin(), group->members.end(), a))
        return std::unexpected(Error::invalid(a + " is not in this workspace; invite them first"));
    std::optional<std::uint64_t> timer;
    const bool logged = state::state_of(state, ws) != nullptr;
    if (const LogState* st = state::state_of(state, ws)) {
      const std::string own = state.my_user_id();
      if (auto ok = team_log::ensure_allowed(
              team_log::may_create_channel(*st, own, public_),
              std::string("only admins may create ") + (public_ ? "public" : "private") + " channels here");
          !ok)
        return std::unexpected(std::move(ok.error()));
      if (!team_log::is_admin(*st, own))
        for (const auto& a : *people)
          if (team_log::role_of(*st, a) == TeamRole::guest)
            return std::unexpected(
                team_log::ensure_allowed(false, a + " is a guest: only admins add guests to channels")
                    .error());
      timer = st->settings.default_ttl;
    }

    // The same creation asked again while it waits or just done: that channel, taken on from where
    // it stands; nothing is made twice.
    const std::string asked = ws + "\x1f" + *title + "\x1f" + about + "\x1f" + (public_ ? "1" : "0") +
                              (default_ ? "1" : "0") + "\x1f" + accounts_key(*people);
    if (auto op = find_op(state, "channel", asked); op && op->done != 0) {
      if (auto c = state.conversations.find(op->target); c != state.conversations.end() && c->second.active) {
        answer_op(state, op->id, failed_before);
        if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
        return MadeChannel{op->target, std::nullopt};
      }
    }
    if (state.mls && kKeptChannels.stored(state.mls.get()))
      for (auto& same : kKeptChannels.read_or_empty(state.mls.get())) {
        auto c = state.conversations.find(same.channel);
        if (same.team != ws || same.people != *people || same.public_ != public_ ||
            same.default_ != default_ || c == state.conversations.end() || c->second.title != *title ||
            c->second.topic != about || making_now(same.channel))
          continue;
        k = std::move(same);
        break;
      }
    std::optional<ConversationTurn> turn;
    if (!k.channel.empty()) {
      // The channel's turn, so the round does not take it on meanwhile.
      turn.emplace(state, k.channel);
      turn->wait();
      // Looked up again after the wait: the round may have finished it meanwhile.
      if (auto again = kept_channel(state, k.channel); !again)
        return MadeChannel{k.channel, std::nullopt};
      else
        k = std::move(*again);
      step = advance(state, *client.client, k, false);
      after_step(state, k, step);
    } else {
      ConvDetails details;
      details.title = *title;
      if (!about.empty()) details.topic = about;
      details.team = ws;
      details.public_ = public_;
      details.kind = ConvKind::channel;
      // Only this account's devices at first: the others are welcomed once the log knows the
      // channel. Marked as being made from before its group exists, so a creation cut short
      // before it is kept is settled later.
      k.channel = random_hex(16);
      const auto group_id = zolt_proto::hex_decode(k.channel);
      if (!group_id) return std::unexpected(Error::not_found());
      turn.emplace(state, k.channel);
      turn->wait();
      mark_making(state, k.channel, ws);
      auto started = start_conversation(state, *client.client, announcer(*client.client), {}, *title, details,
                                        crypto::ByteView(*group_id));
      // The Welcome of this account's other devices got no answer: the channel is stored and kept,
      // and waits with it.
      if (!started && !has_unsent_handshakes(state, k.channel)) {
        clear_making(state, k.channel);
        done_making(k.channel);
        (void)state.save();
        return std::unexpected(std::move(started.error()));
      }
      if (auto c = state.conversations.find(k.channel); c != state.conversations.end()) {
        c->second.kind = ConvKind::channel;
        c->second.topic = about;
        c->second.team = ws;
        c->second.public_ = public_;
      }
      k.team = ws;
      k.people = *people;
      k.public_ = public_;
      k.default_ = default_;
      k.log = logged;
      k.timer = timer;
      // Kept from here on: from now a creation cut short is taken on, not forgotten.
      store_channel(state, k);
      keep_op(state, new_op("channel", asked, k.channel));
      clear_making(state, k.channel);
      if (auto saved = state.save(); !saved) {
        done_making(k.channel);
        return std::unexpected(std::move(saved.error()));
      }
      step = advance(state, *client.client, k, true);
      // Refused on its first try (an answer that said no, never one that was lost): undone.
      if (step.stage == Stage::refused) {
        drop_channel(state, k.channel);
        if (auto op = op_under_way(state, "channel", k.channel)) drop_op(state, op->id);
        if (undo)
          undo(state, *client.client, k.channel);
        else
          (void)state.save();
        done_making(k.channel);
        return std::unexpected(std::move(*step.error));
      }
      after_step(state, k, step);
    }
    // Told as done: asked again after that, it is a new channel (unless a send of it failed).
    if (step.stage == Stage::done)
      if (auto op = latest_op(state, "channel", k.channel)) {
        answer_op(state, op->id, failed_before);
        if (auto saved = state.save(); !saved)
          log::warn(kTeamTarget, "team: save: " + saved.error().to_string());
      }
    done_making(k.channel);
  }
  if (step.stage == Stage::refused) return std::unexpected(std::move(*step.error));
  if (step.stage == Stage::waiting) return MadeChannel{k.channel, std::move(step.line)};
  if (step.stage == Stage::done && k.timer && set_timer)
    if (auto set = set_timer(client, k.channel, k.timer); !set)
      return std::unexpected(std::move(set.error()));
  return MadeChannel{k.channel, std::nullopt};
}

std::vector<ClientEvent> finish_kept_channels(const state::ClientHandle& client, const SetTimer& set_timer) {
  std::vector<ClientEvent> events;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(client.state->lock);
    const State& state = client.state->state;
    if (!state.mls || !kKeptChannels.stored(state.mls.get())) return events;
    for (const auto& k : kKeptChannels.read_or_empty(state.mls.get()))
      if (!making_now(k.channel)) ids.push_back(k.channel);
  }
  for (const auto& id : ids) {
    KeptChannel k;
    Advanced step;
    {
      std::lock_guard lock(client.state->lock);
      State& state = client.state->state;
      ReleaseAtNetwork release(state);
      // The round does not wait for a sender of the channel: a later round goes on.
      ConversationTurn turn(state, id);
      if (!turn.take_if_free() || making_now(id)) continue;
      auto kept = kept_channel(state, id);
      if (!kept) continue;
      k = std::move(*kept);
      step = advance(state, *client.client, k, false);
      if (step.stage == Stage::refused)
        log::warn(kTeamTarget, "team: a new channel: " + step.error->to_string());
      after_step(state, k, step);
      if (step.stage == Stage::waiting) continue;
      events.push_back(ClientEvent{ClientEvent::Team{k.team}});
      if (auto c = state.conversations.find(id); c != state.conversations.end())
        events.push_back(ClientEvent{ClientEvent::Members{id, c->second.members}});
    }
    if (step.stage == Stage::done && k.timer && set_timer)
      if (auto set = set_timer(client, id, k.timer); !set)
        log::warn(kTeamTarget, "team: a new channel's timer: " + set.error().to_string());
  }
  return events;
}

std::optional<std::string> channel_waiting(const State& state, std::string_view channel) {
  if (auto line = waiting_line(state, channel)) return line;
  auto k = kept_channel(state, channel);
  if (!k) return std::nullopt;
  auto c = state.conversations.find(std::string(channel));
  if (c == state.conversations.end()) return std::nullopt;
  return creating_line(c->second.title, k->people);
}

namespace {

// A role as its word in the log's records; a word that is none of them is a member.
std::string role_name(TeamRole role) {
  return std::string(team_words(role).word(role));
}

TeamRole role_of_name(std::string_view name) {
  for (const auto& [role, word] : team_words(TeamRole{}).list)
    if (word == name) return role;
  return TeamRole::member;
}

}  // namespace

InviteStep carry_on_invite(State& state, const net::Client& api, const KeptOp& op, bool first) {
  const std::string& ws = op.target;
  const auto save = [&] {
    if (auto saved = state.save(); !saved) log::warn(kTeamTarget, "team: save: " + saved.error().to_string());
  };
  const auto waiting = [&](std::string line) {
    save();
    return InviteStep{InviteStep::waiting, line.empty() ? adding_line(op.people) : std::move(line), {}};
  };
  const auto done = [&] {
    finish_op(state, op.id);
    save();
    return InviteStep{InviteStep::done, {}, {}};
  };
  // Only those the workspace's group holds now.
  const auto keep_those_in = [&](std::vector<std::string>& people) {
    const std::vector<std::string> now_in = group_accounts(state, ws);
    std::erase_if(people,
                  [&](const std::string& a) { return !std::binary_search(now_in.begin(), now_in.end(), a); });
  };
  if (!is_team_group(state, ws)) {
    drop_op(state, op.id);
    save();
    return {InviteStep::gone, {}, {}};
  }
  std::vector<std::string> people = op.people;
  // The others' devices judge the additions by their logs: a ban lifted or a role given here
  // reaches them before anyone is added.
  if (!op.did("records")) {
    if (!log_flows::unsent(state, ws).empty())
      if (auto posted = log_flows::post_unsent(state, api, ws); !posted)
        log::warn(kTeamLogTarget, "team log: " + posted.error().to_string() + "; kept to send again");
    if (!log_flows::unsent(state, ws).empty()) return waiting({});
    note_step(state, op.id, "records");
  }
  std::string line;
  if (!op.did("added")) {
    auto in = bring_in(state, api, ws, people, line);
    // Refused on the command's own try: nobody was added, and the invitation ends there. On a
    // later one a failure of the moment waits for the next round.
    if (!in && !first && worth_retrying(in.error())) {
      log::warn(kTeamTarget, "team: inviting: " + in.error().to_string() + "; tried again later");
      return waiting({});
    }
    if (!in) {
      if (!first) log::warn(kTeamTarget, "team: inviting: " + in.error().to_string());
      drop_op(state, op.id);
      save();
      return {first ? InviteStep::refused : InviteStep::gone, {}, std::move(in.error())};
    }
    if (!*in) return waiting(std::move(line));
    // Those with no device to add (not on ZOLT yet, or out of keys) are not in: the rest go on.
    keep_those_in(people);
    // A new workspace of this account alone, or of people with no device to add: made.
    if (people.empty() && op.kind == "workspace") return done();
    if (people.empty()) {
      drop_op(state, op.id);
      save();
      return {InviteStep::refused, {}, Error::invalid("nobody new to add (not on ZOLT yet, or out of keys)")};
    }
    if (auto again = op_by_id(state, op.id)) {
      again->people = people;
      again->steps.emplace_back("added");
      keep_op(state, *again);
    }
    save();
  } else {
    // Someone taken out of the workspace meanwhile is not brought into its channels.
    keep_those_in(people);
    if (people.empty()) return done();
  }
  // Nor anyone whose removal this device is making: the removal would take them out again.
  const std::vector<std::string> leaving = removing(state, ws);
  std::erase_if(people, [&](const std::string& a) {
    return std::find(leaving.begin(), leaving.end(), a) != leaving.end();
  });
  if (people.empty()) return done();
  // The newcomers get the log before anything of the workspace's channels: their devices judge the
  // channels by it.
  if (!op.did("logs") && state::state_of(state, ws)) {
    if (auto sent = log_flows::send_logs(state, api, ws); !sent) {
      log::warn(kTeamTarget, "team: sending the log to the people invited: " + sent.error().to_string());
      return waiting({});
    }
    note_step(state, op.id, "logs");
    save();
  }
  if (role_of_name(op.role) != TeamRole::guest)
    for (const auto& channel : default_channels(state, ws)) {
      const std::string step = "channel " + channel;
      if (op.did(step)) continue;
      std::string waits;
      auto in = bring_in(state, api, channel, people, waits);
      if (!in && worth_retrying(in.error())) {
        log::warn(kTeamTarget,
                  "team: adding to a default channel: " + in.error().to_string() + "; tried again later");
        return waiting({});
      }
      // Refused for good there: the channel is left out, the rest goes on.
      if (!in) log::warn(kTeamTarget, "team: adding to a default channel: " + in.error().to_string());
      if (in && !*in) return waiting({});
      note_step(state, op.id, step);
      save();
    }
  if (!op.did("told")) {
    if (op.kind == "invite") push_system_line(state, ws, "You added " + joined(people), now_ms());
    tell_directory(state, api, ws, people, {});
    note_step(state, op.id, "told");
  }
  return done();
}

std::vector<ClientEvent> finish_kept_invites(const state::ClientHandle& client) {
  std::vector<ClientEvent> events;
  std::vector<KeptOp> ops;
  {
    std::lock_guard lock(client.state->lock);
    for (auto kind : {"invite", "workspace"})
      for (auto& op : ops_under_way(client.state->state, kind)) ops.push_back(std::move(op));
  }
  for (const auto& op : ops) {
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    ReleaseAtNetwork release(state);
    // The round does not wait for a sender of the workspace: a later round goes on.
    ConversationTurn turn(state, op.target);
    if (!turn.take_if_free()) continue;
    auto again = op_by_id(state, op.id);
    if (!again || again->done != 0) continue;
    const InviteStep step = carry_on_invite(state, *client.client, *again, false);
    if (step.stage == InviteStep::waiting) continue;
    events.push_back(ClientEvent{event::Team{op.target}});
    if (auto c = state.conversations.find(op.target); c != state.conversations.end())
      events.push_back(ClientEvent{event::Members{op.target, c->second.members}});
  }
  return events;
}

std::expected<std::optional<std::string>, Error> invite(const state::ClientHandle& client,
                                                        std::string_view team,
                                                        const std::vector<std::string>& accounts,
                                                        TeamRole role) {
  auto people = team_log::normalize_accounts(accounts);
  if (!people) return std::unexpected(std::move(people.error()));
  const std::string ws(team);
  std::lock_guard lock(client.state->lock);
  State& state = client.state->state;
  const net::Client& api = *client.client;
  // The log's records, the claims, the commits and the Welcomes leave without the lock, in the
  // workspace group's turn; what was read before a wait is not held across it.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, ws);
  turn.wait();
  const std::uint64_t failed_before = sends_failed_here();
  const std::string own = state.my_user_id();
  std::vector<std::string> asked = *people;
  std::erase(asked, own);
  const std::string asked_key = ws + "\x1f" + role_name(role) + "\x1f" + accounts_key(asked);
  // Told as done: asked again after that, it is a new invitation (unless a send of it failed).
  const auto answer = [&](const InviteStep& step,
                          const std::string& op) -> std::expected<std::optional<std::string>, Error> {
    if (step.stage == InviteStep::refused) return std::unexpected(*step.error);
    if (step.stage == InviteStep::waiting) return std::optional<std::string>(step.line);
    answer_op(state, op, failed_before);
    if (auto saved = state.save(); !saved) log::warn(kTeamTarget, "team: save: " + saved.error().to_string());
    return std::optional<std::string>();
  };
  // The same invitation asked again while it is under way or just done: that one, taken on from
  // where it stands; nothing is claimed or committed twice.
  if (auto op = find_op(state, "invite", asked_key)) {
    const InviteStep step = op->done != 0 ? InviteStep{} : carry_on_invite(state, api, *op, false);
    if (step.stage != InviteStep::gone) return answer(step, op->id);
  }
  auto group = require_member(state, ws);
  if (!group) return std::unexpected(std::move(group.error()));
  std::vector<std::string> newcomers;
  for (const auto& a : asked)
    if (!std::binary_search(group->members.begin(), group->members.end(), a)) newcomers.push_back(a);
  if (newcomers.empty()) return std::unexpected(Error::invalid("they are all in this workspace already"));

  if (const LogState* held = state::state_of(state, ws)) {
    const LogState copy = *held;
    if (auto ok = team_log::ensure_allowed(team_log::may_invite(copy, own),
                                           "only admins may invite people to this workspace");
        !ok)
      return std::unexpected(std::move(ok.error()));
    if (role == TeamRole::owner)
      return std::unexpected(Error::invalid("invite as admin, then transfer ownership"));
    // A role other than member is given only where the rules let this account give it, also to
    // a newcomer who still holds it from before (a former admin brought back as an admin); a
    // former guest invited as a member likewise: every device would refuse the change otherwise.
    for (const auto& n : newcomers)
      if (role != TeamRole::member || team_log::role_of(copy, n) != role)
        if (team_log::validate(copy, own, op_of(Op::Role{n, role})))
          return std::unexpected(team_log::ensure_allowed(false, "you may not give that role").error());
    for (const auto& n : newcomers)
      if (copy.bans.contains(n))
        if (auto ok =
                team_log::ensure_allowed(team_log::is_admin(copy, own), n + " is banned from this workspace");
            !ok)
          return std::unexpected(std::move(ok.error()));
    // The records the invitation needs are kept with it, and posted before anyone is added.
    for (const auto& n : newcomers)
      if (copy.bans.contains(n))
        if (auto kept = log_flows::keep(state, ws, op_of(Op::Ban{n, false})); !kept)
          return std::unexpected(std::move(kept.error()));
    for (const auto& n : newcomers)
      if (team_log::role_of(copy, n) != role)
        if (auto kept = log_flows::keep(state, ws, op_of(Op::Role{n, role})); !kept)
          return std::unexpected(std::move(kept.error()));
  } else if (role != TeamRole::member) {
    return std::unexpected(
        Error::invalid("this workspace was made before roles; roles cannot be given here"));
  }
  // Kept from before its first send: the round, or the same invitation asked again, carries on
  // what is left.
  KeptOp op = new_op("invite", asked_key, ws);
  op.people = newcomers;
  op.role = role_name(role);
  keep_op(state, op);
  if (auto saved = state.save(); !saved) {
    drop_op(state, op.id);
    return std::unexpected(std::move(saved.error()));
  }
  const InviteStep step = carry_on_invite(state, api, op, true);
  // Another change of the workspace's members took the server first: most often someone else
  // inviting the same people at the same moment.
  if (step.stage == InviteStep::refused && step.error->kind() == Error::Kind::Conflict)
    return std::unexpected(Error::invalid(
        joined(newcomers) + " may be in this workspace already: someone else changed it at the same moment"));
  return answer(step, op.id);
}

namespace {

bool lists(const std::vector<std::string>& members, const std::string& account) {
  return std::find(members.begin(), members.end(), account) != members.end();
}

// Whether this account may take the people out of the workspace: a workspace it is in, and with a
// log, each of them one it could ban.
std::expected<void, Error> check_removal(const State& state, const std::string& ws,
                                         const std::vector<std::string>& people) {
  if (auto group = require_member(state, ws); !group) return std::unexpected(std::move(group.error()));
  if (const LogState* held = state::state_of(state, ws)) {
    const std::string own = state.my_user_id();
    for (const auto& a : people)
      if (team_log::validate(*held, own, op_of(Op::Ban{a, true})))
        return team_log::ensure_allowed(
            false, "you may not remove " + a + " (admins remove people below their own role)");
  }
  return {};
}

// Takes the people out of the workspace group, their removal kept from before its commit is made:
// a removal whose send got a refusal of the moment is made again by the round, and the call goes
// on as if made; one whose answer is not known waits, its line in `waiting` (the round settles
// it). Then the channels where this device is the one to take them out (the others' devices do
// the rest).
// A removal (not a ban's) is noted as asked with its kept removals: asked again once it is done,
// its first answer lost, it answers done.
std::expected<void, Error> remove_everywhere(const state::ClientHandle& client, const std::string& ws,
                                             const std::vector<std::string>& people, bool ban,
                                             std::optional<std::string>& waiting) {
  std::lock_guard lock(client.state->lock);
  State& state = client.state->state;
  const net::Client& api = *client.client;
  // The commits and the log's records leave without the lock, each in its group's turn.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, ws);
  turn.wait();
  if (auto ok = check_removal(state, ws, people); !ok) return ok;
  std::vector<std::string> kept;
  for (const auto& a : people)
    if (lists(state.conversations.at(ws).members, a)) {
      keep_removal(state, ws, a, ban);
      kept.push_back(a);
    }
  const std::string asked = ws + " " + accounts_key(people);
  if (!ban && kept.empty() && find_op(state, "remove", asked)) {
    (void)take_out_of_channels(state, api, ws, true);
    return {};
  }
  std::optional<KeptOp> noted;
  if (!ban && !kept.empty()) noted = keep_done_op(state, "remove", asked, ws, kept);
  if (!kept.empty())
    if (auto saved = state.save(); !saved) {
      for (const auto& a : kept) settle_removal(state, ws, a);
      if (noted) drop_op(state, noted->id);
      return saved;
    }
  auto removed = remove_from_workspace_group(state, api, ws, people, &waiting);
  if (removed && waiting) return {};
  if (!removed && !kept.empty() && worth_retrying(removed.error())) {
    log::warn(kTeamTarget,
              "team: removing " + joined(kept) + ": " + removed.error().to_string() + "; tried again later");
  } else {
    for (const auto& a : kept) settle_removal(state, ws, a);
    // Refused for good: nothing was made, and the same removal asked again is tried again.
    if (!removed && noted) drop_op(state, noted->id);
    auto saved = state.save();
    if (!removed) return removed;
    if (!saved) return saved;
  }
  (void)take_out_of_channels(state, api, ws, true);
  return {};
}

}  // namespace

std::expected<void, Error> remove_from_workspace_group(State& state, const net::Client& api,
                                                       const std::string& ws,
                                                       const std::vector<std::string>& people,
                                                       std::optional<std::string>* waiting) {
  if (auto ok = check_removal(state, ws, people); !ok) return ok;
  const std::vector<std::string> before = state.conversations.at(ws).members;
  std::optional<LogState> copy;
  if (const LogState* held = state::state_of(state, ws)) copy = *held;
  // What the removal owes once merged is owed from before its commit leaves (saved with it): a
  // device that ends after the server took it keeps the people as guests after a restart.
  for (const auto& a : people)
    if (std::binary_search(before.begin(), before.end(), a)) owe_after_removal(state, ws, a);
  std::optional<std::string> line;
  if (auto removed = team::workspace_mode::remove_members(state, api, ws, people, &line); !removed)
    return removed;
  if (line) {
    // The commit waits for its answer: what the removal owes once it is merged waits with it.
    if (waiting) *waiting = std::move(line);
    return state.save();
  }
  if (copy) {
    // The log keeps the people removed as guests, who may change nothing in it: a removed admin
    // keeps no powers, and what anyone signs in their name from now on is refused everywhere,
    // while what they did before stays in the chain as it was.
    for (const auto& a : people) {
      if (!std::binary_search(before.begin(), before.end(), a) || copy->bans.contains(a) ||
          team_log::role_of(*copy, a) == TeamRole::guest)
        continue;
      if (auto appended = log_flows::append(state, api, ws, op_of(Op::Role{a, TeamRole::guest})); !appended)
        return std::unexpected(std::move(appended.error()));
    }
  }
  audit_merged(state);
  tell_directory(state, api, ws, {}, people);
  return state.save();
}

std::expected<void, Error> after_workspace_removal(State& state, const net::Client& api,
                                                   const std::string& ws,
                                                   const std::vector<std::string>& people) {
  if (const LogState* held = state::state_of(state, ws)) {
    const LogState copy = *held;
    for (const auto& a : people) {
      if (copy.bans.contains(a) || team_log::role_of(copy, a) == TeamRole::guest) continue;
      if (auto appended = log_flows::append(state, api, ws, op_of(Op::Role{a, TeamRole::guest})); !appended)
        return std::unexpected(std::move(appended.error()));
    }
  }
  audit_merged(state);
  tell_directory(state, api, ws, {}, people);
  return state.save();
}

std::expected<std::optional<std::string>, Error> remove_people(const state::ClientHandle& client,
                                                               std::string_view team,
                                                               const std::vector<std::string>& accounts) {
  auto people = team_log::normalize_accounts(accounts);
  if (!people) return std::unexpected(std::move(people.error()));
  std::optional<std::string> waiting;
  if (auto done = remove_everywhere(client, std::string(team), *people, false, waiting); !done)
    return std::unexpected(std::move(done.error()));
  return waiting;
}

std::expected<std::optional<std::string>, Error> ban(const state::ClientHandle& client, std::string_view team,
                                                     const std::string& account, bool on) {
  const std::string ws(team);
  bool owed = false;
  // The workspace group's turn, asked for with the ban standing and held from its record's post to
  // the removal it owes: the round's own removal of what bans owe cannot come in between and leave
  // this one nobody to remove.
  std::optional<ConversationTurn> turn;
  {
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    if (auto kept = authorize_and_keep(state, ws, op_of(Op::Ban{account, on})); !kept)
      return std::unexpected(std::move(kept.error()));
    if (auto w = state.conversations.find(ws);
        on && w != state.conversations.end() && lists(w->second.members, account)) {
      // Owed from the moment the ban stands: a removal cut short is made by the round.
      keep_removal(state, ws, account, true);
      owed = true;
      if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
      turn.emplace(state, ws);
    }
  }
  if (turn) turn->wait();
  send_kept(client, ws);
  if (!on) return std::optional<std::string>();
  // Someone else's removal may have taken the account out meanwhile: then nothing more is owed
  // there, and what is left are the channels.
  bool in_group = false;
  {
    std::lock_guard lock(client.state->lock);
    State& state = client.state->state;
    if (owed)
      if (auto group = load_group(state, ws)) {
        const auto members = (*group)->members();
        in_group = std::any_of(members.begin(), members.end(),
                               [&](const std::string& m) { return user_id_or_empty(m) == account; });
      }
    if (!in_group) {
      if (owed) {
        settle_removal(state, ws, account);
        if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
      }
      ReleaseAtNetwork release(state);
      (void)take_out_of_channels(state, *client.client, ws, true);
      return std::optional<std::string>();
    }
  }
  std::optional<std::string> waiting;
  if (auto done = remove_everywhere(client, ws, {account}, true, waiting); !done)
    return std::unexpected(std::move(done.error()));
  return waiting;
}

bool worth_retrying(const Error& e) {
  return e.is_retryable() || e.kind() == Error::Kind::Protocol;
}

}  // namespace zolt_client::team
