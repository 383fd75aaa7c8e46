#pragma once
// The calls this device takes part in, rings for or has recently ended: one table per device
// identity, in memory only (a restart forgets every call). The entries, ending a call with its
// summary line, ring expiry, and the small texts the call lines use.
//
// Lock order: the client-state lock (held by the caller) → the registry → a table's mutex. A
// table's mutex is held only for in-memory steps, never across a send, a save or an await.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/records/payload/calls.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::calls {

// How long a ring or an unanswered outgoing call lasts.
inline constexpr std::uint64_t kRingMs = 45'000;
// A ring sent longer ago than this only leaves a missed line.
inline constexpr std::uint64_t kStaleRingMs = 60'000;
// Ended calls stay listed this long.
inline constexpr std::uint64_t kPurgeMs = 300'000;
// The sender of call lines: the account "system" of the maker's home, its device "calls". Never
// sent to anybody.
inline constexpr std::string_view kSystemSender = "system@zolt.example/calls";

// One epoch's base secret; the buffer is wiped when freed.
struct EpochSecret {
  crypto::SecretBytes base;      // 32 bytes of the MLS exporter
  std::uint64_t created_ms = 0;  // when it was derived
};

struct CallEntry {
  CallRecord record;
  std::string room;                             // 64 hex digits
  std::string pid;                              // this device's participant id, 32 hex digits
  std::vector<std::string> busy;                // devices that answered busy, each once
  std::map<std::uint64_t, EpochSecret> epochs;  // at most three, lowest first
  std::uint64_t ended_at = 0;
  bool joined = false;  // answered here, or an accept made the outgoing call active
};

struct CallTable {
  std::mutex mutex;
  std::unordered_map<std::string, CallEntry> calls;  // by call id
};

// One result of `expire_rings`.
struct RingExpiry {
  std::string call;
  std::string reason;            // "missed" or "no_answer"
  std::optional<Signal> hangup;  // to send for an outgoing call
};

// The table of a device identity, created empty on first use and kept for the process's life.
std::shared_ptr<CallTable> table_for(std::string_view identity);
std::shared_ptr<CallTable> table(const State& state);
// A copy of the call's record.
std::optional<CallRecord> get_call(const State& state, std::string_view call);
// Whether a call is outgoing or active; the caller holds the table's mutex.
bool in_call(const CallTable& table);
// The conversation's MLS group: "not found" for an id that is not even-length hex, the engine's
// failure as crypto.
[[nodiscard]] std::expected<std::unique_ptr<MlsConversation>, Error> group_for_call(
    State& state, std::string_view conversation);

// Ends the call with the reason, writes its summary line and appends the line's `message` event
// and the ended `call` event. Nothing when the call is absent or already ended.
void finish_call(State& state, std::string_view call, std::string_view reason,
                 std::vector<ClientEvent>& events);
// Rings whose time is up (the states are not changed here); ended calls past their time go.
std::vector<RingExpiry> expire_rings(State& state);
// A local line from the calls sender, appended to the conversation (not saved here); loud raises
// the unread count.
ClientEvent system_line(State& state, std::string_view conversation, std::string_view text, bool loud);

// "You", "You (on {device})" for another own device, else the account (the identity without one).
std::string display_name(const State& state, std::string_view identity);
// "{}s", "{}m {:02}s", "{}h {:02}m".
std::string format_duration(std::uint64_t ms);
std::optional<std::string> account_of(std::string_view identity);
// The group's members belong to more than two accounts.
bool is_group(const MlsConversation& group);
// The record's participants other than `identity` whose app cannot show a recording notice.
std::vector<CallParticipant> unnotified_participants(const CallRecord& record, std::string_view identity);
// The refusal naming those participants ("" for none).
std::string recording_blocked_text(const std::vector<CallParticipant>& participants);
// "Voice call" or "Video call".
std::string_view call_kind(bool video);

}  // namespace zolt_client::calls
