/*
 * Gives call signals, records and keys their JSON forms and wipes key text that is no longer
 * needed. CallKey wipes the key it holds when it is assigned to or destroyed. The SignalKind codec
 * turns a kind into its word and back through the shared list signal_words. verify_code() lays out
 * a number as groups of digits.
 */
#include "zolt_client/records/payload/calls.hpp"

#include <array>
#include <crypto/bytes.hpp>
#include <cstdio>

namespace zolt_client::inline records {

namespace {
// A word's position is the enum's numeric value, as the codec casts between the two both ways.
// Reordering only the list or only the enum would change which signal a word means; a new kind
// needs its word at the matching position.
constexpr std::array<std::string_view, 5> signal_words{"ring", "accept", "decline", "busy", "hangup"};

void wipe_text(std::string& s) {
  // The wipe has to come before clear(), which sets the size to 0 and would leave nothing to
  // cover.
  crypto::wipe(s.data(), s.size());
  s.clear();
}
}  // namespace

CallKey& CallKey::operator=(const CallKey& other) {
  // Without this check, assigning a key to itself would wipe the very text to be copied. The old
  // text is wiped first because the assignment may overwrite only part of it or free its buffer.
  if (this != &other) {
    wipe_text(key);
    pid = other.pid;
    index = other.index;
    key = other.key;
  }
  return *this;
}

CallKey& CallKey::operator=(CallKey&& other) noexcept {
  if (this != &other) {
    // The old text is wiped before the move, which may free its buffer or hand it to the other
    // object.
    wipe_text(key);
    pid = std::move(other.pid);
    index = other.index;
    key = std::move(other.key);
  }
  return *this;
}

CallKey::~CallKey() {
  wipe_text(key);
}

std::string verify_code(std::uint64_t number) {
  // Room for twelve digits and the closing zero byte. The remainder keeps the number to twelve
  // digits, so 1234567890123456 gives "5678 9012 3456", and the padding turns 42 into "0000 0000
  // 0042".
  char digits[13];
  std::snprintf(digits, sizeof digits, "%012llu",
                static_cast<unsigned long long>(number % 1'000'000'000'000ULL));
  std::string out(digits, 4);
  out.append(" ").append(digits + 4, 4).append(" ").append(digits + 8, 4);
  return out;
}

std::string call_record_json(CallRecord record) {
  return jsonrec::to_string(record);
}

std::string call_keys_json(CallKeys keys) {
  return jsonrec::to_string(keys);
}

}  // namespace zolt_client::inline records

namespace jsonrec {

// The value is used directly as an index, so v must be one of the listed kinds.
void Codec<zolt_client::SignalKind>::write(Writer& w, zolt_client::SignalKind v) {
  w.string(zolt_client::signal_words[static_cast<std::size_t>(v)]);
}

// Accepts the plain word "ring", or an object with the word as its one key: {"ring":null} or
// {"ring":{}}. out is set as soon as the word is known, so after an error further on it may
// already hold the new kind; use it only on success.
Result<void> Codec<zolt_client::SignalKind>::read(Source& s, zolt_client::SignalKind& out) {
  auto pick = [&](const std::string& word) -> Result<void> {
    for (std::size_t i = 0; i < zolt_client::signal_words.size(); ++i) {
      if (zolt_client::signal_words[i] == word) {
        out = static_cast<zolt_client::SignalKind>(i);
        return {};
      }
    }
    return std::unexpected(s.place(errors::unknown_variant(word, zolt_client::signal_words)));
  };
  auto k = s.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k == Kind::string) {
    auto word = s.take_string();
    if (!word) return std::unexpected(std::move(word.error()));
    return pick(*word);
  }
  if (*k != Kind::object) return std::unexpected(s.invalid_type("string or map"));
  auto single = [&] {
    return std::unexpected(s.place(errors::invalid_value("map", "map with a single key")));
  };
  if (auto r = s.enter_object(); !r) return r;
  auto key = s.next_key();
  if (!key) return std::unexpected(std::move(key.error()));
  // An empty object gets the same error as one with two keys.
  if (!*key) return single();
  if (auto r = pick(**key); !r) return r;
  // The word's value: null or an empty object.
  auto v = s.peek();
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v == Kind::null) {
    if (auto r = s.take_null(); !r) return r;
  } else if (*v == Kind::object) {
    // take_content() reads the inner object to its end, so the source stands after it when the
    // next key is asked for. {"ring":{"a":1}} is refused below.
    auto inner = s.take_content();
    if (!inner) return std::unexpected(std::move(inner.error()));
    if (!inner->members.empty())
      return std::unexpected(s.place(errors::invalid_type(errors::found_map(), "unit")));
  } else {
    return std::unexpected(s.invalid_type("unit"));
  }
  // This has to come before leave_object(): it is where a second key is found, as in
  // {"ring":null,"busy":null}.
  auto more = s.next_key();
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) return single();
  return s.leave_object();
}

}  // namespace jsonrec

// The records of this area, compiled once here.
namespace zolt_client::inline records {
constexpr auto Signal::json_table() {
  using jsonrec::field;
  using S = Signal;
  // video and rec have a default but no skip rule, so they are written even when false; room and
  // pid are left out when absent.
  return jsonrec::record<S>(
      "Signal", field("kind", &S::kind), field("call", &S::call), field("ts", &S::ts),
      field("video", &S::video).or_default(), field("room", &S::room).or_default().skip_if_absent(),
      field("pid", &S::pid).or_default().skip_if_absent(), field("rec", &S::rec).or_default());
}
JSONREC_DEFINE(Signal)
constexpr auto CallParticipant::json_table() {
  using jsonrec::field;
  using P = CallParticipant;
  return jsonrec::record<P>("CallParticipant", field("pid", &P::pid), field("device", &P::device),
                            field("account", &P::account), field("rec_notice", &P::rec_notice));
}
JSONREC_DEFINE(CallParticipant)
constexpr auto CallRecorder::json_table() {
  using jsonrec::field;
  using R = CallRecorder;
  return jsonrec::record<R>("CallRecorder", field("device", &R::device), field("account", &R::account));
}
JSONREC_DEFINE(CallRecorder)
constexpr auto CallRecord::json_table() {
  using jsonrec::field;
  using C = CallRecord;
  // No field has a skip rule, so a call that is not connected or recorded still shows those
  // members.
  return jsonrec::record<C>("CallRecord", field("id", &C::id), field("conversation", &C::conversation),
                            field("title", &C::title), field("video", &C::video), field("group", &C::group),
                            field("state", &C::state), field("reason", &C::reason),
                            field("initiator", &C::initiator), field("participants", &C::participants),
                            field("ring_until", &C::ring_until), field("connected_at", &C::connected_at),
                            field("recording", &C::recording));
}
JSONREC_DEFINE(CallRecord)
constexpr auto CallKey::json_table() {
  using jsonrec::field;
  using K = CallKey;
  return jsonrec::record<K>("CallKey", field("pid", &K::pid), field("index", &K::index),
                            field("key", &K::key));
}
JSONREC_DEFINE(CallKey)
constexpr auto CallKeys::json_table() {
  using jsonrec::field;
  using K = CallKeys;
  return jsonrec::record<K>("CallKeys", field("epoch", &K::epoch), field("send_index", &K::send_index),
                            field("keys", &K::keys), field("verify", &K::verify));
}
JSONREC_DEFINE(CallKeys)
}  // namespace zolt_client::inline records
