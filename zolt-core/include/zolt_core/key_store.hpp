#pragma once
// The engine's key store: every MLS secret and group state, a map from byte string to byte string
// behind one reader-writer lock, and its "ZOLTMLS1" blob for the state file.
//
// Blob: "ZOLTMLS1", a big-endian u64 entry count, then per entry a u32 key length, the key, a u32
// value length and the value; keys in ascending byte order on writing.

#include <expected>
#include <shared_mutex>

#include "mls/key_store.hpp"
#include "zolt_core/error.hpp"

namespace zolt_core {

inline constexpr std::string_view kBlobMagic = "ZOLTMLS1";

using StoreMap = mls::BytesMap<crypto::SecretBytes>;

// Blob <-> map. Reading refuses every defect with Encoding "corrupt MLS state"; a repeated key
// keeps the later value and bytes after the last entry are ignored.
crypto::SecretBytes write_blob(const StoreMap& entries);
std::expected<StoreMap, CoreError> read_blob(crypto::ByteView blob);

class KeyStore final : public mls::KeyStore {
 public:
  mls::Result<std::optional<crypto::SecretBytes>> get(crypto::ByteView key) const override;
  mls::Result<void> put(crypto::ByteView key, crypto::ByteView value) override;
  mls::Result<void> erase(crypto::ByteView key) override;

  // The whole store as a blob, under the shared lock for the whole run.
  std::expected<crypto::SecretBytes, CoreError> export_blob() const;
  // Replaces the contents with the blob's entries; on any defect the store is unchanged.
  std::expected<void, CoreError> restore_blob(crypto::ByteView blob);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  StoreMap map_;
};

}  // namespace zolt_core
