#include "zolt_client/team/meta.hpp"

#include <algorithm>
#include <array>

#include "zolt_client/base/log.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/maker.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_client/team_log/workspace.hpp"

namespace zolt_client::team::workspace_mode {

namespace {

constexpr log::Target kTarget("team");
constexpr std::array<std::string_view, 6> kFields = {"title", "kind", "topic", "archived", "team", "public"};

std::string_view kind_name(ConvKind k) {
  switch (k) {
    case ConvKind::direct:
      return "direct";
    case ConvKind::group:
      return "group";
    case ConvKind::channel:
      return "channel";
    case ConvKind::team:
      return "team";
  }
  return "direct";
}

// The field-stamp rule: no stamp yet, a newer stamp, or an equal stamp with a greater value.
template <class V>
bool accepted(const ConversationInfo& c, std::string_view field, std::uint64_t stamp, const V& value,
              const V& stored) {
  auto it = c.meta_ts.find(std::string(field));
  if (it == c.meta_ts.end() || stamp > it->second) return true;
  return stamp == it->second && value > stored;
}

bool has_real_message(const State& state, std::string_view conversation) {
  return state.messages.any(conversation, [](const Message& m) { return !m.system; });
}

std::vector<std::string> set_of(const ConvDetails& d) {
  std::vector<std::string> out;
  if (d.title) out.emplace_back("title");
  if (d.kind) out.emplace_back("kind");
  if (d.topic) out.emplace_back("topic");
  if (d.archived) out.emplace_back("archived");
  if (d.team) out.emplace_back("team");
  if (d.public_) out.emplace_back("public");
  return out;
}

std::expected<void, Error> post(State& state, const net::Client& api, MlsConversation& group,
                                payload::Meta meta) {
  const auto bytes = Payload{std::move(meta)}.serialize();
  return post_to_conversation(state, api, group, bytes);
}

// The cleaned values of a received meta: what a receiver may apply.
ConvDetails cleaned(const payload::Meta& m) {
  ConvDetails d;
  if (m.sets("title")) d.title = m.clean_title();
  if (m.kind && m.sets("kind")) d.kind = m.kind;
  if (m.topic && m.topic_usable() && m.sets("topic")) d.topic = m.topic;
  if (m.archived && m.sets("archived")) d.archived = m.archived;
  const bool named_team = std::find(m.set.begin(), m.set.end(), "team") != m.set.end();
  const bool named_public = std::find(m.set.begin(), m.set.end(), "public") != m.set.end();
  if (m.team && named_team && m.team_usable()) d.team = m.team;
  if (m.public_ && named_public) d.public_ = m.public_;
  return d;
}

// A conversation no workspace log governs keeps its kind, workspace and public flag: they are the
// log's to give. Only its maker's details may name one of them for the first time, and only at the
// conversation's start (what it was made as: a channel outside workspaces, or the channel of a
// workspace whose log here registers it or has not arrived yet, its log deciding once it does):
// before anyone wrote in it, or in the first details this device receives, from a sender who has
// not written in it. A conversation made here takes them from nobody else, one joined as it was
// made from the account that made it alone; one this device came into later (its maker unknown
// here) from whoever welcomed it, whose details may land after a newcomer (this device or another)
// already wrote. Once named, the field follows the maker's stamps, so every device settles alike
// whatever the order. No details ever make a workspace, or take a conversation into one whose log
// here does not register it.
void keep_to_its_start(const State& state, const ConversationInfo& c, std::string_view sender,
                       ConvDetails& fields) {
  const auto maker = maker_of(state, c.id);
  const bool by_maker = !maker || *maker == sender;
  const bool written = has_real_message(state, c.id);
  const bool first_details = std::none_of(
      kFields.begin(), kFields.end(), [&](std::string_view f) { return c.meta_ts.contains(std::string(f)); });
  const bool start = !written || (first_details && !state.messages.any(c.id, [&](const Message& m) {
    return !m.system && user_id_or_empty(m.from) == sender;
  }));
  const auto open = [&](const char* field) { return by_maker && (c.meta_ts.contains(field) || start); };
  if (fields.kind && (*fields.kind == ConvKind::team || !open("kind"))) fields.kind.reset();
  if (fields.team) {
    const std::string& w = *fields.team;
    const LogState* log = w.empty() ? nullptr : state::state_of(state, w);
    if (!open("team") || w == c.id || (log && !log->channels.contains(c.id))) fields.team.reset();
  }
  if (fields.public_ && !open("public")) fields.public_.reset();
}

}  // namespace

std::expected<ConversationInfo, Error> active_conversation(const State& state,
                                                           std::string_view conversation) {
  auto it = state.conversations.find(std::string(conversation));
  if (it == state.conversations.end()) return std::unexpected(Error::not_found());
  if (!it->second.active) return std::unexpected(Error::invalid("you are no longer in this conversation"));
  return it->second;
}

std::vector<std::string> meta_lines(State& state, std::string_view conversation, const ConvDetails& fields,
                                    std::uint64_t stamp, std::optional<std::string_view> label) {
  std::vector<std::string> lines;
  auto it = state.conversations.find(std::string(conversation));
  if (it == state.conversations.end()) return lines;
  ConversationInfo& c = it->second;
  const bool real = has_real_message(state, conversation);
  const ConvKind kind_before = c.kind;
  const auto line_due = [&](std::string_view field, bool differs) {
    return label && (c.meta_ts.contains(std::string(field)) || real) && differs;
  };
  const auto stamp_field = [&](std::string_view field) { c.meta_ts[std::string(field)] = stamp; };

  if (fields.title && accepted(c, "title", stamp, *fields.title, c.title)) {
    const bool due = line_due("title", *fields.title != c.title);
    stamp_field("title");
    if (*fields.title != c.title) c.title = *fields.title;
    if (due) {
      const std::string who(*label);
      if (kind_before == ConvKind::channel)
        lines.push_back(who + " renamed the channel to #" + c.title);
      else if (kind_before == ConvKind::team)
        lines.push_back(who + " renamed the workspace to " + c.title);
      else
        lines.push_back(who + " renamed the conversation to " + c.title);
    }
  }
  if (fields.kind && !(*fields.kind == ConvKind::direct && c.members.size() > 2) &&
      accepted(c, "kind", stamp, kind_name(*fields.kind), kind_name(c.kind))) {
    stamp_field("kind");
    c.kind = *fields.kind;
  }
  if (fields.topic && accepted(c, "topic", stamp, *fields.topic, c.topic)) {
    const bool due = line_due("topic", *fields.topic != c.topic);
    stamp_field("topic");
    if (*fields.topic != c.topic) c.topic = *fields.topic;
    if (due) {
      const std::string who(*label);
      lines.push_back(c.topic.empty() ? who + " cleared the topic" : who + " set the topic: " + c.topic);
    }
  }
  if (fields.archived && accepted(c, "archived", stamp, *fields.archived, c.archived)) {
    const bool due = line_due("archived", *fields.archived != c.archived);
    stamp_field("archived");
    c.archived = *fields.archived;
    if (due)
      lines.push_back(std::string(*label) + (c.archived ? " archived " : " unarchived ") +
                      (c.kind == ConvKind::channel ? "the channel" : "the conversation"));
  }
  if (fields.team && accepted(c, "team", stamp, *fields.team, c.team.value_or(""))) {
    stamp_field("team");
    if (fields.team->empty())
      c.team.reset();
    else
      c.team = *fields.team;
  }
  if (fields.public_ && accepted(c, "public", stamp, *fields.public_, c.public_)) {
    stamp_field("public");
    c.public_ = *fields.public_;
  }
  return lines;
}

std::expected<void, Error> post_meta_line(State& state, const net::Client& api, std::string_view conversation,
                                          MlsConversation& group, const ConvDetails& changes, bool lines) {
  auto it = state.conversations.find(std::string(conversation));
  if (it == state.conversations.end()) return std::unexpected(Error::not_found());
  const auto set = set_of(changes);
  const std::uint64_t now = now_ms();
  std::uint64_t stamp = now;
  for (const auto& name : set)
    if (auto t = it->second.meta_ts.find(name); t != it->second.meta_ts.end())
      stamp = local_stamp(t->second, stamp);

  payload::Meta meta;
  meta.title = changes.title.value_or(it->second.title);
  meta.kind = changes.kind;
  meta.topic = changes.topic;
  meta.archived = changes.archived;
  meta.team = changes.team;
  meta.public_ = changes.public_;
  meta.ts = stamp;
  meta.set = set;
  if (auto sent = post(state, api, group, std::move(meta)); !sent) return sent;

  const auto texts = meta_lines(state, conversation, changes, stamp,
                                lines ? std::optional<std::string_view>("You") : std::nullopt);
  // A stored stamp may lie a little ahead of this clock; the line shows no later than now.
  for (const auto& t : texts) push_system_line(state, conversation, t, std::min(stamp, now));
  return state.save();
}

std::expected<void, Error> set_meta_field(State& state, const net::Client& api, std::string_view conversation,
                                          const ConvDetails& changes) {
  if (auto c = active_conversation(state, conversation); !c) return std::unexpected(std::move(c.error()));
  auto group = load_group(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  return post_meta_line(state, api, conversation, **group, changes, true);
}

std::expected<void, Error> send_meta_change(const state::ClientHandle& client, std::string_view conversation,
                                            const ConvDetails& changes,
                                            const std::function<void(const Error&)>& excuse,
                                            const std::function<void(State&)>& then) {
  std::lock_guard lock(client.state->lock);
  State& state = client.state->state;
  // The details leave without the lock, in the conversation's turn.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, std::string(conversation));
  turn.wait();
  if (auto set = set_meta_field(state, *client.client, conversation, changes); !set) {
    if (!excuse || !worth_retrying(set.error())) return set;
    excuse(set.error());
  }
  if (then) then(state);
  return {};
}

std::vector<ClientEvent> apply_meta(const Received& in, const payload::Meta& meta) {
  const auto& [state, conversation, device, account] = in;
  const std::uint64_t now = now_ms();
  ConvDetails fields = cleaned(meta);
  const std::string& who = account;
  const std::string label = sender_label(state, device, account);
  // The sender's stamp as sent, so every member settles each field alike; a stamp too far ahead
  // of this clock applies nothing (the log's checks below still run).
  const std::uint64_t stamp = meta.ts.value_or(now);
  const bool in_reach = stamp_in_reach(stamp, now);
  const std::string own = state.my_user_id();

  // Judged on the conversation as it stands before the change: a change of its workspace or
  // kind could otherwise take a governed channel out of its workspace's hold.
  const state::Governed governed = state::team_of_conversation(state, conversation);
  const LogState* rules =
      governed.kind == state::Governed::Kind::none ? nullptr : state::state_of(state, governed.team);
  const bool has_right = rules && (governed.kind == state::Governed::Kind::workspace
                                       ? team_log::is_admin(*rules, who)
                                       : team_log::is_channel_admin(*rules, governed.channel, who));
  if (rules && !has_right) {
    fields.team.reset();
    fields.kind.reset();
  }
  if (fields.kind == ConvKind::team) fields.kind.reset();
  if (!rules)
    if (auto c = state.conversations.find(std::string(conversation)); c != state.conversations.end())
      keep_to_its_start(state, c->second, who, fields);

  std::vector<ClientEvent> events;
  events.push_back(ClientEvent{ClientEvent::Conversation{std::string(conversation)}});
  const auto lines = in_reach ? meta_lines(state, conversation, fields, stamp, std::string_view(label))
                              : std::vector<std::string>{};
  if (!lines.empty()) {
    for (const auto& l : lines) push_system_line(state, conversation, l, std::min(stamp, now));
    events.push_back(ClientEvent{ClientEvent::Settings{std::string(conversation)}});
  }
  if (!rules) {
    // Made as a channel its workspace's log registers: the log's flags hold from now on.
    if (const state::Governed now = state::team_of_conversation(state, conversation);
        now.kind == state::Governed::Kind::channel)
      team_log::sync_conversations(state, now.team);
    return events;
  }

  if (governed.kind == state::Governed::Kind::workspace) {
    const bool renames =
        (fields.title && *fields.title != rules->name) || (fields.topic && *fields.topic != rules->topic);
    if (renames && !has_right && who != own) {
      auto r = state_ops::report_unauthorised(state, governed.team, conversation, who,
                                              "renaming the workspace (admins only)");
      events.insert(events.end(), r.begin(), r.end());
    }
  } else if (auto ch = rules->channels.find(governed.channel); ch != rules->channels.end()) {
    const bool flags = (fields.archived && *fields.archived != ch->second.archived) ||
                       (fields.public_ && *fields.public_ != ch->second.public_);
    if (flags && !has_right && who != own) {
      auto r = state_ops::report_unauthorised(
          state, governed.team, conversation, who,
          "archiving or converting a channel (channel or workspace admins only)");
      events.insert(events.end(), r.begin(), r.end());
    }
  }
  team_log::sync_conversations(state, governed.team);
  return events;
}

std::expected<void, Error> announce_meta(State& state, const net::Client& api,
                                         std::string_view conversation) {
  auto it = state.conversations.find(std::string(conversation));
  if (it == state.conversations.end()) return std::unexpected(Error::not_found());
  const ConversationInfo c = it->second;
  std::vector<std::string> set;
  std::optional<std::uint64_t> oldest;
  for (auto name : kFields) {
    auto t = c.meta_ts.find(std::string(name));
    if (t == c.meta_ts.end()) continue;
    set.emplace_back(name);
    oldest = oldest ? std::min(*oldest, t->second) : t->second;
  }
  if (set.empty()) return {};
  const auto stamped = [&](std::string_view name) { return c.meta_ts.contains(std::string(name)); };

  payload::Meta meta;
  meta.title = c.title;
  if (stamped("kind")) meta.kind = c.kind;
  if (stamped("topic")) meta.topic = c.topic;
  if (stamped("archived")) meta.archived = c.archived;
  if (stamped("team")) meta.team = c.team.value_or("");
  if (stamped("public")) meta.public_ = c.public_;
  meta.ts = *oldest == 0 ? 1 : *oldest;
  meta.set = std::move(set);

  auto group = load_group(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  return post(state, api, **group, std::move(meta));
}

bool meta_announced(State& state, std::string_view conversation) {
  auto held = state.ws.meta_announced.find(std::string(conversation));
  if (held == state.ws.meta_announced.end()) return false;
  auto group = load_group(state, conversation);
  return group && held->second == team::roster_digest(**group);
}

void note_meta_announced(State& state, std::string_view conversation) {
  auto group = load_group(state, conversation);
  if (!group) return;
  state.ws.meta_announced[std::string(conversation)] = team::roster_digest(**group);
}

Announcer announcer(const net::Client& api) {
  Announcer a;
  a.mark_roster_sent = [](State& state, std::string_view conversation) {
    note_meta_announced(state, conversation);
  };
  a.post_meta_line = [&api](const ConvDetails& details, State& state, std::string_view conversation,
                            MlsConversation& group, bool own_line) {
    return post_meta_line(state, api, conversation, group, details, own_line);
  };
  a.keep_details = [](const ConvDetails& details, State& state, std::string_view conversation) {
    (void)meta_lines(state, conversation, details, now_ms(), std::nullopt);
  };
  a.announce_details = [&api](State& state, std::string_view conversation) -> std::expected<void, Error> {
    if (auto told = announce_meta(state, api, conversation); !told) return told;
    note_meta_announced(state, conversation);
    return {};
  };
  a.details_told = [](State& state, std::string_view conversation) {
    return meta_announced(state, conversation);
  };
  return a;
}

bool has_settings(const ConversationInfo& conversation) {
  if (!conversation.active) return false;
  return std::any_of(kFields.begin(), kFields.end(),
                     [&](std::string_view f) { return conversation.meta_ts.contains(std::string(f)); });
}

void announce_settings(State& state, const net::Client& api, std::vector<ClientEvent>& /*events*/) {
  bool changed = false;
  std::vector<std::string> ids;
  for (const auto& [id, c] : state.conversations)
    if (has_settings(c)) ids.push_back(id);
  for (const auto& id : ids) {
    auto group = load_group(state, id);
    if (!group) continue;
    const std::string digest = team::roster_digest(**group);
    if (auto held = state.ws.meta_announced.find(id);
        held != state.ws.meta_announced.end() && held->second == digest)
      continue;
    changed = true;
    const auto members = (*group)->members();
    if (!members.empty() && members.front() == state.device_id) {
      // In the conversation's turn, never waiting for it: a commit of a sender at work there is
      // answered before anything else goes in, and a later round tells the settings.
      ConversationTurn turn(state, id);
      if (!turn.take_if_free()) continue;
      if (auto sent = announce_meta(state, api, id); !sent) {
        log::warn(kTarget, "settings announce: " + sent.error().to_string());
        continue;
      }
    }
    state.ws.meta_announced[id] = digest;
  }
  if (changed)
    if (auto saved = state.save(); !saved)
      log::warn(kTarget, "workspace: save: " + saved.error().to_string());
}

}  // namespace zolt_client::team::workspace_mode
