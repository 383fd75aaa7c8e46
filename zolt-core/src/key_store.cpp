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

void KeyStore::changed(const crypto::Bytes& key) {
  changed_.insert_or_assign(key, ++count_);
  if (changed_.size() > map_.size() + kChangedBeyond) {
    changed_.clear();
    kept_ = count_;
  }
}

mls::Result<std::optional<crypto::SecretBytes>> KeyStore::get(crypto::ByteView key) const {
  try {
    std::shared_lock lock(mutex_);
    auto it = map_.find(crypto::Bytes(key.begin(), key.end()));
    if (it == map_.end()) return std::optional<crypto::SecretBytes>{};
    return std::optional<crypto::SecretBytes>{it->second};
  } catch (const std::system_error&) {
    return mls::fail(kLockText);
  }
}

mls::Result<void> KeyStore::put(crypto::ByteView key, crypto::ByteView value) {
  try {
    std::unique_lock lock(mutex_);
    crypto::Bytes k(key.begin(), key.end());
    map_.insert_or_assign(k, crypto::SecretBytes(value.begin(), value.end()));
    changed(k);
    return {};
  } catch (const std::system_error&) {
    return mls::fail(kLockText);
  }
}

mls::Result<void> KeyStore::erase(crypto::ByteView key) {
  try {
    std::unique_lock lock(mutex_);
    crypto::Bytes k(key.begin(), key.end());
    if (map_.erase(k) != 0) changed(k);
    return {};
  } catch (const std::system_error&) {
    return mls::fail(kLockText);
  }
}

std::expected<crypto::SecretBytes, CoreError> KeyStore::export_blob() const {
  try {
    std::shared_lock lock(mutex_);
    return write_blob(map_);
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
  std::shared_lock lock(mutex_);
  return map_.size();
}

std::expected<StoreChanges, CoreError> KeyStore::changes_since(std::optional<StoreMark> since) const {
  try {
    std::shared_lock lock(mutex_);
    StoreChanges out;
    out.mark = {id_, count_};
    if (!since || since->store != id_ || since->at < kept_ || since->at > count_) {
      out.whole = true;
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
  std::erase_if(changed_, [&](const auto& e) { return e.second <= mark.at; });
  kept_ = mark.at;
}

StoreMark KeyStore::origin() const {
  std::shared_lock lock(mutex_);
  return {id_, 0};
}

}  // namespace zolt_core
