/*
 * Holds the calls of each device identity in process memory, and turns their endings into
 * conversation lines and events. Callers get a shared table and lock it for short reads and
 * changes. finish_call moves a call to ended and reports it, while expire_rings reports overdue
 * rings for the caller to finish and purges old ended calls. The remaining helpers build display
 * text and answer questions about accounts and recording notices.
 */
#include "zolt_client/calls/table.hpp"

#include <algorithm>
#include <set>

#include "zolt_client/base/log.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::calls {
namespace {

// This mutex guards the map of tables alone; each table has its own mutex for its calls.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<CallTable>> tables;
};

// A function-local static is built on first use, and C++ makes that initialization thread-safe.
Registry& registry() {
  static Registry r;
  return r;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The summary line of a call that never connected, by its reason.
std::string unconnected_line(std::string_view kind, std::string_view reason) {
  const std::string k(kind);
  if (reason == "busy") return k + ": busy";
  // The kind moves to mid-sentence here, hence the lower case: "Voice call" gives "Missed voice
  // call".
  if (reason == "missed") return "Missed " + lower(kind);
  if (reason == "removed") return k + " ended: you left this conversation";
  if (reason == "declined") return k + " declined";
  if (reason == "no_answer") return k + ": no answer";
  if (reason == "cancelled") return k + " cancelled";
  if (reason == "answered_elsewhere") return k + " answered on another device";
  if (reason == "declined_elsewhere") return k + " declined on another device";
  // Reasons not listed above, such as "hangup" before anyone connected, end up here.
  return k + " ended";
}

std::string two_digits(std::uint64_t n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}

}  // namespace

// Creates the table on first request. Later requests for the same identity share it, so all
// callers contend for one mutex.
std::shared_ptr<CallTable> table_for(std::string_view identity) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.tables[std::string(identity)];
  if (!slot) slot = std::make_shared<CallTable>();
  return slot;
}

std::shared_ptr<CallTable> table(const State& state) {
  return table_for(state.device_id);
}

// Returns a copy, so the result stays valid after the lock is gone but does not follow later
// changes. Ended calls are found until they are purged. Must not be called with the table's mutex
// held.
std::optional<CallRecord> get_call(const State& state, std::string_view call) {
  auto t = table(state);
  std::lock_guard lock(t->mutex);
  auto it = t->calls.find(std::string(call));
  if (it == t->calls.end()) return std::nullopt;
  return it->second.record;
}

// Takes no lock itself; the caller holds the table's mutex, as on_ring does.
bool in_call(const CallTable& table) {
  return std::ranges::any_of(table.calls, [](const auto& c) {
    return c.second.record.state == CallState::outgoing || c.second.record.state == CallState::active;
  });
}

std::expected<std::unique_ptr<MlsConversation>, Error> group_for_call(State& state,
                                                                      std::string_view conversation) {
  return load_group(state, conversation);
}

std::string_view call_kind(bool video) {
  return video ? "Video call" : "Voice call";
}

// Appends up to three events in order: the recording line if this device was recording, the
// summary line, then the call. The caller must not hold the table's mutex, which is locked here.
void finish_call(State& state, std::string_view call, std::string_view reason,
                 std::vector<ClientEvent>& events) {
  const std::uint64_t now = now_ms();
  bool was_recording = false;
  CallRecord copy;
  {
    auto t = table(state);
    std::lock_guard lock(t->mutex);
    auto it = t->calls.find(std::string(call));
    // Ending an ended or unknown call does nothing, so a call gets one summary line however many
    // paths try to finish it.
    if (it == t->calls.end() || it->second.record.state == CallState::ended) return;
    CallEntry& e = it->second;
    e.record.state = CallState::ended;
    e.record.reason = std::string(reason);
    e.ended_at = now;
    if (!e.record.recording.empty()) {
      was_recording = std::ranges::any_of(e.record.recording,
                                          [&](const CallRecorder& r) { return r.device == state.device_id; });
      // Cleared for all recorders, though the line below is written only if this device was one.
      e.record.recording.clear();
    }
    copy = e.record;
  }
  if (was_recording)
    events.push_back(system_line(state, copy.conversation, "You stopped recording the call", false));
  const std::string_view kind = call_kind(copy.video);
  std::string line;
  if (copy.connected_at != 0) {
    // A clock set back since the call connected gives 0 instead of a wrapped unsigned value.
    const std::uint64_t lasted = now > copy.connected_at ? now - copy.connected_at : 0;
    line = std::string(kind) + " \u00b7 " + format_duration(lasted);
  } else {
    line = unconnected_line(kind, reason);
  }
  // Just a missed call raises the unread count; other endings are quiet.
  events.push_back(system_line(state, copy.conversation, line, reason == "missed"));
  events.push_back(ClientEvent{ClientEvent::Call{std::move(copy)}});
}

// Ends nothing itself: finish_call needs the mutex held here, so the caller applies each expiry
// afterwards. An overdue outgoing call also carries a hang-up signal to send, so the other devices
// can stop ringing.
std::vector<RingExpiry> expire_rings(State& state) {
  const std::uint64_t now = now_ms();
  std::vector<RingExpiry> out;
  auto t = table(state);
  std::lock_guard lock(t->mutex);
  for (const auto& [id, e] : t->calls) {
    // A ring expires at the very millisecond of ring_until, not one later.
    if (e.record.ring_until > now) continue;
    if (e.record.state == CallState::ringing) {
      out.push_back({id, "missed", std::nullopt});
    } else if (e.record.state == CallState::outgoing) {
      Signal hangup;
      hangup.kind = SignalKind::hangup;
      hangup.call = id;
      hangup.ts = now;
      hangup.video = e.record.video;
      out.push_back({id, "no_answer", std::move(hangup)});
    }
  }
  // Runs after the loop because erasing during it would invalidate the iteration. The check
  // against ended_at keeps the unsigned subtraction from wrapping if the clock was set back.
  std::erase_if(t->calls, [now](const auto& c) {
    return c.second.record.state == CallState::ended && now >= c.second.ended_at &&
           now - c.second.ended_at >= kPurgeMs;
  });
  return out;
}

// Stores the line in the conversation's messages and returns it as an event. The system field
// carries the text too, which marks it apart from an ordinary message.
ClientEvent system_line(State& state, std::string_view conversation, std::string_view text, bool loud) {
  Message m;
  m.id = random_hex(8);
  m.from = std::string(kSystemSender);
  m.body = std::string(text);
  m.system = std::string(text);
  m.ts = now_ms();
  state.messages.append(conversation, m);
  auto conv = state.conversations.find(std::string(conversation));
  if (conv != state.conversations.end()) {
    if (loud) conv->second.unread += 1;
    // The maximum keeps the conversation's time from moving backwards when this clock is behind
    // its last message.
    conv->second.last_ts = std::max(conv->second.last_ts, m.ts);
  }
  return ClientEvent{ClientEvent::Message{std::string(conversation), std::move(m)}};
}

// For this account, an identity ending in "/desk" on another device gives "You (on desk)"; with
// nothing after the slash it says "another device". Others appear by account, or by the raw
// identity if no account can be read.
std::string display_name(const State& state, std::string_view identity) {
  if (identity == state.device_id) return "You";
  auto account = account_of(identity);
  const std::string own = state.my_user_id();
  if (account && !own.empty() && *account == own) {
    const auto slash = identity.find('/');
    const std::string device =
        slash == std::string_view::npos ? "another device" : std::string(identity.substr(slash + 1));
    return "You (on " + (device.empty() ? std::string("another device") : device) + ")";
  }
  if (account) return *account;
  return std::string(identity);
}

// Rounds down and drops seconds from an hour on: 59,999 ms is "59s", 65,000 ms is "1m 05s",
// 3,660,000 ms is "1h 01m".
std::string format_duration(std::uint64_t ms) {
  if (ms < 60'000) return std::to_string(ms / 1000) + "s";
  if (ms < 3'600'000) return std::to_string(ms / 60'000) + "m " + two_digits(ms / 1000 % 60) + "s";
  return std::to_string(ms / 3'600'000) + "h " + two_digits(ms / 60'000 % 60) + "m";
}

std::optional<std::string> account_of(std::string_view identity) {
  auto user = zolt_proto::user_id_of(identity);
  if (!user) return std::nullopt;
  return std::move(*user);
}

// Counts accounts, not devices: two people with three devices each are no group, three people are.
bool is_group(const MlsConversation& group) {
  std::set<std::string> accounts;
  for (const auto& m : group.members())
    if (auto a = account_of(m)) accounts.insert(std::move(*a));
  return accounts.size() > 2;
}

std::vector<CallParticipant> unnotified_participants(const CallRecord& record, std::string_view identity) {
  std::vector<CallParticipant> out;
  for (const auto& p : record.participants)
    if (p.device != identity && !p.rec_notice) out.push_back(p);
  return out;
}

// The set names an account once even if several of its devices are affected, and sorts the names.
// No participants gives an empty string.
std::string recording_blocked_text(const std::vector<CallParticipant>& participants) {
  std::set<std::string> names;
  for (const auto& p : participants) names.insert(p.account.empty() ? p.device : p.account);
  if (names.empty()) return {};
  if (names.size() == 1)
    return *names.begin() +
           "'s ZOLT app is too old to show a recording notice, so this call can't be recorded";
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return joined + "'s ZOLT apps are too old to show a recording notice, so this call can't be recorded";
}

}  // namespace zolt_client::calls
