// The call commands' argument records and bodies, the events a call command hands to the page, and
// the ring-expiry step of the sync loop.
#pragma once

#include <jsonrec/generic.hpp>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "app/calls/records.hpp"
#include "app/lib/catalogue.hpp"
#include "app/rec/rec.hpp"
#include "zolt_client/records/payload/calls.hpp"
#include "zolt_client/records/payload/events.hpp"

namespace app::calls {

// A list of client events, answered as the page's event list.
struct EventList {
  std::vector<zolt_client::ClientEvent> events;
  void serialize(std::string& out) const { out = zolt_client::events_json(events); }
};

// The calls of the table, in its order.
struct CallList {
  std::vector<zolt_client::CallRecord> calls;
  void serialize(std::string& out) const;
};

// Whether a separate browser engine can carry calls in a window of its own: never on this system.
struct EngineAnswer {
  void serialize(std::string& out) const { out = R"({"available":false,"install":[]})"; }
};

// Hands the events to the page on "zolt://events" (nothing for an empty list), the ringing flag
// following their `call` events.
void emit_events(App& app, const std::vector<zolt_client::ClientEvent>& events);

// What recordings need of the calls table: the notice to every participant before anything is
// recorded, and whether a call is still going.
rec::CallHooks recording_hooks();

// The text of the window commands: this system has no call windows.
inline constexpr std::string_view kNoCallWindows = "call windows are for Linux";

struct CallArgs {
  std::string call;
  static constexpr auto keys() { return std::tuple{key("call", &CallArgs::call)}; }
};
struct StartArgs {
  std::string conversation;
  bool video = false;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &StartArgs::conversation), key("video", &StartArgs::video)};
  }
};
struct KeysArgs {
  std::string call;
  std::vector<std::string> pids;
  static constexpr auto keys() {
    return std::tuple{key("call", &KeysArgs::call), key("pids", &KeysArgs::pids)};
  }
};
struct DebugArgs {
  std::string msg;
  static constexpr auto keys() { return std::tuple{key("msg", &DebugArgs::msg)}; }
};
struct StatsArgs {
  nlohmann::json stats, state;
  static constexpr auto keys() {
    return std::tuple{key("stats", &StatsArgs::stats), key("state", &StatsArgs::state)};
  }
};
struct SupportArgs {
  bool ok = false;
  std::string why, agent;
  static constexpr auto keys() {
    return std::tuple{key("ok", &SupportArgs::ok), key("why", &SupportArgs::why),
                      key("agent", &SupportArgs::agent)};
  }
};
struct AudioArgs {
  bool active = false, video = false, speaker = false;
  static constexpr auto keys() {
    return std::tuple{key("active", &AudioArgs::active), key("video", &AudioArgs::video),
                      key("speaker", &AudioArgs::speaker)};
  }
};

[[nodiscard]] Result<CallList> calls(const Call&, Session&, NoArgs&);
Result<zolt_client::CallKeys> call_keys(const Call&, Session&, KeysArgs&);
[[nodiscard]] Result<CallJoin> call_start(const Call&, Session&, StartArgs&);
Result<CallJoin> call_accept(const Call&, Session&, CallArgs&);
// Neither emits: the page takes the events from the answer.
[[nodiscard]] Result<EventList> call_decline(const Call&, Session&, CallArgs&);
Result<EventList> call_hangup(const Call&, Session&, CallArgs&);
[[nodiscard]] Result<EventList> calls_tick(const Call&, Session&, NoArgs&);
// Refused before anything is placed or answered: nobody is rung for a call this system cannot host.
[[nodiscard]] Result<Null> call_start_window(const Call&, Session&, StartArgs&);
Result<Null> call_accept_window(const Call&, Session&, CallArgs&);

// The call screen's small synchronous commands; no session, no lock, no input or output.
[[nodiscard]] Result<EngineAnswer> call_engine(const Call&, NoArgs&);
Result<Null> call_debug(const Call&, DebugArgs&);
[[nodiscard]] Result<Null> call_report_stats(const Call&, StatsArgs&);
Result<Null> call_report_support(const Call&, SupportArgs&);
[[nodiscard]] Result<Null> call_take_pending(const Call&, NoArgs&);
Result<Null> call_audio_session(const Call&, AudioArgs&);

// These commands as the catalogue lists them.
std::span<const Declared> page_commands();

}  // namespace app::calls
