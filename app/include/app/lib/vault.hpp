// The device vault key: 32 random bytes the state database's key derives from, kept as 64
// lower-case hex digits in the desktop's credential store (the Secret Service), or in the file
// "vault.key" of the data folder when that store cannot be used.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "zolt_client/state/fwd.hpp"

namespace app::vault {

inline constexpr std::string_view kKeyFile = "vault.key";
inline constexpr std::string_view kService = "ZOLT";
inline constexpr std::string_view kUser = "vault-key";
// The user of the entry beside the key that keeps how far the folder's state got.
inline constexpr std::string_view kAgeUser = "saves";
inline constexpr std::string_view kFileCorrupt = "vault.key is corrupt";
inline constexpr std::string_view kEntryCorrupt = "keystore entry is corrupt";
inline constexpr std::string_view kEntryUnread = "keystore entry could not be read";
inline constexpr std::string_view kAgeUnread =
    "the keystore entry of how far this device's data got could not be read";

// The credential store entry of one data folder's key (service "ZOLT", user "vault-key", and the
// folder, so that two data folders of one desktop session never share or replace each other's key),
// and beside it the entry of how far the folder's state got (user "saves").
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  enum class Found { secret, missing, failed };
  struct Read {
    Found found = Found::failed;
    crypto::SecretBytes text;  // the stored text when found
    std::string why = {};      // the store's own words when it failed, or empty
  };
  // `missing` only when the store answered that it has no such entry; every other failure
  // (no store, locked, refused) is `failed`.
  virtual Read read(const std::filesystem::path& folder) = 0;
  // True when the store took the text.
  virtual bool write(const std::filesystem::path& folder, crypto::ByteView text) = 0;
  // Deletes the entry, and the one beside it below; failures, a missing entry included, are
  // ignored.
  virtual void remove(const std::filesystem::path& folder) = 0;

  // The entry beside the key that keeps how far the folder's state got (`age_proof`), read and
  // written as the key's. A store that keeps no such entry fails both.
  virtual Read read_age(const std::filesystem::path& folder) {
    (void)folder;
    return {};
  }
  virtual bool write_age(const std::filesystem::path& folder, crypto::ByteView text) {
    (void)folder;
    (void)text;
    return false;
  }
};

// The Secret Service of the session bus through libsecret, entry attributes service="ZOLT",
// username="vault-key" and folder=`entry_folder`. An entry of an older build without the folder
// attribute is taken over by a folder that holds a stored state but no entry of its own (the key of
// that state), and left in place for other folders that may rely on it.
std::unique_ptr<KeyStore> secret_service();

// The folder attribute of a data folder's entry: its absolute path with symbolic links resolved as
// far as it exists, so that one folder named two ways has one entry.
std::string entry_folder(const std::filesystem::path& folder);

struct Key {
  crypto::SecretBytes bytes;  // 32 bytes
  bool insecure = false;      // read from or written to "vault.key"
};

// The key of the data folder: "vault.key" when that file exists (it wins over the store), else
// the store's entry, else a new key written to the store and read back, else a new key written to
// a new "vault.key" (mode 0600, the folder 0700). A damaged stored key is an error, never a reason
// to make a new one; so is a store that fails to answer (locked, not running yet) while the
// folder holds a stored state, whose key can only be in that store: nothing is written then, and a
// later try with the store back finds the key. The error texts are what the commands answer.
[[nodiscard]] std::expected<Key, std::string> load_or_create_key(const std::filesystem::path& folder,
                                                                 KeyStore& store);

// 64 hex digits (either case) between white space; anything else is none.
std::optional<crypto::SecretBytes> parse_key(std::string_view text);

// Deletes "vault.key" and the store entry; failures are ignored.
void remove_key(const std::filesystem::path& folder, KeyStore& store);

// The proof of the folder's state's age kept in the store's entry beside the key, as the text
// "{device id} {save number}" (an entry of another device, as a sign-in before this one left it,
// counts as none); none when the store cannot keep it (the server keeps it then). Only for a key
// the store holds: a "vault.key" beside the state proves nothing about its age.
std::shared_ptr<zolt_client::AgeProof> age_proof(const std::filesystem::path& folder,
                                                 std::shared_ptr<KeyStore> store, std::string device_id);

}  // namespace app::vault
