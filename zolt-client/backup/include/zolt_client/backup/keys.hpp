#pragma once
// The keys of the backup, derived from the recovery phrase: the file's encryption key and the
// Ed25519 recovery signing key whose public half names the backup towards the messaging server and
// the contacts. Their stored form, the state operations every backup command uses, and the
// "ZOLTBK01" file.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/crypto.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/state/backup.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::backup {

// The file's first 8 bytes; also the start of its associated data.
inline constexpr std::string_view kMagic = "ZOLTBK01";
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kFileOverhead = 8 + kNonceBytes + kTagBytes;  // 48

// In memory only; both secrets are wiped when the value goes.
struct BackupKeys {
  crypto::SecretBytes enc;         // 32-byte XChaCha20-Poly1305 key
  crypto::Ed25519KeyPair signing;  // from a 32-byte seed

  // Standard padded base64 of the 32-byte recovery public key (44 characters).
  std::string public_text() const;
  StoredKeys stored() const;
};

// HKDF-SHA256 over the phrase's 32 bytes of entropy with the backup salt; the two expansions give
// the encryption key and the signing seed. Invalid "bad recovery phrase" when the words are not a
// valid mnemonic.
[[nodiscard]] std::expected<BackupKeys, Error> derive_keys(const std::vector<KeyText>& words);

// The stored form decoded; none unless both texts are strict base64 of 32 bytes.
std::optional<BackupKeys> load(const StoredKeys& stored);

// Stored keys when there are any (an undecodable record gives none, whatever the phrase),
// otherwise the keys of the stored phrase.
std::optional<BackupKeys> keys(const BackupState& backup);

// The phrase in force from now on with its keys, or (no words) backup's phrase and keys cleared.
// A phrase whose keys do not derive changes nothing. Does not save.
[[nodiscard]] std::expected<void, Error> set_phrase(BackupState& backup, const std::vector<KeyText>* words);

struct Status {
  bool enabled = false;  // keys in force, and an upload under them accepted
  bool phrase_on_device = false;
  std::optional<std::uint64_t> last_backup;  // unix seconds, none before the first upload
  std::uint64_t bytes = 0;

  friend bool operator==(const Status&, const Status&) = default;
};
Status status(const BackupState& backup);

// Removes the phrase from this device, storing its keys first when none are stored, then saves.
[[nodiscard]] std::expected<void, Error> forget_phrase(State& state);

// magic, a fresh 24-byte nonce, the ciphertext with its tag; the associated data is the magic
// followed by the account id.
[[nodiscard]] std::expected<crypto::Bytes, Error> seal(crypto::ByteView enc, std::string_view account,
                                                       crypto::ByteView plain);
// Protocol "not a ZOLT backup" for a short file or another magic; Invalid "this recovery phrase does
// not open the backup" when it does not authenticate.
[[nodiscard]] std::expected<crypto::SecretBytes, Error> open(crypto::ByteView enc, std::string_view account,
                                                             crypto::ByteView file);

}  // namespace zolt_client::backup
