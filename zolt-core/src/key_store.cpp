#include "zolt_core/key_store.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

namespace zolt_core {

namespace {

constexpr std::size_t kHeader = 16;
constexpr const char* kLockText = "storage lock";

// Writes `v` big-endian into `width` bytes at `at`.
void put_be(std::uint8_t* at, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v >>= 8) at[i] = static_cast<std::uint8_t>(v);
}

std::uint64_t get_be(crypto::ByteView in, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
  return v;
}

CoreError corrupt() {
  return CoreError::encoding("corrupt MLS state");
}

std::atomic<std::uint64_t> store_ids{0};

// Changes told apart at most this many keys beyond the entries held; past it they are let go and
// the next ask is answered whole (a store whose changes are never kept stays bounded).
constexpr std::size_t kChangedBeyond = 4096;

}  // namespace

crypto::SecretBytes write_blob(const StoreMap& entries) {
  std::size_t size = kHeader;
  for (const auto& [k, v] : entries) size += 8 + k.size() + v.size();
  // One buffer of the exact size, filled in place.
  crypto::SecretBytes out(size);
  std::uint8_t* p = out.data();
  std::memcpy(p, kBlobMagic.data(), kBlobMagic.size());
  put_be(p + 8, entries.size(), 8);
  p += kHeader;
  // The map's order is the blob's: byte-wise, a prefix first.
  auto field = [&p](crypto::ByteView bytes) {
    put_be(p, bytes.size(), 4);
    if (!bytes.empty()) std::memcpy(p + 4, bytes.data(), bytes.size());
    p += 4 + bytes.size();
  };
  for (const auto& [k, v] : entries) {
    field(k);
    field(v);
  }
  return out;
}

std::expected<StoreMap, CoreError> read_blob(crypto::ByteView blob) {
  if (blob.size() < kHeader || !std::equal(kBlobMagic.begin(), kBlobMagic.end(), blob.begin()))
    return std::unexpected(corrupt());
  std::uint64_t count = get_be(blob, 8, 8);
  // A node map reserves nothing up front, so a huge claimed count costs no memory; it fails
  // as soon as the entries run out.
  StoreMap map;
  std::size_t pos = kHeader;
  // One length-prefixed field, when both the length and the bytes fit without overflow.
  auto field = [&]() -> std::optional<crypto::ByteView> {
    if (blob.size() - pos < 4) return std::nullopt;
    std::uint64_t len = get_be(blob, pos, 4);
    pos += 4;
    if (len > blob.size() - pos) return std::nullopt;
    crypto::ByteView bytes = blob.subspan(pos, len);
    pos += len;
    return bytes;
  };
  for (std::uint64_t i = 0; i < count; ++i) {
    auto key = field();
    if (!key) return std::unexpected(corrupt());
    auto value = field();
    if (!value) return std::unexpected(corrupt());
    map.insert_or_assign(crypto::Bytes(key->begin(), key->end()),
                         crypto::SecretBytes(value->begin(), value->end()));
  }
  return map;
}

KeyStore::KeyStore() : id_(++store_ids) {}

KeyStore::KeyStore(std::shared_ptr<KeyStoreSource> source, std::size_t resident_bytes)
    : source_(std::move(source)), resident_limit_(resident_bytes), id_(++store_ids) {}

void KeyStore::changed(const crypto::Bytes& key) {
  changed_.insert_or_assign(key, ++count_);
  // Over a source every changed key is held (its value, or as erased), so this never lets go.
  if (changed_.size() > map_.size() + erased_.size() + kChangedBeyond) {
    changed_.clear();
    kept_ = count_;
  }
}

void KeyStore::hold_read(const crypto::Bytes& key, std::size_t bytes) const {
  if (read_at_.contains(key)) return;
  read_order_.push_back(key);
  read_at_.emplace(key, ReadEntry{std::prev(read_order_.end()), bytes});
  read_bytes_ += bytes;
}

void KeyStore::not_read(const crypto::Bytes& key) const {
  auto it = read_at_.find(key);
  if (it == read_at_.end()) return;
  read_bytes_ -= it->second.bytes;
  read_order_.erase(it->second.at);
  read_at_.erase(it);
}

void KeyStore::trim() const {
  while (read_bytes_ > resident_limit_ && !read_order_.empty()) {
    const crypto::Bytes key = read_order_.front();
    not_read(key);
    map_.erase(key);
  }
}

mls::Result<std::optional<crypto::SecretBytes>> KeyStore::get(crypto::ByteView key) const {
  try {
    crypto::Bytes k(key.begin(), key.end());
    {
      std::unique_lock lock(mutex_);
      auto it = map_.find(k);
      if (it != map_.end()) {
        // Read again: the newest of what is held.
        if (auto at = read_at_.find(k); at != read_at_.end())
          read_order_.splice(read_order_.end(), read_order_, at->second.at);
        return std::optional<crypto::SecretBytes>{it->second};
      }
      if (!source_ || erased_.contains(k)) return std::optional<crypto::SecretBytes>{};
    }
    // Read without the lock; a change made meanwhile wins over what was read.
    auto read = source_->read(key);
    if (!read) return mls::fail_state(read.error().text());
    std::unique_lock lock(mutex_);
    if (auto it = map_.find(k); it != map_.end()) return std::optional<crypto::SecretBytes>{it->second};
    if (erased_.contains(k) || !*read) return std::optional<crypto::SecretBytes>{};
    map_.emplace(k, **read);
    hold_read(k, k.size() + (*read)->size());
    trim();
    return std::move(*read);
  } catch (const std::system_error&) {
    return mls::fail_state(kLockText);
  }
}

mls::Result<void> KeyStore::put(crypto::ByteView key, crypto::ByteView value) {
  try {
    std::unique_lock lock(mutex_);
    crypto::Bytes k(key.begin(), key.end());
    map_.insert_or_assign(k, crypto::SecretBytes(value.begin(), value.end()));
    if (source_) {
      not_read(k);
      erased_.erase(k);
    }
    changed(k);
    return {};
  } catch (const std::system_error&) {
    return mls::fail_state(kLockText);
  }
}

mls::Result<void> KeyStore::erase(crypto::ByteView key) {
  try {
    std::unique_lock lock(mutex_);
    crypto::Bytes k(key.begin(), key.end());
    if (source_) {
      // The source may hold it even when it was never read.
      not_read(k);
      map_.erase(k);
      erased_.insert(k);
      changed(k);
    } else if (map_.erase(k) != 0) {
      changed(k);
    }
    return {};
  } catch (const std::system_error&) {
    return mls::fail_state(kLockText);
  }
}

std::expected<StoreMap, CoreError> KeyStore::merged(std::unique_lock<std::shared_mutex>& lock) const {
  // The source is read without the lock: a save that holds the source while it tells this store
  // its changes are kept must not wait for a reader that waits for the source.
  const StoreMap overlay = map_;
  const mls::BytesSet erased = erased_;
  const std::shared_ptr<KeyStoreSource> source = source_;
  lock.unlock();
  StoreMap out;
  auto read = source->for_each([&](crypto::ByteView k, crypto::ByteView v) {
    out.insert_or_assign(crypto::Bytes(k.begin(), k.end()), crypto::SecretBytes(v.begin(), v.end()));
  });
  lock.lock();
  if (!read) return std::unexpected(read.error());
  for (const auto& k : erased) out.erase(k);
  for (const auto& [k, v] : overlay) out.insert_or_assign(k, v);
  return out;
}

std::expected<crypto::SecretBytes, CoreError> KeyStore::export_blob() const {
  try {
    std::unique_lock lock(mutex_);
    if (!source_) return write_blob(map_);
    auto all = merged(lock);
    if (!all) return std::unexpected(all.error());
    return write_blob(*all);
  } catch (const std::system_error&) {
    return std::unexpected(CoreError::crypto_provider(kLockText));
  }
}

std::expected<void, CoreError> KeyStore::restore_blob(crypto::ByteView blob) {
  try {
    std::unique_lock lock(mutex_);
    auto read = read_blob(blob);
    if (!read) return std::unexpected(read.error());
    map_ = std::move(*read);
    // The blob is the whole store: nothing is read from a source any more.
    source_.reset();
    erased_.clear();
    read_order_.clear();
    read_at_.clear();
    read_bytes_ = 0;
    // Another store from here on: no mark of before describes it.
    id_ = ++store_ids;
    count_ = 0;
    kept_ = 0;
    changed_.clear();
    return {};
  } catch (const std::system_error&) {
    return std::unexpected(CoreError::crypto_provider(kLockText));
  }
}

std::size_t KeyStore::size() const {
  std::unique_lock lock(mutex_);
  if (!source_) return map_.size();
  auto all = merged(lock);
  return all ? all->size() : map_.size();
}

std::size_t KeyStore::resident_bytes() const {
  std::shared_lock lock(mutex_);
  return read_bytes_;
}

std::expected<StoreChanges, CoreError> KeyStore::changes_since(std::optional<StoreMark> since) const {
  try {
    std::unique_lock lock(mutex_);
    StoreChanges out;
    out.mark = {id_, count_};
    if (!since || since->store != id_ || since->at < kept_ || since->at > count_) {
      out.whole = true;
      if (source_) {
        // The entries as of the mark: the changes held then, over the source.
        auto all = merged(lock);
        if (!all) return std::unexpected(all.error());
        out.changed.reserve(all->size());
        for (auto& [k, v] : *all) out.changed.push_back({k, std::move(v)});
        return out;
      }
      out.changed.reserve(map_.size());
      for (const auto& [k, v] : map_) out.changed.push_back({k, v});
      return out;
    }
    for (const auto& [k, n] : changed_) {
      if (n <= since->at) continue;
      auto it = map_.find(k);
      out.changed.push_back(
          {k, it == map_.end() ? std::nullopt : std::optional<crypto::SecretBytes>(it->second)});
    }
    return out;
  } catch (const std::system_error&) {
    return std::unexpected(CoreError::crypto_provider(kLockText));
  }
}

void KeyStore::changes_kept(StoreMark mark) {
  std::unique_lock lock(mutex_);
  if (mark.store != id_ || mark.at <= kept_ || mark.at > count_) return;
  for (auto it = changed_.begin(); it != changed_.end();) {
    if (it->second > mark.at) {
      ++it;
      continue;
    }
    // In the source now: what was put is held as read, what was erased is gone from it.
    if (source_) {
      if (auto v = map_.find(it->first); v != map_.end())
        hold_read(it->first, it->first.size() + v->second.size());
      erased_.erase(it->first);
    }
    it = changed_.erase(it);
  }
  kept_ = mark.at;
  if (source_) trim();
}

StoreMark KeyStore::origin() const {
  std::shared_lock lock(mutex_);
  return {id_, 0};
}

}  // namespace zolt_core
