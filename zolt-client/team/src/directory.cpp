/*
 * Keeps a workspace's channel directory in step between its members. directory_entries refreshes
 * the stored team_dir from the channels this device has, announce_directory posts the stored
 * entries with the accounts added and removed, and apply_directory merges such a post from another
 * sender and writes system lines about the people. The digests in state.teams are updated after a
 * successful post, so they describe what really went out. teams_touched separately turns
 * conversation events into workspace events.
 */
#include "zolt_client/team/directory.hpp"

#include <algorithm>

#include "crypto/crypto.hpp"
#include "joined.hpp"
#include "team_target.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/records/rich/roster.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::team {

namespace {

const ConversationInfo* find(const State& state, std::string_view id) {
  auto it = state.conversations.find(std::string(id));
  return it == state.conversations.end() ? nullptr : &it->second;
}

// Works on its own copy and zeroes the stamps, so the digest follows content alone: the same
// channels stamped 100 or 200 give the same text. The order of entries still counts;
// directory_entries passes them in the order of state.conversations.
std::string entries_digest(std::vector<DirEntry> entries) {
  for (auto& e : entries) e.ts = 0;
  const std::string text = DirEntry::list_text(entries);
  const auto hash =
      crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return zolt_proto::b64_encode(crypto::ByteView(hash.data(), hash.size()));
}

// Compares device ids, since the group lists devices, while ConversationInfo::members is searched
// by account.
bool first_member(const State& state, const MlsConversation& group) {
  const auto members = group.members();
  return !members.empty() && members.front() == state.device_id;
}

// Normal forms, ascending, once each; a list over the limit counts as empty.
std::vector<std::string> clean_accounts(const std::vector<std::string>& accounts) {
  std::vector<std::string> out;
  if (accounts.size() > max_named_accounts) return out;
  for (const auto& a : accounts)
    if (auto n = team_log::normalize_account(a)) out.push_back(std::move(*n));
  // std::unique drops adjacent duplicates only, and apply_directory runs a binary search on the
  // result, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// Returns copied ids rather than references, so a caller can change the state while it walks the
// list.
std::vector<std::string> team_groups(const State& state) {
  std::vector<std::string> ids;
  for (const auto& [id, c] : state.conversations)
    if (is_team_group(state, id)) ids.push_back(id);
  return ids;
}

// The pointers lead into state.conversations and hold only while those entries exist. A channel
// needs more than its own team field: has_channel must confirm that it belongs to the workspace.
std::vector<const ConversationInfo*> channels_of(const State& state, std::string_view team) {
  std::vector<const ConversationInfo*> out;
  for (const auto& [id, c] : state.conversations)
    if (c.active && c.kind == ConvKind::channel && c.team && *c.team == team && has_channel(state, team, id))
      out.push_back(&c);
  return out;
}

// Leaves out ts on purpose, as directory_entries uses this to decide whether an entry needs a new
// stamp.
bool channel_eq(const DirEntry& a, const DirEntry& b) {
  return a.id == b.id && a.name == b.name && a.topic == b.topic && a.public_ == b.public_ &&
         a.archived == b.archived && a.default_ == b.default_ && a.members == b.members;
}

std::string roster_digest(const MlsConversation& group) {
  return ::zolt_client::roster_digest(group.members());
}

// Updates team_dir in place but returns the digest of just the public channels built here. Entries
// held for other channels stay in team_dir and do not affect the digest.
std::string directory_entries(State& state, std::string_view team) {
  const std::uint64_t now = now_ms();
  const ConversationInfo* ws = find(state, team);
  if (!ws) return {};
  const DirEntry::Map old = ws->team_dir;
  std::vector<DirEntry> built;
  for (const ConversationInfo* ch : channels_of(state, team)) {
    if (!ch->public_) continue;
    DirEntry e;
    e.id = ch->id;
    e.name = ch->title;
    e.topic = ch->topic;
    e.public_ = true;
    e.archived = ch->archived;
    // Capped before the cast, so a huge member count cannot wrap round to a small one.
    e.members = static_cast<std::uint32_t>(std::min<std::size_t>(ch->members.size(), UINT32_MAX));
    auto held = old.find(ch->id);
    // The default flag is carried over from the held entry; a channel that is new to the directory
    // starts without it.
    e.default_ = held != old.end() && held->second.default_;
    // An unchanged channel keeps its old stamp, so refreshing the directory does not make it look
    // newer. A changed one gets a stamp derived from both the held stamp and the clock.
    if (held == old.end())
      e.ts = now;
    else if (channel_eq(held->second, e))
      e.ts = held->second.ts;
    else
      e.ts = local_stamp(held->second.ts, now);
    built.push_back(std::move(e));
  }
  // Taken before the loop below moves the entries out, and it includes channels that may find no
  // room in team_dir.
  std::string digest = entries_digest(built);
  auto& dir = state.conversations.find(std::string(team))->second.team_dir;
  for (auto& e : built) {
    // A full directory still takes updates for ids it holds; only new ids are skipped.
    if (!dir.contains(e.id) && dir.size() >= DirEntry::max_stored) continue;
    // The key is copied first because the entry it belongs to is moved in the same call.
    const std::string id = e.id;
    dir.insert_or_assign(id, std::move(e));
  }
  return digest;
}

// Refreshes the directory, then posts a snapshot of everything stored, not just this device's
// channels. On a busy group, a failed load or a failed post it returns the error with the digests
// unchanged, though the refreshed team_dir remains.
std::expected<void, Error> announce_directory(State& state, const net::Client& api, std::string_view team,
                                              const std::vector<std::string>& added,
                                              const std::vector<std::string>& removed) {
  const std::string digest = directory_entries(state, team);
  std::vector<DirEntry> entries;
  if (const ConversationInfo* ws = find(state, team))
    for (const auto& [_, e] : ws->team_dir) entries.push_back(e);
  // Newest first, so that the cut below drops the oldest entries; equal stamps keep the map's
  // order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DirEntry& a, const DirEntry& b) { return a.ts > b.ts; });
  if (entries.size() > DirEntry::max_stored) entries.resize(DirEntry::max_stored);

  payload::TeamDir snapshot;
  snapshot.ts = now_ms();
  for (const auto& e : entries) snapshot.channels.push_back(e.to_value());
  snapshot.added = added;
  snapshot.removed = removed;

  // In the workspace group's turn, never waiting for it: a commit of a sender at work there is
  // answered before anything else goes in, and the round publishes what was not sent later.
  ConversationTurn turn(state, std::string(team));
  if (!turn.take_if_free()) return std::unexpected(Error::network(std::string(kGroupBusy)));
  auto group = load_group(state, team);
  if (!group) return std::unexpected(std::move(group.error()));
  const auto bytes = Payload{std::move(snapshot)}.serialize();
  if (auto posted = post_to_conversation(state, api, **group, bytes); !posted) return posted;

  const std::string key(team);
  // Reached only after the post succeeded. The roster digest is recorded just on the device that
  // comes first in the group.
  state.teams.sent_own[key] = digest;
  if (first_member(state, **group)) state.teams.sent_roster[key] = roster_digest(**group);
  return {};
}

// Returns a single Team event if an entry changed or a system line was written, otherwise nothing.
std::vector<ClientEvent> apply_directory(const Received& in, const std::vector<nlohmann::json>& channels,
                                         const std::vector<std::string>& added,
                                         const std::vector<std::string>& removed) {
  const auto& [state, conversation, device, account] = in;
  auto it = state.conversations.find(std::string(conversation));
  if (it == state.conversations.end()) return {};
  ConversationInfo& ws = it->second;
  // The sender must be in the sorted member list, and a post with too many channels is dropped
  // whole rather than cut short.
  if (!is_team_group(state, conversation) ||
      !std::binary_search(ws.members.begin(), ws.members.end(), account) ||
      channels.size() > DirEntry::max_stored)
    return {};

  const std::uint64_t now = now_ms();
  bool changed = false;
  for (const auto& value : channels) {
    auto entry = DirEntry::parse_checked(value, now);
    // An entry that fails the checks, or that carries the workspace's own id, is skipped without
    // rejecting the rest.
    if (!entry || entry->id == conversation) continue;
    auto held = ws.team_dir.find(entry->id);
    if (held != ws.team_dir.end()) {
      if (!DirEntry::supersedes(*entry, held->second)) continue;
      held->second = std::move(*entry);
    } else {
      // Continues instead of stopping, since later values may still update entries already held.
      if (ws.team_dir.size() >= DirEntry::max_stored) continue;
      const std::string id = entry->id;
      ws.team_dir.emplace(id, std::move(*entry));
    }
    changed = true;
  }

  const auto joining = clean_accounts(added);
  const auto leaving = clean_accounts(removed);
  const std::string own = state.my_user_id();
  std::vector<std::string> lines;
  // Posts from the user's own account give no lines. If alice adds bob and this user and removes
  // carol, the lines are "Invited by alice" and "alice removed carol"; bob goes unmentioned.
  if (account != own) {
    const std::string& who = account;
    if (std::binary_search(joining.begin(), joining.end(), own))
      lines.push_back("Invited by " + who);
    else if (!joining.empty())
      lines.push_back(who + " added " + joined(joining));
    if (!leaving.empty()) lines.push_back(who + " removed " + joined(leaving));
  }
  for (auto& line : lines) push_system_line(state, conversation, std::move(line), now);
  if (!changed && lines.empty()) return {};
  return {ClientEvent{ClientEvent::Team{std::string(conversation)}}};
}

// Gives one Team event per workspace, sorted by id: three messages in two channels of the same
// workspace yield a single event. Conversations no longer in the state are passed over.
std::vector<ClientEvent> teams_touched(const State& state, const std::vector<ClientEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) {
    // Points into the event itself, so no id is copied; null marks the kinds of event that are
    // ignored here.
    const std::string* named = std::visit(
        [](const auto& v) -> const std::string* {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, ClientEvent::Message> ||
                        std::is_same_v<V, ClientEvent::Conversation> ||
                        std::is_same_v<V, ClientEvent::Members> || std::is_same_v<V, ClientEvent::Removed> ||
                        std::is_same_v<V, ClientEvent::Settings>)
            return &v.conversation;
          else
            return nullptr;
        },
        e.value);
    if (!named) continue;
    const ConversationInfo* c = find(state, *named);
    if (!c) continue;
    if (c->kind == ConvKind::team) {
      ids.push_back(*named);
    } else if (c->kind == ConvKind::channel && c->team && is_team_group(state, *c->team) &&
               has_channel(state, *c->team, *named)) {
      ids.push_back(*c->team);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<ClientEvent> out;
  for (auto& id : ids) out.push_back(ClientEvent{ClientEvent::Team{std::move(id)}});
  return out;
}

}  // namespace zolt_client::team
