// The device vault key: 32 random bytes that encrypt the state file, kept as 64 lower-case hex
// digits in the desktop's credential store (the Secret Service), or in the file "vault.key" of the
// data folder when that store cannot be used.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"

namespace app::vault {

inline constexpr std::string_view kKeyFile = "vault.key";
inline constexpr std::string_view kService = "ZOLT";
inline constexpr std::string_view kUser = "vault-key";
inline constexpr std::string_view kFileCorrupt = "vault.key is corrupt";
inline constexpr std::string_view kEntryCorrupt = "keystore entry is corrupt";

// The credential store entry of the key (service "ZOLT", user "vault-key").
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  enum class Found { secret, missing, failed };
  struct Read {
    Found found = Found::failed;
    crypto::SecretBytes text;  // the stored text when found
  };
  // `missing` only when the store answered that it has no such entry; every other failure
  // (no store, locked, refused) is `failed`.
  virtual Read read() = 0;
  // True when the store took the text.
  virtual bool write(crypto::ByteView text) = 0;
  // Deletes the entry; failures, a missing entry included, are ignored.
  virtual void remove() = 0;
};

// The Secret Service of the session bus through libsecret, entry attributes service="ZOLT" and
// username="vault-key".
std::unique_ptr<KeyStore> secret_service();

struct Key {
  crypto::SecretBytes bytes;  // 32 bytes
  bool insecure = false;      // read from or written to "vault.key"
};

// The key of the data folder: "vault.key" when that file exists (it wins over the store), else
// the store's entry, else a new key written to the store and read back, else a new key written to
// a new "vault.key" (mode 0600, the folder 0700). A damaged stored key is an error, never a reason
// to make a new one. The error texts are what the commands answer.
std::expected<Key, std::string> load_or_create_key(const std::filesystem::path& folder, KeyStore& store);

// 64 hex digits (either case) between white space; anything else is none.
std::optional<crypto::SecretBytes> parse_key(std::string_view text);

// Deletes "vault.key" and the store entry; failures are ignored.
void remove_key(const std::filesystem::path& folder, KeyStore& store);

}  // namespace app::vault
