/*
 * Keeps secrets in an in-memory map behind a reader-writer lock, and builds the byte keys under
 * which records are filed. Lookups share the lock, while changes hold it exclusively. Bytes are
 * copied in and out, so a returned value stays valid after the map changes. Different prefixes
 * keep the kinds of record apart within one store.
 */
#include "mls/key_store.hpp"

#include <mutex>

namespace mls {

Result<std::optional<SecretBytes>> MemoryKeyStore::get(ByteView key) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(Bytes(key.begin(), key.end()));
  if (it == map_.end()) return std::optional<SecretBytes>{};
  return std::optional<SecretBytes>{it->second};
}

Result<void> MemoryKeyStore::put(ByteView key, ByteView value) {
  std::unique_lock lock(mutex_);
  // Overwrites an existing value under the same key.
  map_[Bytes(key.begin(), key.end())] = SecretBytes(value.begin(), value.end());
  return {};
}

Result<void> MemoryKeyStore::erase(ByteView key) {
  std::unique_lock lock(mutex_);
  // Erasing an absent key changes nothing and still succeeds.
  map_.erase(Bytes(key.begin(), key.end()));
  return {};
}

std::vector<std::pair<Bytes, SecretBytes>> MemoryKeyStore::entries() const {
  std::shared_lock lock(mutex_);
  return {map_.begin(), map_.end()};
}

void MemoryKeyStore::replace(BytesMap<SecretBytes> entries) {
  std::unique_lock lock(mutex_);
  // Swaps the whole content under one lock, so readers see the old set or the new one, not a
  // mixture.
  map_ = std::move(entries);
}

std::size_t MemoryKeyStore::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

namespace {
// Appends the raw id to the prefix: a 2-byte group id after "mls/group/" gives a 12-byte key.
Bytes prefixed(std::string_view prefix, ByteView id) {
  Bytes out = crypto::to_bytes(prefix);
  out.insert(out.end(), id.begin(), id.end());
  return out;
}
}  // namespace

Bytes group_record_key(ByteView group_id) {
  return prefixed("mls/group/", group_id);
}
Bytes key_package_record_key(ByteView ref) {
  return prefixed("mls/key_package/", ref);
}
Bytes signature_record_key(ByteView pub) {
  return prefixed("mls/signature_key/", pub);
}

}  // namespace mls
