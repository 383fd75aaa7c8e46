#include "zolt_client/send/start.hpp"

#include <algorithm>
#include <optional>

#include "zolt_client/base/log.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/send/kept_ops.hpp"
#include "zolt_client/send/keys.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/maker.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::inline send {
namespace {

constexpr log::Target kStartTarget("send");

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::vector<std::string> accounts_of(const std::vector<std::string>& identities) {
  std::vector<std::string> out;
  for (const auto& identity : identities)
    if (auto u = zolt_proto::user_id_of(identity)) out.push_back(std::move(*u));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool has_pinned_device(const State& state, const std::string& account) {
  auto it = state.contacts.find(account);
  return it != state.contacts.end() && !it->second.devices.empty();
}

ConversationInfo new_record(std::string id, std::string_view title, std::vector<std::string> members,
                            std::string_view own) {
  ConversationInfo c;
  c.id = std::move(id);
  c.created = c.last_ts = now_ms();
  c.last_refresh = c.created / 1000;
  c.active = true;
  std::string trimmed(text::trim(title));
  if (trimmed.empty()) {
    std::vector<std::string> others;
    for (const auto& m : members)
      if (m != own) others.push_back(m);
    trimmed = joined(others);
  }
  c.title = std::move(trimmed);
  c.kind = members.size() > 2 ? ConvKind::group : ConvKind::direct;
  c.members = std::move(members);
  return c;
}

// What the same start asked again repeats: its kind, title, topic and people.
std::string start_asked(const std::vector<std::string>& others, std::string_view title,
                        const std::optional<ConvDetails>& details) {
  std::string kind = details && details->kind ? std::to_string(static_cast<int>(*details->kind)) : "";
  const std::string topic = details && details->topic ? *details->topic : "";
  return kind + "\x1f" + std::string(text::trim(title)) + "\x1f" + topic + "\x1f" + accounts_key(others);
}

// The start answered as done: asked again after that, it is a new one (unless a send of it failed).
void start_answered(State& state, const std::string& op, std::uint64_t failed_before) {
  answer_op(state, op, failed_before);
  if (auto saved = state.save(); !saved) log::warn(kStartTarget, "start: " + saved.error().to_string());
}

// The start's people are out of the group it made: its Welcome was refused for good meanwhile,
// so nobody else holds it and the start never began. Forgotten, with the operation.
void forget_start(State& state, MlsConversation& group, const KeptOp& op) {
  state.conversations.erase(op.target);
  forget_handshakes(state, op.target);
  (void)state.mls->forget_conversation(group);
  drop_op(state, op.id);
}

}  // namespace

std::string starting_line(const std::vector<std::string>& accounts) {
  return "Starting the conversation with " + joined(accounts) +
         "\u2026 this finishes when the server answers";
}

std::string creating_line(std::string_view title, const std::vector<std::string>& accounts) {
  return "Creating #" + std::string(title) + (accounts.empty() ? "" : " with " + joined(accounts)) +
         "\u2026 this finishes when the server answers";
}

std::string starting_line(const std::vector<std::string>& accounts, std::string_view title,
                          const std::optional<ConvDetails>& details) {
  if (details && details->kind == ConvKind::channel) return creating_line(text::trim(title), accounts);
  return starting_line(accounts);
}

std::vector<std::string> other_accounts(const std::vector<std::string>& accounts, std::string_view own) {
  std::vector<std::string> out;
  for (const auto& entry : accounts) {
    std::string a(text::trim(entry));
    for (char& ch : a)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (a != own) out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<Started, Error> start_conversation(State& state, const net::Client& api,
                                                 const Announcer& announcer,
                                                 const std::vector<std::string>& accounts,
                                                 std::string_view title,
                                                 const std::optional<ConvDetails>& details,
                                                 std::optional<crypto::ByteView> group_id) {
  const std::uint64_t failed_before = sends_failed_here();
  const std::string own = user_id_or_empty(state.device_id);
  const std::vector<std::string> others = other_accounts(accounts, own);
  const bool alone_allowed = details && (details->team || details->kind == ConvKind::team);
  if (others.empty() && !alone_allowed)
    return std::unexpected(Error::invalid("add at least one other person"));
  for (const auto& a : others)
    if (!zolt_proto::parse_user_id(a)) return std::unexpected(Error::invalid(a + " is not user@home"));
  // A workspace's id names its conversation for good: never start over one that is stored.
  if (group_id && state.conversations.contains(zolt_proto::hex_encode(*group_id)))
    return std::unexpected(
        Error::invalid("conversation " + zolt_proto::hex_encode(*group_id) + " already exists"));
  if (!state.mls) return std::unexpected(Error::crypto("no MLS engine"));
  // Asked again while the same start is under way or just done: that conversation, taken on from
  // where it stands; nothing is claimed and no second conversation made.
  const std::string asked = group_id ? std::string() : start_asked(others, title, details);
  if (!group_id)
    if (auto op = find_op(state, "start", asked)) {
      auto c = state.conversations.find(op->target);
      if (c != state.conversations.end() && c->second.active) {
        const StartState now = carry_on_start(state, api, announcer, *op);
        if (now == StartState::done) start_answered(state, op->id, failed_before);
        if (now != StartState::gone)
          return Started{op->target, {}, now == StartState::welcome_waits, now != StartState::done};
      } else {
        drop_op(state, op->id);
      }
    }

  std::vector<crypto::Bytes> packages;
  std::vector<std::string> to;
  std::vector<std::string> empty_claims;
  std::vector<std::string> claim_order = others;
  claim_order.push_back(own);
  for (const auto& account : claim_order) {
    auto claimed = claim_key_packages(state, api, account);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (claimed->empty() && account != own) empty_claims.push_back(account);
    for (auto& c : *claimed) {
      if (c.device == state.device_id) continue;
      packages.push_back(std::move(c.key_package));
      to.push_back(std::move(c.device));
    }
  }
  std::vector<std::string> unknown;
  for (const auto& a : others)
    if (!has_pinned_device(state, a)) unknown.push_back(a);
  if (!unknown.empty())
    return std::unexpected(Error::invalid("not on ZOLT yet (or out of keys): " + joined(unknown)));

  auto group = state.mls->create_conversation(group_id);
  if (!group) return std::unexpected(Error::from_core_text(std::move(group.error())));
  const crypto::Bytes gid = (*group)->group_id();
  const std::string id = zolt_proto::hex_encode(gid);
  if (state.conversations.contains(id))
    return std::unexpected(Error::invalid("conversation " + id + " already exists"));

  // Stored with the people it invites before the Welcome leaves: a device that ends during the
  // send still holds the conversation, and the Welcome kept with it goes out again.
  std::vector<std::string> members = accounts_of(to);
  members.push_back(own);
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  ConversationInfo record = new_record(id, title, std::move(members), own);
  std::vector<std::string> not_added;
  for (const auto& a : empty_claims)
    if (!std::binary_search(record.members.begin(), record.members.end(), a)) not_added.push_back(a);
  if (!not_added.empty()) record.alert = "out of keys, not added: " + joined(not_added);
  const std::string announced_title = text::is_blank(title) ? std::string() : record.title;
  std::vector<std::string> invited = record.members;
  std::erase(invited, own);
  state.conversations[id] = std::move(record);
  note_maker(state, id, own);
  std::optional<ConvDetails> announce = details;
  if (!announce && !announced_title.empty()) {
    announce.emplace();
    announce->title = announced_title;
  }

  // The start is kept from here: what its peers must see of it (its kind, title and topic) is
  // stored with it before anything leaves, and told once its Welcome is out, by whoever gets there.
  std::optional<KeptOp> op;
  if (!group_id) {
    if (announce && announcer.keep_details) announcer.keep_details(*announce, state, id);
    op = new_op("start", asked, id);
    op->people = invited;
    keep_op(state, *op);
  }
  std::optional<Error> unanswered;
  if (!packages.empty()) {
    auto commit = (*group)->add_members(packages);
    auto refused = [&](Error e) -> std::expected<Started, Error> {
      state.conversations.erase(id);
      if (op) drop_op(state, op->id);
      (void)state.mls->forget_conversation(**group);
      if (auto saved = state.save(); !saved) log::warn(kStartTarget, "start: " + saved.error().to_string());
      return std::unexpected(std::move(e));
    };
    if (!commit) return refused(Error::from_core_text(std::move(commit.error())));
    if (!commit->welcome) return refused(Error::protocol("no welcome"));
    CommitLines lines;
    if (!group_id) lines.waiting = starting_line(invited, title, details);
    auto sent = send_welcome(state, api, **group, to, *commit->welcome, commit_tag(**group, commit->epoch),
                             std::move(lines));
    if (!sent) {
      // Without an answer the Welcome stays pending and the conversation is kept for it.
      if (!has_unsent_handshakes(state, **group)) return refused(std::move(sent.error()));
      unanswered = std::move(sent.error());
    }
  }
  if (!unanswered) state.refresh_members(id, **group);
  if (op) {
    if (unanswered) {
      if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
      log::warn(kStartTarget, "start: conversation " + id +
                                  ": waiting for the server's answer: " + unanswered->to_string());
      return Started{id, std::move(not_added), true, true};
    }
    group = {};
    const StartState now = carry_on_start(state, api, announcer, *op);
    if (now == StartState::done) start_answered(state, op->id, failed_before);
    return Started{id, std::move(not_added), now == StartState::welcome_waits,
                   now != StartState::done && now != StartState::gone};
  }
  if (announcer.mark_roster_sent) announcer.mark_roster_sent(state, id);
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  if (unanswered) return std::unexpected(std::move(*unanswered));

  if (announce && announcer.post_meta_line)
    if (auto posted = announcer.post_meta_line(*announce, state, id, **group, false); !posted)
      return std::unexpected(std::move(posted.error()));
  return Started{id, std::move(not_added)};
}

StartState carry_on_start(State& state, const net::Client& api, const Announcer& announcer,
                          const KeptOp& op) {
  auto c = state.conversations.find(op.target);
  if (c == state.conversations.end() || !c->second.active) {
    drop_op(state, op.id);
    (void)state.save();
    return StartState::gone;
  }
  {
    auto group = load_group(state, op.target);
    if (!group) return StartState::welcome_waits;
    // Its Welcome waits for the server's answer: it goes out again first.
    if (still_unanswered(state, api, **group)) return StartState::welcome_waits;
    if ((*group)->epoch() == 0 && !op.people.empty()) {
      forget_start(state, **group, op);
      if (auto saved = state.save(); !saved) log::warn(kStartTarget, "start: " + saved.error().to_string());
      return StartState::gone;
    }
    state.refresh_members(op.target, **group);
    note_step(state, op.id, "welcome");
  }
  // Its details are told once the Welcome is out: a post that gets no answer, or a refusal of the
  // moment, leaves them for the round, and the start is made all the same.
  if (announcer.details_told && announcer.announce_details && !announcer.details_told(state, op.target))
    if (auto told = announcer.announce_details(state, op.target); !told) {
      log::warn(kStartTarget, "start: conversation " + op.target +
                                  ": its details wait to be told: " + told.error().to_string());
      if (auto saved = state.save(); !saved) log::warn(kStartTarget, "start: " + saved.error().to_string());
      return StartState::details_wait;
    }
  note_step(state, op.id, "details");
  finish_op(state, op.id);
  if (auto saved = state.save(); !saved) log::warn(kStartTarget, "start: " + saved.error().to_string());
  return StartState::done;
}

std::vector<std::string> carry_on_starts(State& state, const net::Client& api, const Announcer& announcer) {
  std::vector<std::string> done;
  for (const auto& op : ops_under_way(state, "start")) {
    // In the conversation's turn, never waiting for it: a sender at work there goes first.
    ConversationTurn turn(state, op.target);
    if (!turn.take_if_free()) continue;
    auto again = op_by_id(state, op.id);
    if (!again || again->done != 0) continue;
    if (carry_on_start(state, api, announcer, *again) == StartState::done) done.push_back(op.target);
  }
  return done;
}

}  // namespace zolt_client::inline send
