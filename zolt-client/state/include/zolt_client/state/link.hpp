#pragma once
// Device-link records: device A's open offer and its transfer jobs towards newly linked devices,
// device B's accepted link, and the two messages the devices exchange through drop envelopes
// (B's request and A's history bundle, which is also the content of a back-up).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/records/message/contact.hpp"
#include "zolt_client/records/message/conversation.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/records/rich/bundle_rich.hpp"
#include "zolt_client/records/rich/later.hpp"
#include "zolt_drop/drop.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_client::inline state {

// A JSON text that holds key material (a private key, a recovery word): kept in a buffer that is
// zeroed when freed, never in a short-string buffer that would not be.
class KeyText {
 public:
  KeyText() = default;
  explicit KeyText(std::string_view text) : bytes_(text.begin(), text.end()) {}
  explicit KeyText(crypto::ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}

  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  crypto::ByteView bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  friend bool operator==(const KeyText& a, const KeyText& b) {
    return a.size() == b.size() && crypto::equal_ct(a.bytes_, b.bytes_);
  }

 private:
  crypto::SecretBytes bytes_;
};

// Standard padded base64 of secret bytes, without leaving an unzeroed copy behind.
KeyText key_b64(crypto::ByteView bytes);

// Appends written JSON text to a buffer that is zeroed when freed: every block it outgrows goes
// back through the zeroing allocator, so no copy of the text is left behind.
class SecretSink final : public jsonrec::Sink {
 public:
  explicit SecretSink(crypto::SecretBytes& out) : out_(out) {}
  using Sink::append;
  // One copy of the whole piece: inserting a range of another byte type takes a step a byte
  // where the code is not optimised, and whole states are written through here.
  void append(std::string_view bytes) override {
    const std::size_t at = out_.size();
    if (out_.capacity() - at < bytes.size()) out_.reserve(std::max(2 * out_.capacity(), at + bytes.size()));
    out_.resize(at + bytes.size());
    if (!bytes.empty()) std::memcpy(out_.data() + at, bytes.data(), bytes.size());
  }

 private:
  crypto::SecretBytes& out_;
};

// The compact JSON text of a record that holds plaintext history or keys, in a buffer that is
// zeroed when freed.
template <class T>
crypto::SecretBytes record_secret_json(const T& v, jsonrec::Form form = jsonrec::Form::plain) {
  crypto::SecretBytes out;
  SecretSink sink(out);
  jsonrec::serialize(v, sink, form);
  return out;
}

}  // namespace zolt_client::inline state

// Secret texts read and write as JSON strings; the reader's own copy is wiped.
template <>
struct jsonrec::Codec<zolt_client::KeyText> {
  static std::string expected() { return "a string"; }
  static void write(jsonrec::Writer& w, const zolt_client::KeyText& v) { w.string(v.view()); }
  [[nodiscard]] static jsonrec::Result<void> read(jsonrec::Source& s, zolt_client::KeyText& out);
};

namespace zolt_client::inline state::link {

inline constexpr std::uint64_t kOfferLifetime = 600;       // seconds from link_offer to expiry
inline constexpr std::uint64_t kIncomingLifetime = 86400;  // seconds from link_accept to expiry
inline constexpr std::size_t kLinkIdChars = 64;            // 32 random bytes, lower-case hex
inline constexpr std::size_t kDropPublicChars = 1624;      // base64 of a 1216-byte X-Wing key
inline constexpr std::uint32_t kCodeRange = 1000000;       // six decimal digits

// 64 lower-case hex digits.
bool is_link_id(std::string_view text);
// A fresh link id from the system's random source.
std::string new_link_id();

// The six-digit confirmation code of a number: zero-filled, leading zeros kept. Numbers of
// kCodeRange and above are taken modulo kCodeRange.
std::string format_code(std::uint32_t number);

// Device B's checked answer to the offer, waiting for the user to confirm the code.
struct Pending {
  std::string device;    // "account@home/device" as B's attestation names it
  std::string code;      // six ASCII digits
  std::string b_public;  // B's drop public key, base64
  std::string auth_key;  // as B's attestation states it

  friend bool operator==(const Pending&, const Pending&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Pending)

  // What link_confirm accepts: the device byte for byte, the code once surrounding white
  // space is removed.
  bool confirms(std::string_view device_arg, std::string_view code_arg) const;
};

}  // namespace zolt_client::inline state::link

namespace zolt_client::inline state {
// The link device A has offered and not yet confirmed or cancelled.
struct Offer {
  std::string link_id;
  KeyText secret;       // private key of the offer's drop key pair, base64; opens B's request
  std::string public_;  // its public key, base64 (1624 characters)
  std::uint64_t expires = 0;
  std::optional<link::Pending> request;  // B's checked answer

  friend bool operator==(const Offer&, const Offer&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Offer)

  // A new offer: a fresh link id and drop key pair, valid for kOfferLifetime seconds from `now`.
  [[nodiscard]] static std::expected<Offer, zolt_drop::DropError> create(std::uint64_t now);
  // Past its end (the end itself still counts as valid).
  bool expired(std::uint64_t now) const { return now > expires; }
  // The drop key pair rebuilt from `secret` and `public`.
  [[nodiscard]] std::expected<zolt_drop::KeyPair, zolt_drop::DropError> key_pair() const;
};

// Device A's work for one confirmed new device: adding it to conversations, then the bundle.
struct Job {
  std::string device;
  std::string b_public;
  std::string link_id;
  std::vector<std::string> todo;  // conversation ids still to add the device to, front first
  std::uint64_t total = 0;        // ids `todo` held at creation
  bool bundle_sent = false;

  friend bool operator==(const Job&, const Job&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Job)

  // The job of a confirmed link: every active conversation, in ascending id order.
  static Job create(const link::Pending& confirmed, std::string_view link_id,
                    const ConversationInfo::Map& conversations);
  // Conversations dealt with so far, out of `total` (never below 0 for a hand-edited record).
  std::uint64_t done() const { return total > todo.size() ? total - todo.size() : 0; }
};

// The link device B has accepted and whose history bundle it waits for.
struct Incoming {
  std::string link_id;
  KeyText secret;       // private key of B's drop key pair for this link; opens the bundle
  std::string public_;  // its public key: the `b_public` B sent
  std::string a_device;
  std::uint64_t expires = 0;

  friend bool operator==(const Incoming&, const Incoming&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Incoming)

  // B's record for an accepted link, with a fresh key pair, valid for kIncomingLifetime seconds.
  [[nodiscard]] static std::expected<Incoming, zolt_drop::DropError> create(std::string_view link_id,
                                                                            std::string_view a_device,
                                                                            std::uint64_t now);
  bool expired(std::uint64_t now) const { return now > expires; }
  [[nodiscard]] std::expected<zolt_drop::KeyPair, zolt_drop::DropError> key_pair() const;
};

// The device-link part of the persisted state.
struct LinkState {
  std::optional<Offer> offer;
  std::vector<Job> jobs;  // at most one per device
  std::optional<Incoming> incoming;

  friend bool operator==(const LinkState&, const LinkState&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(LinkState)

  // Reads the `link` member of the state record from a reader positioned at its value.
  [[nodiscard]] static jsonrec::Result<LinkState> deserialize(jsonrec::Source& s);

  // Queues a confirmed device's job at the end, replacing any job of the same device.
  void add_job(Job job);
  // The end of a link step: jobs whose bundle went out are done.
  void remove_sent_jobs();
};

// What device B sends device A, sealed for the offer's public key.
struct Request {
  std::uint8_t v = 1;  // the reader does not check it; link_poll accepts only 1
  std::string link_id;
  zolt_proto::SignedAttestation attestation;  // B's own
  std::string b_public;

  friend bool operator==(const Request&, const Request&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Request)

  std::vector<std::uint8_t> serialize() const;
};

// Recent history and settings: what device A sends a newly linked device, and what a back-up
// carries.
struct Bundle {
  std::uint8_t v = 1;  // the reader does not check it; link_finish accepts only 1
  std::map<std::string, Contact> contacts;
  ConversationInfo::Map conversations;
  Message::Map messages;
  BundleRich rich;                  // a value that does not read gives the default
  std::optional<LaterState> later;  // left out when none; a value that does not read gives none

  friend bool operator==(const Bundle&, const Bundle&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Bundle)

  // Stored values of its messages and conversations that did not read go back as they were.
  crypto::SecretBytes serialize() const;
  // Reads a bundle from a reader positioned at a value (the `bundle` member of a back-up).
  [[nodiscard]] static jsonrec::Result<Bundle> deserialize(jsonrec::Source& s);
};

}  // namespace zolt_client::inline state
