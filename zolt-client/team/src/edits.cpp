/*
 * Edits, deletes and pins messages that are already in a conversation. The three public functions
 * follow one order: wait for the conversation's turn, check the request against the state, post
 * the change, apply it locally, save. A post that fails returns early and leaves the local message
 * as it was. An error from the final save, however, comes after the change has already gone out.
 */
#include "zolt_client/team/edits.hpp"

#include <algorithm>

#include "zolt_client/base/text.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/received.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/state_ops/incoming.hpp"
#include "zolt_client/state_ops/keeping.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_client/team_log/workspace.hpp"

namespace zolt_client::team {

namespace {

// Loads the conversation's group for this one post; a load error is handed back like a post error,
// so callers have one result to check.
std::expected<void, Error> post_change(State& state, const net::Client& api, const std::string& conversation,
                                       Payload payload) {
  auto group = load_group(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  return post_to_conversation(state, api, **group, payload.serialize());
}

}  // namespace

// Returns a copy of the message as it stands after the edit. Checks run from general to specific:
// the text, the right to post, the message, its author, then whether it was deleted.
std::expected<Message, Error> edit_message(State& state, const net::Client& api, const std::string& device_id,
                                           const std::string& conversation, const std::string& message,
                                           const std::string& text) {
  // The edit leaves without the lock, in the conversation's turn; it is applied here once it went.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, conversation);
  // Waiting comes before the checks, so they judge the state left by whoever held the turn
  // earlier.
  turn.wait();
  // The limit counts bytes, not characters, so text outside ASCII reaches it sooner.
  if (text::is_blank(text) || text.size() > max_edit_bytes)
    return std::unexpected(Error::invalid("messages are 1..16384 bytes"));
  if (auto may = check_can_post(state, conversation); !may) return std::unexpected(std::move(may.error()));
  const auto m = state.messages.find(conversation, message);
  if (!m) return std::unexpected(Error::not_found());
  const std::string own = state.my_user_id();
  // The own.empty() test matters when the sender's id also comes out empty: the two would compare
  // equal and pass as the author.
  if (m->system || user_id_or_empty(m->from) != own || own.empty())
    return std::unexpected(Error::security("only the author can edit a message"));
  if (m->deleted) return std::unexpected(Error::invalid("that message was deleted"));
  // Keeps the stamp above the previous edit and not below the message itself, even if the clock
  // runs behind. Sent at 3000, edited at 5000 and a clock at 4000 give 5001.
  const std::uint64_t ts = std::max({now_ms(), m->edited ? *m->edited + 1 : 1, m->ts});
  if (auto sent = post_change(state, api, conversation,
                              Payload{payload::MsgEdit{payload::version, message, text, ts}});
      !sent)
    return std::unexpected(std::move(sent.error()));
  // Uses the same text and stamp that were posted, so this device holds the edit just as it was
  // sent.
  apply_edit(Received{state, conversation, device_id, own}, message, text, ts);
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  // Looked up again so that the returned copy shows the message after apply_edit.
  const auto after = state.messages.find(conversation, message);
  if (!after) return std::unexpected(Error::not_found());
  Message copy = *after;
  explain_request_block(state, copy);
  // Cleared in the returned copy only; the stored message keeps its attachment key.
  if (copy.att) copy.att->key.clear();
  return copy;
}

// Authors may delete their own messages; others need admin rights over a workspace channel.
std::expected<void, Error> delete_message(State& state, const net::Client& api, const std::string& device_id,
                                          const std::string& conversation, const std::string& message) {
  // The deletion leaves without the lock, in the conversation's turn; it is applied here once it
  // went.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, conversation);
  turn.wait();
  auto c = state.conversations.find(conversation);
  if (c == state.conversations.end()) return std::unexpected(Error::not_found());
  if (!c->second.active) return std::unexpected(Error::invalid("you are no longer in this conversation"));
  if (c->second.archived)
    return std::unexpected(Error::invalid("this conversation is archived (read-only); unarchive it to post"));
  const auto m = state.messages.find(conversation, message);
  if (!m) return std::unexpected(Error::not_found());
  if (m->system)
    return std::unexpected(
        Error::invalid("system lines cannot be deleted for everyone (delete_local hides them here)"));
  // Deleting twice counts as success and posts nothing the second time.
  if (m->deleted) return {};
  const std::string own = state.my_user_id();
  // An unknown own id is treated as not being the author. Outside a workspace rules is empty, so
  // the request is refused there.
  if (own.empty() || user_id_or_empty(m->from) != own) {
    const auto rules = team_of(state, conversation);
    if (auto ok = team_log::ensure_allowed(rules && is_channel_admin(rules->rules, conversation, own),
                                           "only the author (or a channel or workspace admin, in a workspace "
                                           "channel) can delete this message");
        !ok)
      return ok;
  }
  if (auto sent = post_change(state, api, conversation,
                              Payload{payload::MsgDelete{payload::version, message, now_ms()}});
      !sent)
    return sent;
  apply_delete(Received{state, conversation, device_id, own}, message);
  return state.save();
}

// Handles both pinning and unpinning, chosen by on.
std::expected<void, Error> pin_message(State& state, const net::Client& api, const std::string& conversation,
                                       const std::string& message, bool on) {
  // The pin leaves without the lock, in the conversation's turn; it is applied here once it went.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, conversation);
  turn.wait();
  if (auto may = check_can_post(state, conversation); !may) return may;
  const auto m = state.messages.find(conversation, message);
  // System lines are reported as not found, the same as a missing message.
  if (!m || m->system) return std::unexpected(Error::not_found());
  const auto& stamps = state.conversations.at(conversation).meta_ts;
  const auto held = stamps.find("pin:" + message);
  // One above the held pin stamp if the clock is behind: held 9000 and clock 8500 give 9001, so a
  // quick pin and unpin stay in order. With no held stamp the floor is 1.
  const std::uint64_t ts = std::max(now_ms(), held == stamps.end() ? 1 : held->second + 1);
  if (auto sent =
          post_change(state, api, conversation, Payload{payload::Pin{payload::version, message, on, ts}});
      !sent)
    return sent;
  // The system line is written only if pin_keys returns true, and it carries the same stamp as the
  // posted pin.
  if (pin_keys(state, conversation, message, on, ts))
    push_system_line(state, conversation, pin_line(state, conversation, "You", message, on), ts);
  return state.save();
}

}  // namespace zolt_client::team
