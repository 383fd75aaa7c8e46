// Automated systems: allowing one (a verified contact) to put task requests to this account,
// answering its requests, and the task tree it publishes.
#include "app/lib/commands.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/records/payload/task_rules.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state_ops/incoming.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/team/prefs_checks.hpp"
#include "zolt_client/team/prefs_sync.hpp"
#include "zolt_client/team/tree.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_proto/identity.hpp"

namespace app {

namespace {

namespace zc = zolt_client;

// The preferences changed here: stamped past the stored stamp, sent to the other devices, saved.
Result<Null> prefs_changed(zc::State& state, const zc::net::Client& api) {
  // The new stamp goes in before the sync and the save, so what is sent and what is stored carry
  // the same one.
  state.ws.prefs.updated = zc::workspace::next_updated(state.ws.prefs.updated, zc::now_ms());
  zc::workspace::sync_prefs(state, api);
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

// The label shown for a system: without control characters, its first 40 characters; the
// account itself when nothing is left.
std::string system_label(std::string_view label, const std::string& account) {
  // The strip can empty a label that survived the trim, one made of control characters for
  // instance, so blankness is tested on the result and not on the input.
  std::string out =
      zc::text::strip_control_chars(zc::text::trim(label), zc::workspace::max_system_label_chars);
  if (zc::text::is_blank(out)) return account;
  return out;
}

}  // namespace

// Every check runs before anything changes, so a refused grant leaves the preferences and their
// stamp as they were. The normalized account is the key both for the contact lookup and for the
// stored grant.
Result<Null> commands::grant_system(const Call&, Session& session, GrantSystemArgs& args) {
  const std::string_view trimmed = zc::text::trim(args.account);
  auto account = zc::team_log::normalize_account(trimmed);
  if (!account) return fail(zc::Error::invalid(std::string(trimmed) + " is not user@home"));
  zc::State& state = session.state->state;
  if (*account == state.my_user_id()) return fail(zc::Error::invalid("this is your own account"));
  auto contact = state.contacts.find(*account);
  if (contact == state.contacts.end())
    return fail(zc::Error::security("compare safety numbers with " + *account +
                                    " first (no conversation with it yet)"));
  // One device with a changed key refuses the grant even when the contact is marked verified.
  // Tested before that mark, it gives the key_changed error rather than the advice to compare
  // safety numbers.
  for (const auto& [device, pin] : contact->second.devices)
    if (pin.changed_to) return fail(zc::Error::key_changed(*account));
  if (!contact->second.verified)
    return fail(
        zc::Error::security("compare safety numbers with " + *account + " and mark it verified first"));
  auto& systems = state.ws.prefs.systems;
  // The limit holds back new accounts only: with max_systems grants stored, any of them can still
  // be renewed, while one more account is refused.
  if (!systems.contains(*account) && systems.size() >= zc::workspace::max_systems)
    return fail(zc::Error::invalid("at most " + std::to_string(zc::workspace::max_systems) + " systems"));
  // A renewed grant starts afresh: a new time, notifications on again.
  zc::SystemGrant grant;
  grant.granted = zc::now_ms();
  // A renewal with a blank label does not keep the earlier one: the whole record is replaced and
  // the account becomes the label.
  grant.label = system_label(args.label, *account);
  grant.notify = true;
  systems.insert_or_assign(*account, std::move(grant));
  return prefs_changed(state, *session.client);
}

// The account is trimmed and its ASCII letters lowered, without the check of its form that
// granting makes: " Bot@Home " looks up bot@home, and text that is no account simply matches no
// grant.
Result<Null> commands::revoke_system(const Call&, Session& session, AccountArgs& args) {
  std::string account(zc::text::trim(args.account));
  for (char& c : account)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  zc::State& state = session.state->state;
  // Revoking what is not granted succeeds without a new stamp, a sync or a save.
  if (state.ws.prefs.systems.erase(account) == 0) return Null{};
  return prefs_changed(state, *session.client);
}

// The request is checked, then the reply is sent, and only then is the answer recorded. A failed
// send therefore leaves the request unanswered here, and it can be tried again.
Result<Null> commands::answer_request(const Call&, Session& session, AnswerRequestArgs& args) {
  std::optional<std::string> note;
  // A note of blanks counts as no note, both in the check of the answer and in the reply.
  if (args.note)
    if (std::string_view t = zc::text::trim(*args.note); !t.empty()) note = std::string(t);
  zc::State& state = session.state->state;
  const auto m = state.messages.find(args.conversation, args.request);
  if (!m) return fail(zc::Error::not_found());
  if (!m->request) return fail(zc::Error::invalid("that message is not a task request"));
  if (!m->mine) {
    // A request from another device of this account needs no gate.
    const std::string from = zolt_proto::user_id_of(m->from).value_or(std::string());
    // The gate is asked when answering, so a request that is already in the conversation is still
    // refused if its sender is not granted by now.
    const zc::SystemGate gate = zc::system_gate(state, from);
    if (gate.kind == zc::SystemGate::Kind::not_granted)
      return fail(zc::Error::security(from + " is not an allowed system"));
    if (gate.kind == zc::SystemGate::Kind::refused) return fail(zc::Error::security(gate.refusal));
  }
  if (m->answer)
    return fail(zc::Error::invalid("this request was already answered (" + m->answer->key + ")"));
  // One clock reading serves the expiry check, the reply and the stored answer, so all three
  // agree. With an expiry of 1000, an answer at 1000 passes and one at 1001 is refused.
  const std::uint64_t now = zc::now_ms();
  // At the expiry millisecond itself the answer still counts.
  if (m->request->expires && *m->request->expires < now)
    return fail(zc::Error::invalid("this request has expired"));
  // The message about length is for the option "text" on a request that takes free text; on other
  // requests "text" is reported like any unknown option.
  if (!zc::task_rules::is_answer(*m->request, args.option, note)) {
    if (args.option == "text" && m->request->free_text)
      return fail(zc::Error::invalid("a typed answer is 1.." +
                                     std::to_string(zc::task_rules::max_note_chars) + " characters"));
    return fail(zc::Error::invalid(args.option + " is not an answer to this request"));
  }
  if (auto can = zc::check_can_post(state, args.conversation); !can) return fail(std::move(can.error()));
  auto group = zc::load_group(state, args.conversation);
  if (!group) return fail(std::move(group.error()));
  zc::payload::TaskReply reply;
  reply.id = args.request;
  reply.key = args.option;
  reply.note = note;
  reply.ts = now;
  if (auto sent = zc::post_to_conversation(state, *session.client, **group,
                                           zc::Payload{std::move(reply)}.serialize());
      !sent)
    return fail(std::move(sent.error()));
  // The send saved and may have let messages go: the request is looked up again.
  state.messages.update(args.conversation, args.request, [&](zc::Message& kept) {
    // Built from the arguments because the reply was moved into the payload; option, note and time
    // equal those sent, and the device that answered is added.
    kept.answer = zc::TaskAnswer{session.device_id, args.option, note, now};
  });
  // The reply has already left by now, so an error from this save concerns only the recorded
  // answer.
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

Result<std::optional<zc::TaskTree>> commands::task_tree(const Call&, Session& session,
                                                        ConversationArgs& args) {
  const auto& trees = session.state->state.ws.trees;
  auto it = trees.find(args.conversation);
  if (it == trees.end()) return std::optional<zc::TaskTree>();
  // The tree is built on a copy, so the stored tasks stay as they were received by this state. A
  // conversation without a tree gives an empty optional, not an error.
  zc::TaskTree out = it->second;
  out.tasks = zc::tree::build(out.tasks);
  return std::optional<zc::TaskTree>(std::move(out));
}

}  // namespace app
