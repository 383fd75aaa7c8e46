#include "zolt_client/send/members.hpp"

#include <algorithm>
#include <set>

#include "zolt_client/base/text.hpp"
#include "zolt_client/send/kept_ops.hpp"
#include "zolt_client/send/keys.hpp"
#include "zolt_client/send/outgoing.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::inline send {
namespace {

// What the person typed: trimmed, ASCII letters lower-cased.
std::string typed_account(std::string_view entry) {
  std::string a(text::trim(entry));
  for (char& c : a)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return a;
}

std::string joined_names(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::vector<std::string> accounts_of_devices(const std::vector<std::string>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices)
    if (auto a = user_id_or_empty(d); !a.empty()) out.push_back(std::move(a));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> accounts_in(const MlsConversation& group) {
  return accounts_of_devices(group.members());
}

void save_or_warn(State& state) {
  if (auto saved = state.save(); !saved) log::warn(kSendTarget, "add: " + saved.error().to_string());
}

// The add answered as done: asked again after that, it is a new one (unless a send of it failed).
void add_answered(State& state, const std::string& op, std::uint64_t failed_before) {
  answer_op(state, op, failed_before);
  save_or_warn(state);
}

}  // namespace

std::string adding_line(const std::vector<std::string>& accounts) {
  return "Adding " + joined_names(accounts) + "\u2026 this finishes when the server answers";
}

std::expected<Added, Error> add_members(State& state, const net::Client& api, const std::string& conversation,
                                        const std::vector<std::string>& accounts,
                                        const Announcer* announcer) {
  // Adding is putting something into the conversation: the same rules as a post, and a
  // workspace's group and its channels change members through the workspace's own log.
  if (auto allowed = check_can_post(state, conversation); !allowed) return std::unexpected(allowed.error());
  if (auto c = state.conversations.find(conversation);
      c != state.conversations.end() &&
      (c->second.kind == ConvKind::team || c->second.kind == ConvKind::channel))
    return std::unexpected(Error::invalid("members of a workspace conversation join through the workspace"));
  std::vector<std::string> asked;
  for (const auto& entry : accounts) {
    std::string account = typed_account(entry);
    if (!zolt_proto::parse_user_id(account))
      return std::unexpected(Error::invalid(account + " is not user@home"));
    asked.push_back(std::move(account));
  }
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  const std::uint64_t failed_before = sends_failed_here();
  // In the conversation's turn: a commit of an earlier sender is answered before this one is made.
  ConversationTurn turn(state, conversation);
  turn.wait();
  // The same add asked again while it is under way or just done: that add, taken on from where it
  // stands; nothing is claimed or committed again.
  const std::string asked_key = conversation + "\x1f" + accounts_key(asked);
  if (auto op = find_op(state, "add", asked_key)) {
    if (op->done != 0) {
      add_answered(state, op->id, failed_before);
      return Added{};
    }
    static const Announcer none;
    const AddState now = carry_on_add(state, api, announcer ? *announcer : none, *op);
    if (now == AddState::done) add_answered(state, op->id, failed_before);
    // Merged, its Welcome still to go: the add has succeeded, and the round sends the Welcome.
    if (now == AddState::commit_waits) return Added{op->people, true};
    if (now != AddState::gone) return Added{{}, now != AddState::done};
  }
  auto group = load_group(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  // This device's last commit in the group still waits for the server's answer: it goes out again
  // first. While it waits, nothing more is committed and nothing claimed: asked again for the
  // people it brings in, the add waits with it; anyone else waits until it is answered.
  std::set<std::string> settled_in;
  if (commit_unanswered(state, **group)) {
    const std::vector<std::string> coming = accounts_of_devices(joining_with_unanswered(state, conversation));
    Settled settled;
    if (still_unanswered(state, api, **group, &settled)) {
      if (std::includes(coming.begin(), coming.end(), asked.begin(), asked.end())) return Added{asked};
      return std::unexpected(Error::invalid(
          "another change of this conversation's members waits for the server's answer; try again once it "
          "is done"));
    }
    for (const auto& m : (*group)->members())
      if (auto a = user_id_or_empty(m); std::binary_search(coming.begin(), coming.end(), a))
        settled_in.insert(std::move(a));
    // Taken just now, its Welcome out: the newcomers learn the conversation's details.
    if (settled.welcomed && announcer && announcer->announce_details)
      if (auto told = announcer->announce_details(state, conversation); !told)
        log::warn(kSendTarget, "add: conversation " + conversation +
                                   ": details for the newcomers: " + told.error().to_string());
  }
  const std::vector<std::string> before_list = (*group)->members();
  const std::set<std::string> before(before_list.begin(), before_list.end());
  // Devices that an earlier add brought into the group and whose Welcome is still kept to be
  // sent: their accounts are in already, and asking again claims nothing for them.
  const std::vector<std::string> welcomed = welcome_pending_for(state, conversation);
  auto in_with_welcome_pending = [&](const std::string& account) {
    return std::any_of(welcomed.begin(), welcomed.end(), [&](const std::string& device) {
      return before.contains(device) && user_id_or_empty(device) == account;
    });
  };

  std::vector<ClaimedPackage> claims;
  bool pending = false;
  for (const auto& account : asked) {
    // In already: its Welcome is kept to be sent, or the add answered just now brought it in.
    if (in_with_welcome_pending(account) || settled_in.contains(account)) {
      pending = true;
      continue;
    }
    auto claimed = claim_key_packages(state, api, account);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    for (auto& c : *claimed) claims.push_back(std::move(c));
  }
  // The claims may have let others in: the commit is made on the group as it stands now (another
  // member's commit taken in meanwhile stays), not on what this handle read before them.
  if (!claims.empty() && releases_at_network(state))
    if (auto again = (*group)->reload(); !again)
      return std::unexpected(Error::from_core_text(std::move(again.error())));
  auto [packages, added] = new_devices(claims, (*group)->members());
  if (packages.empty()) {
    // Every device of theirs is in the group already.
    const std::vector<std::string> in_group = accounts_in(**group);
    if (!pending && !asked.empty() &&
        std::includes(in_group.begin(), in_group.end(), asked.begin(), asked.end()))
      return std::unexpected(Error::invalid("they are already in this conversation"));
    if (!pending)
      return std::unexpected(Error::invalid("nobody new to add (not on ZOLT yet, or out of keys)"));
    // Added already: the kept Welcome goes out now when it can, else with a later round.
    if (has_unsent_handshakes(state, **group))
      if (auto resent = resend_handshakes(state, api, **group); !resent)
        log::warn(kSendTarget, "add: conversation " + conversation + ": " + resent.error().to_string());
    return Added{};
  }

  const std::vector<std::string> to = recipients(state, **group);
  auto commit = (*group)->add_members(packages);
  if (!commit) return std::unexpected(Error::from_core_text(std::move(commit.error())));
  const std::vector<std::string> joining = accounts_of_devices(added);
  // Kept from before its commit leaves (saved with it): the round, or the same add asked again,
  // carries on what is left.
  KeptOp op = new_op("add", asked_key, conversation);
  op.people = joining;
  keep_op(state, op);
  // A commit whose answer is lost keeps its Welcome behind it, so the new devices still get it once
  // the resent commit is merged.
  auto sent = send_handshake(state, api, **group, to, *commit, added, CommitLines{adding_line(joining), {}});
  if (!sent && commit_unanswered(state, **group)) {
    log::warn(kSendTarget, "add: conversation " + conversation +
                               ": waiting for the server's answer: " + sent.error().to_string());
    return Added{joining, true};
  }
  if (!sent && (*group)->epoch() <= commit->epoch) {
    // Not merged: refused for good, nothing of it made.
    drop_op(state, op.id);
    save_or_warn(state);
    return std::unexpected(std::move(sent.error()));
  }
  // The group holds the new members from the merge on, whether or not their Welcome went out:
  // the stored roster and the file follow it. A Welcome that did not go out is kept and sent
  // again until the new devices have it, so the add has succeeded.
  state.refresh_members(conversation, **group);
  note_step(state, op.id, "commit");
  if (!sent) {
    log::warn(kSendTarget, "add: conversation " + conversation +
                               ": the Welcome waits to be sent again: " + sent.error().to_string());
    if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
    return Added{{}, true};
  }
  group = {};
  static const Announcer none;
  const AddState now = carry_on_add(state, api, announcer ? *announcer : none, op);
  if (now == AddState::done) add_answered(state, op.id, failed_before);
  return Added{{}, now != AddState::done && now != AddState::gone};
}

AddState carry_on_add(State& state, const net::Client& api, const Announcer& announcer, const KeptOp& op) {
  const std::string& conversation = op.target;
  auto c = state.conversations.find(conversation);
  auto group = load_group(state, conversation);
  if (c == state.conversations.end() || !c->second.active || !group) {
    drop_op(state, op.id);
    save_or_warn(state);
    return AddState::gone;
  }
  // Its commit waits for the server's answer: it goes out again first.
  if (still_unanswered(state, api, **group)) return AddState::commit_waits;
  const std::vector<std::string> in = accounts_in(**group);
  const auto brought = [&](const std::string& a) { return std::binary_search(in.begin(), in.end(), a); };
  if (std::none_of(op.people.begin(), op.people.end(), brought)) {
    // Its commit lost to another member's for that epoch, or was refused: nobody came in.
    log::warn(kSendTarget, "add: conversation " + conversation + ": the add was not taken");
    drop_op(state, op.id);
    save_or_warn(state);
    return AddState::gone;
  }
  state.refresh_members(conversation, **group);
  note_step(state, op.id, "commit");
  // Their Welcome goes out again until they have it.
  const auto pending = welcome_pending_for(state, conversation);
  const auto theirs = [&](const std::string& device) {
    const std::string a = user_id_or_empty(device);
    return std::find(op.people.begin(), op.people.end(), a) != op.people.end();
  };
  if (std::any_of(pending.begin(), pending.end(), theirs)) {
    if (auto resent = resend_handshakes(state, api, **group); !resent)
      log::warn(kSendTarget, "add: conversation " + conversation + ": " + resent.error().to_string());
    const auto left = welcome_pending_for(state, conversation);
    if (std::any_of(left.begin(), left.end(), theirs)) {
      save_or_warn(state);
      return AddState::welcome_waits;
    }
  }
  note_step(state, op.id, "welcome");
  group = {};
  // The newcomers learn the conversation's title and details with the add, not a round later; a
  // post that fails leaves them to the round.
  if (announcer.details_told && announcer.announce_details && !announcer.details_told(state, conversation))
    if (auto told = announcer.announce_details(state, conversation); !told) {
      log::warn(kSendTarget, "add: conversation " + conversation +
                                 ": details for the newcomers wait to be told: " + told.error().to_string());
      save_or_warn(state);
      return AddState::details_wait;
    }
  note_step(state, op.id, "details");
  finish_op(state, op.id);
  save_or_warn(state);
  return AddState::done;
}

void carry_on_adds(State& state, const net::Client& api, const Announcer& announcer) {
  for (const auto& op : ops_under_way(state, "add")) {
    // In the conversation's turn, never waiting for it: a sender at work there goes first.
    ConversationTurn turn(state, op.target);
    if (!turn.take_if_free()) continue;
    auto again = op_by_id(state, op.id);
    if (!again || again->done != 0) continue;
    (void)carry_on_add(state, api, announcer, *again);
  }
}

}  // namespace zolt_client::inline send
