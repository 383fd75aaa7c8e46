#pragma once
// Back-up records: this device's back-up state with the recovery phrase and the keys derived from
// it, the plaintext of the encrypted back-up file, and the requests of restored devices to be
// added back to conversations.

#include <cstddef>
#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/state/link.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_client::inline state {

// The recovery phrase: the 24 BIP-39 English words of 32 random bytes, in order. Secret.
struct RecoveryPhrase {
  std::vector<KeyText> words;

  friend bool operator==(const RecoveryPhrase&, const RecoveryPhrase&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(RecoveryPhrase)
};

// The two 32-byte secrets of StoredKeys, decoded.
struct DecodedKeys {
  crypto::SecretBytes enc;       // back-up encryption key
  crypto::SecretBytes recovery;  // Ed25519 seed of the recovery signing key
};

// The keys derived from the phrase, kept so that back-ups go on once the phrase is removed.
struct StoredKeys {
  KeyText enc;       // base64 of the 32-byte back-up encryption key
  KeyText recovery;  // base64 of the 32-byte recovery signing seed

  friend bool operator==(const StoredKeys&, const StoredKeys&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(StoredKeys)

  // The texts of two 32-byte keys.
  static StoredKeys from_keys(crypto::ByteView enc, crypto::ByteView recovery_seed);
  // Both texts must be strict base64 of exactly 32 bytes; otherwise there are no keys at all.
  std::optional<DecodedKeys> load() const;
};

// One request of a restored device to be added back to one conversation.
struct Rejoin {
  std::string conversation;
  zolt_proto::SignedAttestation attestation;  // the restored device's own
  std::string sig;         // base64 Ed25519 signature by the recovery key over the rejoin text
  std::uint8_t tries = 0;  // handlings that failed for a passing reason

  friend bool operator==(const Rejoin&, const Rejoin&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Rejoin)

  // The 8 bytes that start a rejoin payload.
  static constexpr std::string_view kTag = "ZOLTRJ01";
  // A failure that is not passing, or a fifth one, drops the request.
  static constexpr std::uint8_t kMaxTries = 4;

  std::string serialize() const;
  // One JSON text; only white space may follow the object.
  [[nodiscard]] static jsonrec::Result<Rejoin> from_value(std::span<const std::uint8_t> bytes);

  // The payload sent: the tag, then the JSON text.
  std::vector<std::uint8_t> to_payload() const;
  // A received payload: none unless it starts with the tag and the rest reads as a Rejoin.
  static std::optional<Rejoin> from_payload(std::span<const std::uint8_t> payload);

  // After a passing failure: the request with one more try, or none once that would exceed
  // kMaxTries.
  std::optional<Rejoin> retried() const;
};

// A rejoin request that found its device in the group, added by this device or another: kept so
// that the same signed request, sent again or replayed, does not add the device back once it has
// been removed from the group.
struct GrantedRejoin {
  std::string conversation;
  std::string request;  // base64 SHA-256 of the signed rejoin text (conversation and attestation)

  friend bool operator==(const GrantedRejoin&, const GrantedRejoin&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(GrantedRejoin)

  static GrantedRejoin of(const Rejoin& request);
};

// When the daily check calls for an upload.
enum class BackupDue : std::uint8_t {
  none,
  forced,    // the last upload is 30 days old or more; `checked` stays
  unforced,  // a day since the last check; `checked` has been moved to now
};

// This device's back-up state: the `backup` member of the state record.
struct BackupState {
  std::optional<RecoveryPhrase> phrase;
  std::optional<StoredKeys> keys;
  std::uint64_t last = 0;           // unix seconds of the last successful upload; 0: never
  std::uint64_t checked = 0;        // unix seconds of the last daily check
  std::uint64_t bytes = 0;          // size of the encrypted file last uploaded
  std::string digest;               // base64 SHA-256 of the last uploaded bundle's JSON text
  std::set<std::string> announced;  // conversations told the current recovery public key
  std::vector<Rejoin> rejoins;      // received, not yet handled; arrival order
  // Base64 signature by the previous recovery key over the rotate text of the current one, kept
  // from a new phrase taking effect until the server has accepted an upload under it: while the
  // server may still hold the backup of the previous key, every upload carries it.
  std::optional<std::string> rotation_sig;
  std::vector<GrantedRejoin> granted;  // oldest first, at most kMaxGranted
  // The keys of a new phrase whose upload went out without an answer that settled it (no reply,
  // a lost one, a gateway's 5xx): the server may hold a file under that phrase, which nobody was
  // shown. Such a phrase never takes effect; until the server is known to hold nothing under it,
  // the server's copy is put back under the phrase in force, vouched for by these keys (or, with
  // none in force, deleted with them). Kept before the upload goes out.
  std::optional<StoredKeys> unsettled;

  static constexpr std::size_t kMaxRejoins = 200;
  static constexpr std::size_t kMaxGranted = 2000;
  static constexpr std::uint64_t kForceAfter = 2592000;  // 30 days
  static constexpr std::uint64_t kCheckEvery = 86400;    // one day

  friend bool operator==(const BackupState&, const BackupState&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(BackupState)

  // Reads the `backup` member of the state record from a reader positioned at its value.
  [[nodiscard]] static jsonrec::Result<BackupState> deserialize(jsonrec::Source& s);

  // Back-up is on when the stored keys load; unusable stored keys mean off, whatever the phrase.
  // Keys from the phrase alone are derived by the back-up module.
  std::optional<DecodedKeys> stored_keys() const;

  // The daily check at `now`, a clock set back counting as no time passed.
  BackupDue daily_check(std::uint64_t now);
  // A successful upload of a `file_bytes`-long file carrying the bundle of `bundle_digest`.
  // The new key's hand-over signature is no longer needed.
  void record_upload(std::uint64_t now, std::uint64_t file_bytes, std::string bundle_digest);
  // A phrase taking effect (enable, new phrase, restore): the phrase and its keys replace the old.
  // `announced` is the caller's: enabling empties it only once the upload succeeded.
  void take_phrase(RecoveryPhrase words, StoredKeys derived);
  // The phrase removed from this device; `derived` is stored when no keys are kept yet.
  void remove_phrase(const StoredKeys& derived);
  // Whether the phrase in force has yet to have an upload accepted (only in states written by
  // earlier versions, which put a new phrase in force before its upload).
  bool upload_pending() const { return last == 0 || rotation_sig.has_value(); }
  // Back-up turned off: everything but `checked`, the pending rejoin requests and the granted
  // ones is cleared.
  void turn_off();
  // A received request: appended with `tries` 0 unless kMaxRejoins are pending. The caller has
  // checked that the conversation exists and is active.
  bool queue_rejoin(Rejoin request);
  // Whether this request has found its device in the group before.
  bool was_granted(const Rejoin& request) const;
  // Remembers a request whose device is in the group, forgetting the oldest beyond kMaxGranted.
  void record_granted(const Rejoin& request);
};

// The `digest` form of a bundle's JSON text: base64 of its SHA-256.
std::string bundle_digest(std::span<const std::uint8_t> bundle_json);

// The plaintext of the encrypted back-up file.
struct Plain {
  std::uint8_t v = 1;   // the reader does not check it; a restore accepts only 1
  std::string account;  // "account@home"
  std::uint64_t created = 0;
  Bundle bundle;

  friend bool operator==(const Plain&, const Plain&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Plain)

  crypto::SecretBytes serialize() const;
};

}  // namespace zolt_client::inline state
