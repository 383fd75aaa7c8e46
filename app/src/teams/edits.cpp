// A message changed or deleted for everyone: the payload goes to the conversation first, then the
// change is applied here by the same rule that applies it when it arrives from another member.
#include <algorithm>

#include "app/lib/commands.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/received.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/state_ops/incoming.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_client/team_log/workspace.hpp"

namespace app {

namespace {

namespace zc = zolt_client;

// Compared with std::string::size(), so it counts bytes, not characters: a text of 16384 bytes
// passes, one of 16385 is refused.
constexpr std::size_t kMaxText = 16384;

// Loads the conversation's group for this one send and posts the serialized payload through it. A
// failed load and a failed post both come back as the error, and both callers then return before
// they apply anything here.
std::expected<void, zc::Error> post(zc::State& state, const Session& session, const std::string& conversation,
                                    zc::Payload payload) {
  auto group = zc::load_group(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  return zc::post_to_conversation(state, *session.client, **group, payload.serialize());
}

}  // namespace

Result<zc::Message> commands::message_edit(const Call&, Session& session, MessageEditArgs& args) {
  zc::State& state = session.state->state;
  // The edit leaves without the lock, in the conversation's turn; it is applied here once it went.
  zc::ReleaseAtNetwork release(state);
  // The checks stand after the wait, not before it: while this call waited for its turn, the
  // message may have been edited or deleted, or posting may have been closed.
  zc::ConversationTurn turn(state, args.conversation);
  turn.wait();
  if (zc::text::is_blank(args.text) || args.text.size() > kMaxText)
    return fail(zc::Error::invalid("messages are 1..16384 bytes"));
  if (auto may = zc::check_can_post(state, args.conversation); !may) return fail(std::move(may.error()));
  const auto m = state.messages.find(args.conversation, args.message);
  if (!m) return fail(zc::Error::not_found());
  const std::string own = state.my_user_id();
  // The empty own id has to be refused by name: a sender that yields no user id is empty too, and
  // two empty strings would compare equal and pass as the author.
  if (m->system || zc::user_id_or_empty(m->from) != own || own.empty())
    return fail(zc::Error::security("only the author can edit a message"));
  if (m->deleted) return fail(zc::Error::invalid("that message was deleted"));
  // The stamp is the largest of the clock, one past the last edit, and the message's own time, so
  // a clock that runs behind cannot put an edit before what it replaces. With the clock at 1000, a
  // message of 1500 last edited at 2000 gets 2001; never edited, it gets 1500.
  const std::uint64_t ts = std::max({zc::now_ms(), m->edited ? *m->edited + 1 : 1, m->ts});
  if (auto sent = post(state, session, args.conversation,
                       zc::Payload{zc::payload::MsgEdit{zc::payload::version, args.message, args.text, ts}});
      !sent)
    return fail(std::move(sent.error()));
  // Takes the same text and stamp that went out in the payload, with this device and account as
  // the sender, so this copy and the other members' copies are changed from the same values.
  zc::apply_edit(zc::Received{state, args.conversation, session.device_id, own}, args.message, args.text, ts);
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  // Looked up afresh, because the messages may have changed while the lock was released for the
  // send; m from before the send is not used again.
  const auto after = state.messages.find(args.conversation, args.message);
  if (!after) return fail(zc::Error::not_found());
  // What goes back is a copy: the attachment's key is cleared in it, while the stored message
  // keeps its own.
  zc::Message copy = *after;
  zc::explain_request_block(state, copy);
  if (copy.att) copy.att->key.clear();
  return copy;
}

Result<Null> commands::message_delete(const Call&, Session& session, MessageDeleteArgs& args) {
  zc::State& state = session.state->state;
  // The deletion leaves without the lock, in the conversation's turn; it is applied here once it
  // went.
  zc::ReleaseAtNetwork release(state);
  zc::ConversationTurn turn(state, args.conversation);
  turn.wait();
  // The order decides the answer: an unknown conversation gives not_found, and one this account
  // has left is reported as left even if it is archived too.
  auto c = state.conversations.find(args.conversation);
  if (c == state.conversations.end()) return fail(zc::Error::not_found());
  if (!c->second.active) return fail(zc::Error::invalid("you are no longer in this conversation"));
  if (c->second.archived)
    return fail(zc::Error::invalid("this conversation is archived (read-only); unarchive it to post"));
  const auto m = state.messages.find(args.conversation, args.message);
  if (!m) return fail(zc::Error::not_found());
  if (m->system)
    return fail(
        zc::Error::invalid("system lines cannot be deleted for everyone (delete_local hides them here)"));
  // Deleting twice succeeds without a second payload or a save. It stands before the author check,
  // so the answer is the same whoever asks.
  if (m->deleted) return Null{};
  const std::string own = state.my_user_id();
  // Reached for someone else's message, and also when the own id is empty, which must not count as
  // being the author. Outside a workspace there are no rules to find, so the condition is false
  // and the deletion is refused.
  if (own.empty() || zc::user_id_or_empty(m->from) != own) {
    const auto rules = zc::workspace_of(state, args.conversation);
    if (auto ok =
            zc::team::ensure_allowed(rules && zc::is_channel_admin(rules->rules, args.conversation, own),
                                     "only the author (or a channel or workspace admin, in a workspace "
                                     "channel) can delete this message");
        !ok)
      return fail(std::move(ok.error()));
  }
  // The payload names the message and the time only. If it cannot be sent, the function returns
  // here and the message stays as it was on this device.
  if (auto sent = post(state, session, args.conversation,
                       zc::Payload{zc::payload::MsgDelete{zc::payload::version, args.message, zc::now_ms()}});
      !sent)
    return fail(std::move(sent.error()));
  zc::apply_delete(zc::Received{state, args.conversation, session.device_id, own}, args.message);
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

}  // namespace app
