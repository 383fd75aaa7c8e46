// The commands that change who is in a conversation (`start_conversation`, `add_members`,
// `leave`), what is sent into it (`send_text`, `set_disappearing`) and what this account has read
// there (`mark_read`).
#include "app/lib/app.hpp"
#include "app/lib/commands.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/messaging/forget.hpp"
#include "zolt_client/messaging/outbox.hpp"
#include "zolt_client/messaging/receipts.hpp"
#include "zolt_client/rich_send/text.hpp"
#include "zolt_client/send/members.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace app {

std::optional<std::string> commands::StartConversationArgs::check() {
  const std::string_view t = zolt_client::text::trim(title);
  if (t.empty()) return std::nullopt;
  if (zolt_client::text::scalar_count(t) > zolt_client::team_log::max_name_chars ||
      zolt_client::text::has_control(t))
    return "names are 1.." + std::to_string(zolt_client::team_log::max_name_chars) + " characters";
  return std::nullopt;
}

Result<std::string> commands::start_conversation(const Call& call, Locked& locked,
                                                 StartConversationArgs& args) {
  // The claims, the Welcome and the settings leave without the lock, each once what it needs is
  // on disk (the conversation is stored before its Welcome leaves).
  zolt_client::ReleaseAtNetwork release(locked.state);
  auto started =
      zolt_client::start_conversation(locked.state, *locked.session.client,
                                      zolt_client::team::workspace_mode::announcer(*locked.session.client),
                                      args.accounts, args.title, std::nullopt, std::nullopt);
  if (!started) return fail(std::move(started.error()));
  // A step of it waits (its Welcome for the server's answer, or its details to be told): the
  // conversation says so while its Welcome waits, and the next round, woken now, carries it on.
  if (started->waiting || started->under_way) call.app.state().poll_wake.raise();
  return std::move(started->id);
}

Result<std::optional<Waiting>> commands::add_members(const Call& call, Locked& locked, AddMembersArgs& args) {
  // The claims, the commit and the Welcome leave without the lock, in the conversation's turn.
  zolt_client::ReleaseAtNetwork release(locked.state);
  const auto announcer = zolt_client::team::workspace_mode::announcer(*locked.session.client);
  auto added = zolt_client::add_members(locked.state, *locked.session.client, args.conversation,
                                        args.accounts, &announcer);
  if (!added) return fail(std::move(added.error()));
  // Its details wait to be told: the next round, woken now, tells them.
  if (added->under_way) call.app.state().poll_wake.raise();
  if (added->waiting.empty()) return std::optional<Waiting>{};
  // The commit waits for the server's answer: the next round, woken now, sends it again.
  call.app.state().poll_wake.raise();
  return std::optional<Waiting>(Waiting{zolt_client::adding_line(added->waiting)});
}

std::function<void(std::vector<zolt_client::ClientEvent>)> commands::page_events(const Call& call) {
  return [&call](std::vector<zolt_client::ClientEvent> events) {
    call.app.emit(kEventsEvent, zolt_client::events_json(events));
  };
}

Result<zolt_client::Message> commands::send_typed(const Call& call, Session& session,
                                                  std::string conversation, std::string text,
                                                  std::optional<std::string> reply_to) {
  auto sent = zolt_client::outbox::send_text(
      session, conversation, std::move(text), std::move(reply_to), std::nullopt,
      [&] { call.tell_taken_in(); }, page_events(call));
  if (!sent) return fail(std::move(sent.error()));
  return std::move(*sent);
}

Result<zolt_client::Message> commands::send_text(const Call& call, Session& session, SendTextArgs& args) {
  return send_typed(call, session, std::move(args.conversation), std::move(args.text), std::nullopt);
}

Result<Null> commands::set_disappearing(const Call&, Session& session, SetDisappearingArgs& args) {
  if (auto set = zolt_client::rich_send::set_disappearing(session, args.conversation, args.ttl); !set)
    return fail(std::move(set.error()));
  return Null{};
}

Result<Null> commands::leave(const Call&, Locked& locked, ConversationArgs& args) {
  // The leave notice and the own-device notice leave without the lock.
  zolt_client::ReleaseAtNetwork release(locked.state);
  if (auto left = zolt_client::forget_conversation(locked.state, *locked.session.client, args.conversation);
      !left)
    return fail(std::move(left.error()));
  return Null{};
}

Result<Null> commands::mark_read(const Call& call, Session& session, ConversationArgs& args) {
  auto marked = zolt_client::mark_read(session, args.conversation);
  if (!marked) return fail(std::move(marked.error()));
  // Written, told to the other own devices and sent as receipts after the answer: the page's
  // mark waits on neither the disk nor the network.
  auto marks = std::make_shared<zolt_client::ReadMarks>(std::move(*marked));
  auto follow = [session, conversation = args.conversation, marks](std::stop_token) {
    zolt_client::send_read_marks(session, conversation, std::move(*marks));
  };
  if (!call.app.tasks().spawn(follow)) follow({});
  return Null{};
}

}  // namespace app
