/*
 * Turns recovery words into the backup's encryption and signing keys, and uses the first to seal
 * or open the backup file. Words pass through derive_keys into BackupKeys, whose stored form sits
 * in BackupState; keys() reads it back from there and falls to the phrase only when no record
 * exists. seal and open share one byte layout and one associated data, so a change to either must
 * be made in both.
 */
#include "zolt_client/backup/keys.hpp"

#include <algorithm>

#include "bip39/mnemonic.hpp"
#include "zolt_client/backup/phrase.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/labels.hpp"

namespace zolt_client::backup {

namespace labels = zolt_proto::labels;

std::string BackupKeys::public_text() const {
  return zolt_proto::b64_encode(signing.public_key);
}

StoredKeys BackupKeys::stored() const {
  return StoredKeys::from_keys(enc, signing.seed);
}

std::expected<BackupKeys, Error> derive_keys(const std::vector<KeyText>& words) {
  const KeyText sentence = join_words(words);
  auto entropy = bip39::mnemonic_to_entropy(sentence.view());
  // The length test matters on its own: a valid 12-word mnemonic decodes to 16 bytes and is
  // refused here.
  if (!entropy || entropy->size() != 32) return std::unexpected(Error::invalid("bad recovery phrase"));
  const crypto::SecretBytes prk = crypto::hkdf_extract(crypto::view(labels::kBackupKdfSalt), *entropy);
  // One extracted key feeds both expansions; only the differing info labels keep the encryption
  // key and the signing seed apart. Changing the salt or a label gives other keys for the same
  // words, and existing backups would no longer open.
  auto enc = crypto::hkdf_expand(prk, crypto::view(labels::kBackupEncInfo), 32);
  auto seed = crypto::hkdf_expand(prk, crypto::view(labels::kRecoverySigInfo), 32);
  if (!enc || !seed) return std::unexpected(Error::crypto("hkdf"));
  return BackupKeys{std::move(*enc), crypto::ed25519_from_seed(*seed)};
}

std::optional<BackupKeys> load(const StoredKeys& stored) {
  auto decoded = stored.load();
  if (!decoded) return std::nullopt;
  return BackupKeys{std::move(decoded->enc), crypto::ed25519_from_seed(decoded->recovery)};
}

std::optional<BackupKeys> keys(const BackupState& backup) {
  if (backup.keys) return load(*backup.keys);
  // Derived again on each call, since the state is const here and the result is not written back.
  if (backup.phrase) {
    auto derived = derive_keys(backup.phrase->words);
    if (derived) return std::move(*derived);
  }
  return std::nullopt;
}

std::expected<void, Error> set_phrase(BackupState& backup, const std::vector<KeyText>* words) {
  if (!words) {
    backup.phrase.reset();
    backup.keys.reset();
    return {};
  }
  // Derived before backup is touched, so a failure leaves the old phrase and keys in place.
  auto derived = derive_keys(*words);
  if (!derived) return std::unexpected(std::move(derived.error()));
  backup.take_phrase(RecoveryPhrase{*words}, derived->stored());
  return {};
}

Status status(const BackupState& backup) {
  Status s;
  // On once the server accepted an upload under the phrase in force: until then the person is
  // offered the set-up again.
  s.enabled = !backup.upload_pending() && keys(backup).has_value();
  s.phrase_on_device = backup.phrase.has_value();
  if (backup.last != 0) s.last_backup = backup.last;
  s.bytes = backup.bytes;
  return s;
}

std::expected<void, Error> forget_phrase(State& state) {
  BackupState& backup = state.backup;
  // The keys have to be stored as the phrase goes, because keys() would otherwise have nothing
  // left to derive them from.
  if (!backup.keys && backup.phrase) {
    auto derived = derive_keys(backup.phrase->words);
    if (!derived) return std::unexpected(std::move(derived.error()));
    backup.remove_phrase(derived->stored());
  } else {
    backup.phrase.reset();
  }
  return state.save();
}

namespace {
// Binds a file to its account: sealed for one account, it does not authenticate for another even
// under the same key. The inner copy returns the position just after the magic, where the account
// begins.
crypto::Bytes associated_data(std::string_view account) {
  crypto::Bytes ad(kMagic.size() + account.size());
  std::copy(account.begin(), account.end(), std::copy(kMagic.begin(), kMagic.end(), ad.begin()));
  return ad;
}
}  // namespace

std::expected<crypto::Bytes, Error> seal(crypto::ByteView enc, std::string_view account,
                                         crypto::ByteView plain) {
  if (enc.size() != 32) return std::unexpected(Error::crypto("backup encryption"));
  crypto::Bytes nonce = crypto::random_bytes(kNonceBytes);
  crypto::Bytes sealed = crypto::xchacha20poly1305_seal(enc, nonce, associated_data(account), plain);
  // The sealed part already includes the 16-byte tag: 100 bytes of plaintext make 8 + 24 + 116 =
  // 148.
  crypto::Bytes file(kMagic.size() + nonce.size() + sealed.size());
  auto at = std::copy(kMagic.begin(), kMagic.end(), file.begin());
  at = std::copy(nonce.begin(), nonce.end(), at);
  std::copy(sealed.begin(), sealed.end(), at);
  return file;
}

std::expected<crypto::SecretBytes, Error> open(crypto::ByteView enc, std::string_view account,
                                               crypto::ByteView file) {
  // The size is tested first, which keeps the comparison and both subspans inside the file.
  // Exactly 48 bytes passes, being an empty plaintext.
  if (file.size() < kFileOverhead || !std::equal(kMagic.begin(), kMagic.end(), file.begin()))
    return std::unexpected(Error::protocol("not a ZOLT backup"));
  // The nonce is bytes 8 to 31; ciphertext and tag start at byte 32.
  auto plain = crypto::xchacha20poly1305_open(enc, file.subspan(8, kNonceBytes), associated_data(account),
                                              file.subspan(8 + kNonceBytes));
  if (!plain) return std::unexpected(Error::invalid("this recovery phrase does not open the backup"));
  return std::move(*plain);
}

}  // namespace zolt_client::backup
