// Call signalling between devices, and the call records and media keys shown to the page.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zolt_client::inline records {

enum class SignalKind { ring, accept, decline, busy, hangup };

}  // namespace zolt_client::inline records

template <>
struct jsonrec::Codec<zolt_client::SignalKind> {
  static std::string expected() { return "enum SignalKind"; }
  static void write(Writer& w, zolt_client::SignalKind v);
  // "ring", or an object whose one key is the word and whose value is null or {}.
  [[nodiscard]] static Result<void> read(Source& s, zolt_client::SignalKind& out);
};

namespace zolt_client::inline records {

// One call signal, carried by the "call" payload.
struct Signal {
  SignalKind kind = SignalKind::ring;
  std::string call;      // call id, 32 lower-case hex digits
  std::uint64_t ts = 0;  // sender's clock, unix milliseconds
  bool video = false;
  std::optional<std::string> room;  // conference room, 64 hex digits (rings)
  std::optional<std::string> pid;   // sender's participant id, 32 hex digits
  bool rec = false;                 // the sender can show a recording notice

  friend bool operator==(const Signal&, const Signal&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Signal)
};

enum class CallState { outgoing, ringing, active, ended };

constexpr auto json_words(CallState) {
  return jsonrec::words<CallState>("CallState", {{CallState::outgoing, "outgoing"},
                                                 {CallState::ringing, "ringing"},
                                                 {CallState::active, "active"},
                                                 {CallState::ended, "ended"}});
}

struct CallParticipant {
  std::string pid;
  std::string device;   // device identity
  std::string account;  // user id
  bool rec_notice = false;

  friend bool operator==(const CallParticipant&, const CallParticipant&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(CallParticipant)
};

struct CallRecorder {
  std::string device;
  std::string account;

  friend bool operator==(const CallRecorder&, const CallRecorder&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(CallRecorder)
};

// One call as this device knows it. Times are this device's clock, unix milliseconds.
struct CallRecord {
  std::string id;
  std::string conversation;
  std::string title;
  bool video = false;
  bool group = false;
  CallState state = CallState::outgoing;
  std::optional<std::string> reason;  // why it ended; null while it has not
  std::string initiator;              // device identity of the caller
  std::vector<CallParticipant> participants;
  std::uint64_t ring_until = 0;
  std::uint64_t connected_at = 0;
  std::vector<CallRecorder> recording;

  friend bool operator==(const CallRecord&, const CallRecord&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(CallRecord)
};

// One media frame key. `key` is a secret: it lives in memory and in the page only.
struct CallKey {
  std::string pid;
  std::uint8_t index = 0;  // the key's epoch modulo 16
  std::string key;         // 32 bytes, standard padded base64

  friend bool operator==(const CallKey&, const CallKey&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(CallKey)

  // The key text is wiped when the record goes.
  CallKey() = default;
  CallKey(std::string pid_, std::uint8_t index_, std::string key_)
      : pid(std::move(pid_)), index(index_), key(std::move(key_)) {}
  CallKey(const CallKey&) = default;
  CallKey(CallKey&&) noexcept = default;
  CallKey& operator=(const CallKey&);
  CallKey& operator=(CallKey&&) noexcept;
  ~CallKey();
};

struct CallKeys {
  std::uint64_t epoch = 0;
  std::uint8_t send_index = 0;
  std::vector<CallKey> keys;
  std::string verify;  // "dddd dddd dddd"

  friend bool operator==(const CallKeys&, const CallKeys&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(CallKeys)
};

// The key index of an epoch.
constexpr std::uint8_t key_index(std::uint64_t epoch) {
  return static_cast<std::uint8_t>(epoch % 16);
}
// A verification number below 10^12 as three groups of four digits, leading zeros kept.
std::string verify_code(std::uint64_t number);

// The JSON texts the call commands answer with. The writer has no failure.
std::string call_record_json(CallRecord record);
std::string call_keys_json(CallKeys keys);

}  // namespace zolt_client::inline records
