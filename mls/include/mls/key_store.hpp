#pragma once
// Where the library keeps every secret and every group's state: a map from byte-string keys to
// byte-string values that the application can export and restore as a whole.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "mls/codec.hpp"

namespace mls {

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  [[nodiscard]] virtual Result<std::optional<SecretBytes>> get(ByteView key) const = 0;
  virtual Result<void> put(ByteView key, ByteView value) = 0;
  [[nodiscard]] virtual Result<void> erase(ByteView key) = 0;
};

// The in-memory store behind one reader-writer lock.
class MemoryKeyStore final : public KeyStore {
 public:
  [[nodiscard]] Result<std::optional<SecretBytes>> get(ByteView key) const override;
  Result<void> put(ByteView key, ByteView value) override;
  [[nodiscard]] Result<void> erase(ByteView key) override;

  // Every entry, in ascending byte order of the keys, read under one shared lock.
  std::vector<std::pair<Bytes, SecretBytes>> entries() const;
  // Replaces the whole contents under one exclusive lock.
  void replace(BytesMap<SecretBytes> entries);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  BytesMap<SecretBytes> map_;
};

// Record keys. Each names its kind so records of different kinds never collide.
Bytes group_record_key(ByteView group_id);
Bytes key_package_record_key(ByteView key_package_ref);
Bytes signature_record_key(ByteView signature_public_key);

// Records start with a 16-bit format version so that later versions can still read them.
inline constexpr std::uint16_t kRecordVersion = 1;

}  // namespace mls
