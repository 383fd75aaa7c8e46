#pragma once
// The engine's key store: every MLS secret and group state, a map from byte string to byte string
// behind one reader-writer lock, and its "ZOLTMLS1" blob, the whole store in one value. It also keeps which
// entries were written or erased since a point its saver names, so a save writes only those.
//
// Blob: "ZOLTMLS1", a big-endian u64 entry count, then per entry a u32 key length, the key, a u32
// value length and the value; keys in ascending byte order on writing.

#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "mls/key_store.hpp"
#include "zolt_core/error.hpp"

namespace zolt_core {

inline constexpr std::string_view kBlobMagic = "ZOLTMLS1";

using StoreMap = mls::BytesMap<crypto::SecretBytes>;

// Blob <-> map. Reading refuses every defect with Encoding "corrupt MLS state"; a repeated key
// keeps the later value and bytes after the last entry are ignored.
crypto::SecretBytes write_blob(const StoreMap& entries);
[[nodiscard]] std::expected<StoreMap, CoreError> read_blob(crypto::ByteView blob);

// A point in a store's changes: which store (a number of its own, new at each restore) and how
// many changes it had made by then.
struct StoreMark {
  std::uint64_t store = 0;
  std::uint64_t at = 0;
  bool operator==(const StoreMark&) const = default;
};

// One entry as it is now: its value, or nothing when it was erased.
struct StoreChange {
  crypto::Bytes key;
  std::optional<crypto::SecretBytes> value;
};

struct StoreChanges {
  StoreMark mark;                    // the store as of this answer
  bool whole = false;                // `changed` is every entry: the changes since could not be told
  std::vector<StoreChange> changed;  // ascending by key
};

// Where a key store's entries live when they are not all held in memory: the rows of the
// device's database. The store reads an entry from it when first asked for it and keeps a
// bounded number of bytes of what it read; what it changed it keeps until a save has put the
// change into the source (`changes_kept`).
class KeyStoreSource {
 public:
  virtual ~KeyStoreSource() = default;
  // The stored value of `key`, nothing when there is none.
  [[nodiscard]] virtual std::expected<std::optional<crypto::SecretBytes>, CoreError> read(
      crypto::ByteView key) = 0;
  // Every stored entry, in ascending byte order of the keys.
  [[nodiscard]] virtual std::expected<void, CoreError> for_each(
      const std::function<void(crypto::ByteView key, crypto::ByteView value)>& visit) = 0;
};

// How many bytes of entries read from a source (and not changed since) a store keeps.
inline constexpr std::size_t kResidentBytes = 48u << 20;

class KeyStore final : public mls::KeyStore {
 public:
  KeyStore();
  // A store over `source`: nothing is read until it is asked for.
  explicit KeyStore(std::shared_ptr<KeyStoreSource> source, std::size_t resident_bytes = kResidentBytes);

  [[nodiscard]] mls::Result<std::optional<crypto::SecretBytes>> get(crypto::ByteView key) const override;
  mls::Result<void> put(crypto::ByteView key, crypto::ByteView value) override;
  [[nodiscard]] mls::Result<void> erase(crypto::ByteView key) override;

  // The whole store as a blob, under the shared lock for the whole run.
  [[nodiscard]] std::expected<crypto::SecretBytes, CoreError> export_blob() const;
  // Replaces the contents with the blob's entries; on any defect the store is unchanged.
  [[nodiscard]] std::expected<void, CoreError> restore_blob(crypto::ByteView blob);
  std::size_t size() const;

  // The entries written or erased after `since` (one of this store's marks), under the shared
  // lock; every entry, `whole`, when `since` is another store's or its changes were let go.
  [[nodiscard]] std::expected<StoreChanges, CoreError> changes_since(std::optional<StoreMark> since) const;
  // The changes up to `mark` are kept elsewhere: they are let go, and a later ask from before
  // `mark` is answered whole.
  void changes_kept(StoreMark mark);
  // The store as it was made or last restored from a blob, before any change.
  StoreMark origin() const;
  // Of a store over a source: the bytes of the entries it holds that it read and did not change
  // since, which it lets go of first when it holds more than its bound.
  std::size_t resident_bytes() const;

 private:
  void changed(const crypto::Bytes& key);
  // Over a source: the whole store, the source's entries with this store's changes over them.
  [[nodiscard]] std::expected<StoreMap, CoreError> merged(std::unique_lock<std::shared_mutex>& lock) const;
  // Over a source: an entry read from it (or saved into it) is held as read; beyond the bound the
  // oldest read go. A changed entry is no longer held as read.
  void hold_read(const crypto::Bytes& key, std::size_t bytes) const;
  void not_read(const crypto::Bytes& key) const;
  void trim() const;

  mutable std::shared_mutex mutex_;
  // Over a source, `get` fills it with what it reads.
  mutable StoreMap map_;
  std::shared_ptr<KeyStoreSource> source_;
  // Over a source: keys erased whose rows the source may still hold, and the entries read from
  // the source and unchanged since, oldest first, with their bytes.
  mls::BytesSet erased_;
  struct ReadEntry {
    std::list<crypto::Bytes>::iterator at;
    std::size_t bytes = 0;
  };
  mutable std::list<crypto::Bytes> read_order_;
  mutable mls::BytesMap<ReadEntry> read_at_;
  mutable std::size_t read_bytes_ = 0;
  std::size_t resident_limit_ = kResidentBytes;
  std::uint64_t id_;
  std::uint64_t count_ = 0;  // changes made
  std::uint64_t kept_ = 0;   // changes up to this one are let go
  // Each key written or erased after `kept_`, with the number of its last change.
  mls::BytesMap<std::uint64_t> changed_;
};

}  // namespace zolt_core
