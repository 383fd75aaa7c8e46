#include "zolt_client/send/post.hpp"

#include <algorithm>
#include <iterator>

#include "zolt_client/base/log.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/sealed/sealed.hpp"
#include "zolt_client/send/again.hpp"
#include "zolt_client/send/kept_ops.hpp"
#include "zolt_client/send/outgoing.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::inline send {
namespace {

std::vector<Outgoing> load_outgoing(const State& state, const MlsConversation& group) {
  return kOutgoingRecord.read_or_empty(state.mls.get(), zolt_proto::hex_encode(group.group_id()));
}

void store_outgoing(State& state, const MlsConversation& group, const std::vector<Outgoing>& list) {
  kOutgoingRecord.write(state.mls.get(), list, zolt_proto::hex_encode(group.group_id()));
}

// A reply whose body was cut off: the server may well have served the request, so the caller is
// told that the answer was lost, as a failure worth trying again, rather than a protocol fault.
Error answer_lost(Error e, std::string_view then) {
  if (e.reply_unread()) return Error::network("the server's answer was lost" + std::string(then));
  return e;
}

// The group as the store holds it once the lock was released for a send: what others did to it
// meanwhile (the round's messages, a commit that won the epoch) stays, and is not undone through
// this handle.
void reload_group(MlsConversation& group) {
  if (auto again = group.reload(); !again)
    log::warn(kSendTarget, "conversation " + zolt_proto::hex_encode(group.group_id()) +
                               ": reading the group again: " + again.error().text);
}

// The server may have taken it (no answer, or an answer that could not be read), or may take it
// at the next try (a refusal of the moment: busy, unavailable): kept and sent again with the same
// bytes either way, since the server takes one commit per group and epoch.
bool unanswered(const Error& e) {
  return e.kind() == Error::Kind::Network || e.kind() == Error::Kind::Protocol ||
         (e.kind() == Error::Kind::Server && e.is_retryable());
}

enum class Outcome { taken, refused, unknown };

struct Attempt {
  Outcome outcome = Outcome::taken;
  std::expected<void, Error> result;
};

// The accounts of the group's devices, ascending, once each.
std::vector<std::string> accounts_of(const MlsConversation& group) {
  std::vector<std::string> out;
  for (const auto& m : group.members())
    if (auto a = user_id_or_empty(m); !a.empty()) out.push_back(std::move(a));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// How many merged changes wait for the audit trail at most; the oldest go first.
constexpr std::size_t kMaxChangesKept = 200;

// What a merged commit marked for the audit trail changed, kept for `take_members_changed`.
void keep_change(State& state, const MlsConversation& group, const std::vector<std::string>& before) {
  const std::vector<std::string> after = accounts_of(group);
  KeptChange change{zolt_proto::hex_encode(group.group_id()), {}, {}};
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(change.added));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::back_inserter(change.removed));
  if (change.added.empty() && change.removed.empty()) return;
  auto kept = kMembersChangedRecord.read_or_empty(state.mls.get());
  if (kept.size() >= kMaxChangesKept) kept.erase(kept.begin());
  kept.push_back(std::move(change));
  kMembersChangedRecord.write(state.mls.get(), kept);
}

// Sends the handshake once and settles its pending commit when the server answered. The handshake
// is kept on disk before it leaves, so the send runs without the lock where the operation allows
// it; the group is read again before its commit is merged or discarded.
Attempt attempt_once(State& state, const net::Client& api, MlsConversation& group, const Outgoing& out) {
  auto bytes = zolt_proto::b64_decode(out.message);
  if (!bytes) return {Outcome::refused, std::unexpected(Error::from_proto(bytes.error()))};
  bool released = false;
  auto sent = network_wait(state, released, [&] {
    auto first = net::send(api, out.to, *bytes, out.commit);
    // A refused signature is also what a transport's silent repeat of a request whose reply was
    // lost gets (its nonce is used up). Asked again with a fresh signature, the server tells the
    // two apart: a repeat of the commit it took is answered with success, a real refusal again.
    if (!first && first.error().kind() == Error::Kind::NotAuthorized)
      return net::send(api, out.to, *bytes, out.commit);
    return first;
  });
  if (released) reload_group(group);
  if (sent) {
    if (out.merge) {
      const std::vector<std::string> before = out.audit ? accounts_of(group) : std::vector<std::string>{};
      if (auto merged = group.merge_pending(); !merged)
        return {Outcome::taken, std::unexpected(Error::from_core_text(std::move(merged.error())))};
      if (out.audit) keep_change(state, group, before);
      // The stored roster goes with the merge into the same save: a device that ends before its
      // command gets on lists the group's members as they are after a restart, not as before.
      state.refresh_members(zolt_proto::hex_encode(group.group_id()), group);
    }
    return {Outcome::taken, {}};
  }
  if (unanswered(sent.error()))
    return {Outcome::unknown, std::unexpected(answer_lost(std::move(sent.error()), "; it is sent again"))};
  if (out.merge)
    if (auto dropped = group.discard_pending(); !dropped)
      return {Outcome::refused, std::unexpected(Error::from_core_text(std::move(dropped.error())))};
  return {Outcome::refused, std::unexpected(std::move(sent.error()))};
}

Attempt attempt(State& state, const net::Client& api, MlsConversation& group, const Outgoing& out) {
  Attempt a = attempt_once(state, api, group, out);
  if (a.outcome != Outcome::taken || !a.result) note_send_failed();
  return a;
}

// Keeps handshakes (a pending commit's, with its Welcome, in place of an older one's) and saves
// before they leave: a device that ends while the server takes them still has them after a
// restart, resends them and learns the outcome, instead of staying in the epoch the others left.
// A failed save restores the kept list and sends nothing.
std::expected<void, Error> keep_before_send(State& state, MlsConversation& group,
                                            const std::vector<Outgoing>& outs) {
  const auto before = load_outgoing(state, group);
  auto list = before;
  if (!outs.empty() && outs.front().merge)
    std::erase_if(list, [](const Outgoing& o) { return o.merge || o.follows; });
  list.insert(list.end(), outs.begin(), outs.end());
  store_outgoing(state, group, list);
  auto saved = state.save();
  if (!saved) store_outgoing(state, group, before);
  return saved;
}

// Settles a kept handshake after its send. Taken: it goes, and a Welcome kept behind a merged
// commit waits for nothing more. A refused commit goes with its Welcome; a refused Welcome stays
// and is sent again until it is delivered, or the devices it adds never join. Unknown: kept.
void settle(State& state, MlsConversation& group, const Outgoing& out, Outcome outcome) {
  if (outcome == Outcome::unknown) return;
  auto list = load_outgoing(state, group);
  auto same = [&](const Outgoing& o) { return o.message == out.message && o.merge == out.merge; };
  if (outcome == Outcome::taken) {
    if (auto it = std::find_if(list.begin(), list.end(), same); it != list.end()) list.erase(it);
    if (out.merge)
      for (auto& o : list) o.follows = false;
  } else if (out.merge) {
    std::erase_if(list, [&](const Outgoing& o) { return same(o) || o.follows; });
  }
  store_outgoing(state, group, list);
}

// Sends a kept handshake, settles it and saves what came of it.
std::expected<void, Error> deliver(State& state, const net::Client& api, MlsConversation& group,
                                   const Outgoing& out) {
  Attempt a = attempt(state, api, group, out);
  settle(state, group, out, a.outcome);
  if (a.outcome == Outcome::unknown) return std::move(a.result);
  auto saved = state.save();
  if (!a.result) {
    if (!saved) log::warn(kSendTarget, "keeping a handshake to resend: " + saved.error().to_string());
    return std::move(a.result);
  }
  return saved;
}

// Keeps and saves the handshakes, then sends the first.
std::expected<void, Error> send_kept(State& state, const net::Client& api, MlsConversation& group,
                                     const std::vector<Outgoing>& outs) {
  if (auto kept = keep_before_send(state, group, outs); !kept) {
    if (outs.front().merge) (void)group.discard_pending();
    return kept;
  }
  return deliver(state, api, group, outs.front());
}

Outgoing welcome_out(std::vector<std::string> to, crypto::ByteView welcome,
                     std::optional<net::GroupEpoch> tag) {
  const bool merge = tag.has_value();
  return Outgoing{std::move(to), zolt_proto::b64_encode(welcome), std::move(tag), merge, false, {}, {}};
}

void put_lines(Outgoing& out, CommitLines lines) {
  out.waiting = std::move(lines.waiting);
  out.done = std::move(lines.done);
  out.audit = lines.audit;
}

}  // namespace

std::expected<std::unique_ptr<MlsConversation>, Error> load_group(State& state,
                                                                  std::string_view conversation_id) {
  auto group_id = zolt_proto::hex_decode(conversation_id);
  if (!group_id) return std::unexpected(Error::not_found());
  if (!state.mls) return std::unexpected(Error::crypto("no MLS engine"));
  auto group = state.mls->conversation(*group_id);
  if (!group) return std::unexpected(Error::from_core_text(std::move(group.error())));
  return std::move(*group);
}

net::GroupEpoch commit_tag(const MlsConversation& group, std::uint64_t epoch) {
  return net::GroupEpoch{zolt_proto::b64_encode(group.group_id()), epoch};
}

void forget_handshakes(State& state, std::string_view conversation_id) {
  kOutgoingRecord.erase(state.mls.get(), conversation_id);
}

std::vector<std::string> welcome_pending_for(const State& state, std::string_view conversation_id) {
  std::vector<std::string> out;
  for (const auto& kept : kOutgoingRecord.read_or_empty(state.mls.get(), conversation_id))
    if (!kept.merge) out.insert(out.end(), kept.to.begin(), kept.to.end());
  return out;
}

bool has_unsent_handshakes(const State& state, const MlsConversation& group) {
  return has_unsent_handshakes(state, zolt_proto::hex_encode(group.group_id()));
}

bool has_unsent_handshakes(const State& state, std::string_view conversation_id) {
  return kOutgoingRecord.stored(state.mls.get(), conversation_id);
}

std::vector<MembersChanged> take_members_changed(State& state) {
  if (!state.mls || !kMembersChangedRecord.stored(state.mls.get())) return {};
  std::vector<MembersChanged> out;
  for (auto& k : kMembersChangedRecord.read_or_empty(state.mls.get()))
    out.push_back(MembersChanged{std::move(k.conversation), std::move(k.added), std::move(k.removed)});
  kMembersChangedRecord.erase(state.mls.get());
  return out;
}

bool commit_unanswered(const State& state, const MlsConversation& group) {
  if (!group.has_pending_commit()) return false;
  const auto list = load_outgoing(state, group);
  return std::any_of(list.begin(), list.end(), [](const Outgoing& o) { return o.merge; });
}

bool any_commit_unanswered(const State& state) {
  if (!state.mls) return false;
  for (const auto& [id, conv] : state.conversations) {
    if (!kOutgoingRecord.stored(state.mls.get(), id)) continue;
    const auto list = kOutgoingRecord.read_or_empty(state.mls.get(), id);
    if (std::any_of(list.begin(), list.end(), [](const Outgoing& o) { return o.merge; })) return true;
  }
  return false;
}

std::optional<std::string> waiting_line(const State& state, std::string_view conversation_id) {
  if (!kOutgoingRecord.stored(state.mls.get(), conversation_id)) return std::nullopt;
  for (const auto& kept : kOutgoingRecord.read_or_empty(state.mls.get(), conversation_id))
    if (kept.merge && kept.waiting) return kept.waiting;
  return std::nullopt;
}

std::vector<std::string> joining_with_unanswered(const State& state, std::string_view conversation_id) {
  std::vector<std::string> out;
  const auto list = kOutgoingRecord.read_or_empty(state.mls.get(), conversation_id);
  const bool commit = std::any_of(list.begin(), list.end(), [](const Outgoing& o) { return o.merge; });
  for (const auto& kept : list)
    if (commit && (kept.follows || (kept.merge && kept.commit && kept.commit->epoch == 0)))
      out.insert(out.end(), kept.to.begin(), kept.to.end());
  return out;
}

bool still_unanswered(State& state, const net::Client& api, MlsConversation& group, Settled* settled) {
  if (!commit_unanswered(state, group)) return false;
  if (auto resent = resend_handshakes(state, api, group, settled); !resent)
    log::warn(kSendTarget, "conversation " + zolt_proto::hex_encode(group.group_id()) +
                               ": a commit waits for the server's answer: " + resent.error().to_string());
  return commit_unanswered(state, group);
}

std::expected<void, Error> post_to_conversation(State& state, const net::Client& api, MlsConversation& group,
                                                crypto::ByteView payload) {
  return post_to_conversation(state, api, group, payload, {});
}

std::expected<void, Error> post_to_conversation(State& state, const net::Client& api, MlsConversation& group,
                                                crypto::ByteView payload,
                                                const std::function<void(crypto::ByteView)>& sealed) {
  return post_to_conversation(state, api, group, payload, sealed, false);
}

std::expected<void, Error> post_to_conversation(State& state, const net::Client& api, MlsConversation& group,
                                                crypto::ByteView payload,
                                                const std::function<void(crypto::ByteView)>& sealed,
                                                bool to_self) {
  // A payload must not overtake a commit the other members may already hold.
  if (has_unsent_handshakes(state, group))
    if (auto resent = resend_handshakes(state, api, group); !resent) return resent;
  if (auto fresh = leave_old_sending_state(state, api, group); !fresh) return fresh;
  std::vector<std::string> to = recipients(state, group);
  if (to_self) to.push_back(state.device_id);
  SentAgain again(state, zolt_proto::hex_encode(group.group_id()), payload);
  auto message = group.encrypt(again.payload());
  if (!message) return std::unexpected(Error::from_core_text(std::move(message.error())));
  again.keep(group, *message);
  if (sealed) sealed(*message);
  auto taken = state.snapshot();
  if (!taken) {
    again.not_sent();
    return std::unexpected(std::move(taken.error()));
  }
  // The advanced group on disk first: the message leaves without the lock where the operation
  // allows it, and the disk is waited on without it too.
  const sealed::Prepared out = sealed::prepare(group, to);
  bool released = false;
  auto sent = network_wait_written(state, std::move(*taken), released,
                                   [&] { return sealed::deliver(api, out, *message); });
  if (released) reload_group(group);
  if (!sent || !*sent) note_send_failed();
  std::expected<void, Error> result;
  if (!sent)
    result = std::unexpected(std::move(sent.error()));
  else if (!*sent)
    result = std::unexpected(answer_lost(std::move(sent->error()), ""));
  again.settle(result);
  return result;
}

std::expected<void, Error> send_handshake(State& state, const net::Client& api, MlsConversation& group,
                                          std::vector<std::string> to, const MlsCommit& commit) {
  return send_handshake(state, api, group, std::move(to), commit, {});
}

std::expected<void, Error> send_handshake(State& state, const net::Client& api, MlsConversation& group,
                                          std::vector<std::string> to, const MlsCommit& commit,
                                          std::vector<std::string> welcome_to, CommitLines lines) {
  // With nobody else in the group the commit still goes to the server, which holds the epoch for
  // it, but to no device: sent to this device it would come back as a message it cannot read.
  std::vector<Outgoing> outs{Outgoing{std::move(to),
                                      zolt_proto::b64_encode(commit.commit),
                                      commit_tag(group, commit.epoch),
                                      true,
                                      false,
                                      {},
                                      {}}};
  put_lines(outs.front(), std::move(lines));
  const bool welcome = commit.welcome && !welcome_to.empty();
  if (welcome) {
    outs.push_back(welcome_out(std::move(welcome_to), *commit.welcome, std::nullopt));
    outs.back().follows = true;
  }
  // A commit must not overtake a Welcome still kept from an earlier one: the devices it adds would
  // join in an epoch the group has left.
  for (const auto& kept : load_outgoing(state, group))
    if (!kept.merge)
      if (auto delivered = deliver(state, api, group, kept); !delivered) {
        (void)group.discard_pending();
        return delivered;
      }
  if (auto sent = send_kept(state, api, group, outs); !sent) return sent;
  if (!welcome) return {};
  // Kept behind the commit, and kept on until it is delivered.
  Outgoing& out = outs.back();
  out.follows = false;
  return deliver(state, api, group, out);
}

std::expected<void, Error> send_welcome(State& state, const net::Client& api, MlsConversation& group,
                                        std::vector<std::string> to, crypto::ByteView welcome,
                                        std::optional<net::GroupEpoch> tag, CommitLines lines) {
  Outgoing out = welcome_out(std::move(to), welcome, std::move(tag));
  if (out.merge) put_lines(out, std::move(lines));
  return send_kept(state, api, group, {std::move(out)});
}

std::expected<void, Error> resend_handshakes(State& state, const net::Client& api, MlsConversation& group,
                                             Settled* settled) {
  const std::string id = zolt_proto::hex_encode(group.group_id());
  if (settled) settled->conversation = id;
  std::vector<Outgoing> list = load_outgoing(state, group);
  bool changed = false;
  // A pending commit that no kept handshake completes was never sent: nothing can hold it.
  if (group.has_pending_commit() &&
      std::none_of(list.begin(), list.end(), [](const Outgoing& o) { return o.merge; })) {
    if (auto dropped = group.discard_pending(); !dropped)
      return std::unexpected(Error::from_core_text(std::move(dropped.error())));
    changed = true;
  }
  std::vector<Outgoing> keep;
  std::optional<Error> stopped;
  bool commit_lost = false;    // the Welcome kept behind it goes too
  bool commit_merged = false;  // the Welcome kept behind it waits for nothing more
  for (auto& out : list) {
    if (out.follows && commit_merged) out.follows = false;
    if (stopped) {
      keep.push_back(std::move(out));
      continue;
    }
    if (out.follows && commit_lost) {
      changed = true;
      continue;
    }
    // Another member's commit for that epoch was merged meanwhile: this one lost.
    if (out.merge && !group.has_pending_commit()) {
      changed = true;
      commit_lost = true;
      continue;
    }
    Attempt a = attempt(state, api, group, out);
    if (a.outcome == Outcome::unknown) {
      stopped = std::move(a.result.error());
      keep.push_back(std::move(out));
      continue;
    }
    if (a.outcome == Outcome::refused && !out.merge) {
      // A Welcome is sent again until it is delivered: the devices it adds have no other way in.
      stopped = std::move(a.result.error());
      keep.push_back(std::move(out));
      continue;
    }
    changed = true;
    if (out.merge) (a.outcome == Outcome::taken ? commit_merged : commit_lost) = true;
    if (a.outcome == Outcome::taken && settled) {
      if (out.merge) settled->merged = true;
      // A Welcome delivered: a start's, or one kept behind its commit or after it.
      if (!out.merge || out.commit->epoch == 0) settled->welcomed = true;
    }
    if (a.outcome == Outcome::taken && out.merge && out.done && a.result)
      state_ops::push_system_line(state, id, *out.done, now_ms());
    if (!a.result)
      log::warn(kSendTarget, "conversation " + zolt_proto::hex_encode(group.group_id()) + ": " +
                                 a.result.error().to_string());
  }
  store_outgoing(state, group, keep);
  if (changed) {
    // A conversation started while its Welcome went unanswered lists its roster from now on.
    state.refresh_members(id, group);
    if (auto saved = state.save(); !saved && !stopped) return saved;
  }
  if (stopped) return std::unexpected(std::move(*stopped));
  return {};
}

std::vector<Settled> resend_all_handshakes(State& state, const net::Client& api) {
  std::vector<Settled> settled;
  std::vector<std::string> ids;
  for (const auto& [id, conv] : state.conversations) ids.push_back(id);
  for (const auto& id : ids) {
    if (!kOutgoingRecord.stored(state.mls.get(), id)) continue;
    // Another sender of the conversation is at work: it settles what it sent, and what is left
    // goes with a later round (the round does not wait for it).
    ConversationTurn turn(state, id);
    if (!turn.take_if_free()) continue;
    if (!kOutgoingRecord.stored(state.mls.get(), id)) continue;
    auto group = load_group(state, id);
    if (!group) continue;
    Settled one;
    if (auto resent = resend_handshakes(state, api, **group, &one); !resent)
      log::warn(kSendTarget, "conversation " + id + ": " + resent.error().to_string());
    if (one.merged || one.welcomed) settled.push_back(std::move(one));
  }
  return settled;
}

}  // namespace zolt_client::inline send
