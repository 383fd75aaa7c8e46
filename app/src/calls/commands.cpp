/*
 * Answers the app's call commands by handing them to zolt_client::calls and turning what comes
 * back into the app's own Result types. A joined call passes through as_join and a list of events
 * through as_events, so errors from either take the same path through fail. Events reach the
 * outside in two ways: as a command's answer, or pushed through emit_events. Several commands do
 * no call work here: they refuse, or answer with an empty value.
 */
#include "app/calls/commands.hpp"

#include "app/calls/flags.hpp"
#include "app/lib/host.hpp"
#include "app/lib/notifications.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/calls/flows.hpp"
#include "zolt_client/calls/notices.hpp"

namespace app::calls {
namespace {

constexpr std::string_view kCallsTarget = "app::calls";

// CallJoin is filled by position, so the five values must keep the order of its members.
Result<CallJoin> as_join(std::expected<zolt_client::calls::Join, zolt_client::Error> placed) {
  if (!placed) return fail(std::move(placed.error()));
  return CallJoin{std::move(placed->call), std::move(placed->url), std::move(placed->token),
                  std::move(placed->pid), std::move(placed->keys)};
}

Result<EventList> as_events(std::expected<std::vector<zolt_client::ClientEvent>, zolt_client::Error> events) {
  if (!events) return fail(std::move(events.error()));
  return EventList{std::move(*events)};
}

}  // namespace

// Replaces whatever `out` held. The comma goes before each record but the first: no calls give [],
// two give [a,b].
void CallList::serialize(std::string& out) const {
  out.assign(1, '[');
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i) out += ",";
    out += zolt_client::call_record_json(calls[i]);
  }
  out += "]";
}

// The hooks capture nothing and get the session with each call, so they can outlive this function.
rec::CallHooks recording_hooks() {
  rec::CallHooks hooks;
  hooks.announce = [](Session& session, std::string_view call, bool on) {
    return zolt_client::calls::send_recording_notice(session, call, on);
  };
  hooks.live = [](Session& session, std::string_view call) {
    return zolt_client::calls::is_live(session, call);
  };
  return hooks;
}

// An empty list neither touches the ringing nor emits. Otherwise the ringing is updated before the
// event goes out.
void emit_events(App& app, const std::vector<zolt_client::ClientEvent>& events) {
  if (events.empty()) return;
  update_call_ringing(events);
  app.emit(kEventsEvent, zolt_client::events_json(events));
}

Result<CallList> calls(const Call&, Session& session, NoArgs&) {
  return CallList{zolt_client::calls::list(session)};
}

Result<zolt_client::CallKeys> call_keys(const Call&, Session& session, KeysArgs& args) {
  auto keys = zolt_client::calls::keys(session, args.call, args.pids);
  if (!keys) return fail(std::move(keys.error()));
  return std::move(*keys);
}

Result<CallJoin> call_start(const Call&, Session& session, StartArgs& args) {
  return as_join(zolt_client::calls::start(session, args.conversation, args.video));
}

Result<CallJoin> call_accept(const Call&, Session& session, CallArgs& args) {
  return as_join(zolt_client::calls::accept(session, args.call));
}

Result<EventList> call_decline(const Call&, Session& session, CallArgs& args) {
  return as_events(zolt_client::calls::decline(session, args.call));
}

Result<EventList> call_hangup(const Call&, Session& session, CallArgs& args) {
  return as_events(zolt_client::calls::hangup(session, args.call));
}

// These events go back as the answer, not through emit_events, so the ringing is updated here.
Result<EventList> calls_tick(const Call&, Session& session, NoArgs&) {
  EventList out{zolt_client::calls::tick(session)};
  update_call_ringing(out.events);
  return out;
}

Result<Null> call_start_window(const Call&, Session&, StartArgs&) {
  return std::unexpected(std::string(kNoCallWindows));
}

Result<Null> call_accept_window(const Call&, Session&, CallArgs&) {
  return std::unexpected(std::string(kNoCallWindows));
}

Result<EngineAnswer> call_engine(const Call&, NoArgs&) {
  return EngineAnswer{};
}

Result<Null> call_debug(const Call&, DebugArgs& args) {
  zolt_client::log::debug(kCallsTarget, "call screen: " + args.msg);
  return Null{};
}

// Accepts the numbers and drops them; the caller sees success.
Result<Null> call_report_stats(const Call&, StatsArgs&) {
  return Null{};
}

Result<Null> call_report_support(const Call&, SupportArgs&) {
  return Null{};
}

Result<Null> call_take_pending(const Call&, NoArgs&) {
  return Null{};
}

Result<Null> call_audio_session(const Call& call, AudioArgs& args) {
  // Set before the signal is raised, so a woken waiter finds the new value. The old value is
  // ignored: a repeated `active` raises the signal again, while an end raises nothing.
  call_audio_active.exchange(args.active);
  // The signal the sync loop's waits for a call listen on.
  if (args.active) call.app.state().wake_a.raise();
  return Null{};
}

}  // namespace app::calls
