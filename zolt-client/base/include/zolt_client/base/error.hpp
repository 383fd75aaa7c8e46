#pragma once
// The one error type of the client library. Each case carries at most a status and one text,
// already rendered by whoever raised it, and may keep its cause beside the text: the MLS engine's
// typed refusal, or a success reply whose body could not be read.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "zolt_client/base/mls_error.hpp"

namespace zolt_proto {
class ProtoError;
}

namespace zolt_client::inline base {

class Error {
 public:
  // In declaration order; the display text of each is in `to_string`.
  enum class Kind : std::uint8_t {
    Network,        // "network: {}"
    NotAuthorized,  // "not authorized: {}"
    Server,         // "server error {}: {}" (status, text)
    Conflict,       // "conflict: another change reached the server first; try again"
    NotFound,       // "not found"
    Protocol,       // "protocol: {}"
    Security,       // "security: {}"
    KeyChanged,     // "{}'s keys changed; compare safety numbers, then accept the change to keep messaging"
    Crypto,         // "crypto: {}"
    Storage,        // "storage: {}"
    Invalid,        // "{}"
    Queued,         // "queued: {}"
  };

  static Error network(std::string text) { return {Kind::Network, 0, std::move(text)}; }
  static Error not_authorized(std::string text) { return {Kind::NotAuthorized, 0, std::move(text)}; }
  static Error server(std::uint16_t status, std::string text) {
    return {Kind::Server, status, std::move(text)};
  }
  static Error conflict() { return {Kind::Conflict, 0, {}}; }
  static Error not_found() { return {Kind::NotFound, 0, {}}; }
  static Error protocol(std::string text) { return {Kind::Protocol, 0, std::move(text)}; }
  static Error security(std::string text) { return {Kind::Security, 0, std::move(text)}; }
  static Error key_changed(std::string account) { return {Kind::KeyChanged, 0, std::move(account)}; }
  static Error crypto(std::string text) { return {Kind::Crypto, 0, std::move(text)}; }
  static Error storage(std::string text) { return {Kind::Storage, 0, std::move(text)}; }
  static Error invalid(std::string text) { return {Kind::Invalid, 0, std::move(text)}; }
  static Error queued(std::string text) { return {Kind::Queued, 0, std::move(text)}; }

  // A protocol-text failure (signing, attestation, identity): its display text as Security.
  static Error from_proto(const zolt_proto::ProtoError& e);
  // A transport failure in the transport's own words, for the log: Network with its message, every
  // copy of the request URL (which may carry a query) taken out. Callers get the product's words
  // (net/http.hpp).
  static Error from_http(std::string_view message, std::string_view url);
  // An MLS engine failure given by its display text: Crypto, the engine's own prefix kept.
  static Error from_core_text(std::string engine_text) { return crypto(std::move(engine_text)); }
  // An MLS engine failure: Crypto with the engine's display text, its kind kept as the cause.
  static Error from_core_text(MlsError cause) {
    Error e = crypto(cause.text);
    e.mls_cause_ = std::move(cause);
    return e;
  }
  // Protocol with `text`, for a success reply whose body could not be read: the server may well
  // have served the request.
  static Error unread_reply(std::string text) {
    Error e = protocol(std::move(text));
    e.reply_unread_ = true;
    return e;
  }

  // A case the client tells apart within a kind, by the case and never by the words: a message
  // another worker is sending at this moment, an answer wider than the range asked for, the stored
  // state refused (Storage): damaged, older than its last save, its log missing, or sealed under
  // another device's key, and an attachment whose file is not in the store yet.
  enum class Mark : std::uint8_t {
    None,
    Busy,
    RangeIgnored,
    StateDamaged,
    StateOlder,
    StateLogMissing,
    StateOtherKey,
    NotDownloaded
  };
  static Error marked(Error e, Mark mark) {
    e.mark_ = mark;
    return e;
  }
  Mark mark() const { return mark_; }

  Kind kind() const { return kind_; }
  // The payload text (the account for KeyChanged); empty for Conflict and NotFound.
  const std::string& text() const { return text_; }
  // The HTTP status of Server; 0 for every other case.
  std::uint16_t status() const { return status_; }
  // The engine's refusal behind a Crypto error raised from it; null for every other error.
  const MlsError* mls_cause() const { return mls_cause_ ? &*mls_cause_ : nullptr; }
  // Whether the engine refused with this kind.
  bool mls_refused(MlsError::Kind kind) const { return mls_cause_ && mls_cause_->kind == kind; }
  // The MLS library's class behind a Crypto error raised from the engine; none for every other.
  std::optional<MlsError::Class> mls_class() const {
    return mls_cause_ ? mls_cause_->mls_class : std::nullopt;
  }
  // Whose doing a received message the MLS library refused is, by its class: one that does not
  // parse or that the protocol's rules refuse is its sender's; one the group as this device holds
  // it cannot take now is this device's. A signature or decryption that fails (either side may
  // be why) and every error not of the library are `unknown`.
  enum class MessageFault : std::uint8_t { unknown, sender, this_device };
  MessageFault message_fault() const;
  // Whether a success reply's body could not be read (see `unread_reply`).
  bool reply_unread() const { return reply_unread_; }

  // The display text; never fails.
  std::string to_string() const;
  // Consumes the error into its display text (what a command answers the page with).
  std::string to_text() && { return to_string(); }

  // Worth trying again later: network failures, conflicts, 429 and 5xx other than 507.
  bool is_retryable() const;

  // The word the page decides by for an error of this kind: "network", "not_authorized",
  // "server", "conflict", "not_found", "protocol", "security", "key_changed", "crypto",
  // "storage", "invalid" or "queued".
  static std::string_view code(Kind kind);
  std::string_view code() const { return code(kind_); }

  // Errors are equal when they say the same; the cause is not compared.
  bool operator==(const Error& other) const {
    return kind_ == other.kind_ && status_ == other.status_ && text_ == other.text_;
  }

 private:
  Error(Kind kind, std::uint16_t status, std::string text)
      : kind_(kind), status_(status), text_(std::move(text)) {}
  Kind kind_;
  std::uint16_t status_;
  std::string text_;
  std::optional<MlsError> mls_cause_;
  bool reply_unread_ = false;
  Mark mark_ = Mark::None;
};

std::ostream& operator<<(std::ostream& out, const Error& e);

}  // namespace zolt_client::inline base
