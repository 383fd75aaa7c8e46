/*
 * Keeps the bookkeeping of an account's backups: the recovery phrase and stored keys, when the
 * next upload is due, and the requests to rejoin conversations. BackupState is the record that
 * holds it all; its methods change only memory, so the caller has to save the state afterwards. An
 * upload goes through daily_check, which says whether one is due, and record_upload, which
 * restarts the clock. A Rejoin travels as a tagged payload, waits in a bounded queue, and leaves a
 * digest in the granted list once it is answered. The tables at the end name each record's JSON
 * fields.
 */
#include "zolt_client/state/backup.hpp"

#include <algorithm>

#include "crypto/crypto.hpp"
#include "zolt_client/base/kept.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/texts.hpp"

namespace zolt_client::inline state {

namespace {

// Strict base64 of exactly 32 bytes, or none.
std::optional<crypto::SecretBytes> key32(const KeyText& text) {
  auto bytes = zolt_proto::b64_decode_secret(text.view());
  // The length is checked after decoding, so well-formed base64 of, say, 31 bytes is refused as
  // well.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return std::move(*bytes);
}

// now - then, a clock set back counting as no time passed.
std::uint64_t since(std::uint64_t now, std::uint64_t then) {
  // Unsigned subtraction would wrap: with then = 500 and now = 400 the result would be huge and
  // force an upload, so this gives 0.
  return now > then ? now - then : 0;
}

}  // namespace

StoredKeys StoredKeys::from_keys(crypto::ByteView enc, crypto::ByteView recovery_seed) {
  return StoredKeys{key_b64(enc), key_b64(recovery_seed)};
}

// Both keys or none: one text that does not decode to 32 bytes drops the other too, so a caller
// never gets half a pair.
std::optional<DecodedKeys> StoredKeys::load() const {
  auto e = key32(enc);
  auto r = key32(recovery);
  if (!e || !r) return std::nullopt;
  return DecodedKeys{std::move(*e), std::move(*r)};
}

std::string Rejoin::serialize() const {
  return jsonrec::to_string(*this);
}

jsonrec::Result<Rejoin> Rejoin::from_value(std::span<const std::uint8_t> bytes) {
  return jsonrec::from_json<Rejoin>(bytes);
}

// The tag goes first and the JSON is appended right behind it, the layout from_payload takes
// apart.
std::vector<std::uint8_t> Rejoin::to_payload() const {
  std::vector<std::uint8_t> out(kTag.begin(), kTag.end());
  jsonrec::serialize(*this, out);
  return out;
}

std::optional<Rejoin> Rejoin::from_payload(std::span<const std::uint8_t> payload) {
  // The size test has to come first, since std::equal reads kTag.size() bytes of the payload
  // unchecked.
  if (payload.size() < kTag.size() || !std::equal(kTag.begin(), kTag.end(), payload.begin()))
    return std::nullopt;
  auto r = from_value(payload.subspan(kTag.size()));
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Returns a copy with one more try and leaves this request as it was; none once kMaxTries is
// reached, which tells the caller to give up.
std::optional<Rejoin> Rejoin::retried() const {
  if (tries >= kMaxTries) return std::nullopt;
  Rejoin next = *this;
  ++next.tries;
  return next;
}

jsonrec::Result<BackupState> BackupState::deserialize(jsonrec::Source& s) {
  BackupState out;
  if (auto r = jsonrec::Codec<BackupState>::read(s, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::optional<DecodedKeys> BackupState::stored_keys() const {
  if (!keys) return std::nullopt;
  return keys->load();
}

// The forced case is tested first and changes nothing, so it is returned on each call until
// record_upload moves `last`. With `last` at 0, as turn_off leaves it, the time passed is `now`
// itself.
BackupDue BackupState::daily_check(std::uint64_t now) {
  if (since(now, last) >= kForceAfter) return BackupDue::forced;
  if (since(now, checked) >= kCheckEvery) {
    // Marked when the check is handed out, not when an upload succeeds, so a failed one waits
    // another kCheckEvery unless the forced limit comes first.
    checked = now;
    return BackupDue::unforced;
  }
  return BackupDue::none;
}

void BackupState::record_upload(std::uint64_t now, std::uint64_t file_bytes, std::string bundle_digest) {
  last = now;
  bytes = file_bytes;
  digest = std::move(bundle_digest);
  rotation_sig.reset();
}

void BackupState::take_phrase(RecoveryPhrase words, StoredKeys derived) {
  phrase = std::move(words);
  keys = std::move(derived);
}

// Keys already stored win over the derived ones; either way keys remain after the words are gone,
// and stored_keys still has something to load.
void BackupState::remove_phrase(const StoredKeys& derived) {
  if (!keys) keys = derived;
  phrase.reset();
}

// Leaves `checked`, the queued rejoins and the granted list alone: those outlast the backup being
// turned off.
void BackupState::turn_off() {
  phrase.reset();
  keys.reset();
  last = 0;
  bytes = 0;
  digest.clear();
  announced.clear();
  rotation_sig.reset();
  unsettled.reset();
}

// A full queue refuses the new request rather than dropping an older one; false means it was not
// kept.
bool BackupState::queue_rejoin(Rejoin request) {
  if (rejoins.size() >= kMaxRejoins) return false;
  // The count may come from a decoded payload, so a queued request starts again from zero.
  request.tries = 0;
  rejoins.push_back(std::move(request));
  return true;
}

// The digest covers the conversation and attestation but not `sig` or `tries`, so a retried copy
// of a request still matches its granted entry.
GrantedRejoin GrantedRejoin::of(const Rejoin& request) {
  return GrantedRejoin{request.conversation, zolt_proto::b64_encode(crypto::sha256(zolt_proto::rejoin_message(
                                                 request.conversation, request.attestation)))};
}

bool BackupState::was_granted(const Rejoin& request) const {
  return std::ranges::find(granted, GrantedRejoin::of(request)) != granted.end();
}

void BackupState::record_granted(const Rejoin& request) {
  GrantedRejoin entry = GrantedRejoin::of(request);
  if (std::ranges::find(granted, entry) != granted.end()) return;
  granted.push_back(std::move(entry));
  // Entries are appended, so the oldest are at the front: one over kMaxGranted erases just the
  // first.
  if (granted.size() > kMaxGranted)
    granted.erase(granted.begin(),
                  granted.begin() + static_cast<std::ptrdiff_t>(granted.size() - kMaxGranted));
}

// Hashes the bytes as given, so the same content serialized differently has another digest.
std::string bundle_digest(std::span<const std::uint8_t> bundle_json) {
  return zolt_proto::b64_encode(crypto::sha256(bundle_json));
}

crypto::SecretBytes Plain::serialize() const {
  // The bundle inside keeps what did not read, as Bundle::serialize does.
  return record_secret_json(*this, jsonrec::Form::stored);
}

}  // namespace zolt_client::inline state

// The records of this area, compiled once here.
namespace zolt_client::inline state {
constexpr auto RecoveryPhrase::json_table() {
  using jsonrec::field;
  return jsonrec::record<RecoveryPhrase>("RecoveryPhrase", field("words", &RecoveryPhrase::words));
}
JSONREC_DEFINE(RecoveryPhrase)
constexpr auto StoredKeys::json_table() {
  using jsonrec::field;
  return jsonrec::record<StoredKeys>("StoredKeys", field("enc", &StoredKeys::enc),
                                     field("recovery", &StoredKeys::recovery));
}
JSONREC_DEFINE(StoredKeys)
constexpr auto Rejoin::json_table() {
  using jsonrec::field;
  return jsonrec::record<Rejoin>("Rejoin", field("conversation", &Rejoin::conversation),
                                 field("attestation", &Rejoin::attestation), field("sig", &Rejoin::sig),
                                 field("tries", &Rejoin::tries).or_default());
}
JSONREC_DEFINE(Rejoin)
constexpr auto GrantedRejoin::json_table() {
  using jsonrec::field;
  return jsonrec::record<GrantedRejoin>("GrantedRejoin", field("conversation", &GrantedRejoin::conversation),
                                        field("request", &GrantedRejoin::request));
}
JSONREC_DEFINE(GrantedRejoin)
constexpr auto BackupState::json_table() {
  using jsonrec::field;
  using B = BackupState;
  return jsonrec::record<B>(
      "BackupState", field("phrase", &B::phrase).or_default(), field("keys", &B::keys).or_default(),
      field("last", &B::last).or_default(), field("checked", &B::checked).or_default(),
      field("bytes", &B::bytes).or_default(), field("digest", &B::digest).or_default(),
      field("announced", &B::announced).or_default(), field("rejoins", &B::rejoins).or_default(),
      field("rotation_sig", &B::rotation_sig).or_default().skip_if_absent(),
      field("granted", &B::granted).or_default().skip_if_empty(),
      field("unsettled", &B::unsettled).or_default().skip_if_absent());
}
JSONREC_DEFINE(BackupState)
constexpr auto Plain::json_table() {
  using jsonrec::field;
  return jsonrec::record<Plain>("Plain", field("v", &Plain::v), field("account", &Plain::account),
                                field("created", &Plain::created), field("bundle", &Plain::bundle));
}
JSONREC_DEFINE(Plain)
}  // namespace zolt_client::inline state
