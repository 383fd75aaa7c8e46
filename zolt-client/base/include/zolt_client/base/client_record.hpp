#pragma once
// Records of the client kept in the MLS store beside the groups, so that they are saved and
// restored with them: each kind is one `ClientRecord`, declared once with its name (a whole name,
// or a prefix that a key completes: "outgoing/" and a conversation id) and its value's type, and
// every read and write goes through it. A record that cannot be read counts as absent, with a
// warning; writing an empty list erases the record. Without an engine nothing is stored.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"
#include "zolt_client/base/json.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/base/mls.hpp"

namespace zolt_client::inline base {

// A value as the record toolkit's JSON text.
template <class T>
struct JsonRecordCodec {
  static std::string encode(const T& value) { return json::write(value); }
  [[nodiscard]] static std::expected<T, std::string> decode(crypto::ByteView bytes) {
    auto read = json::read<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!read) return std::unexpected(read.error().text());
    return std::move(*read);
  }
};

// A count as eight bytes, most significant first.
struct CountRecordCodec {
  static crypto::Bytes encode(std::uint64_t count) {
    crypto::Bytes out(8);
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(count >> (56 - 8 * i));
    return out;
  }
  [[nodiscard]] static std::expected<std::uint64_t, std::string> decode(crypto::ByteView bytes) {
    if (bytes.size() != 8) return std::unexpected(std::string("not eight bytes"));
    std::uint64_t n = 0;
    for (std::uint8_t b : bytes) n = (n << 8) | b;
    return n;
  }
};

// A mark whose presence is all it says, stored as "1".
struct RecordMark {};
struct MarkRecordCodec {
  static std::string encode(RecordMark) { return "1"; }
  [[nodiscard]] static std::expected<RecordMark, std::string> decode(crypto::ByteView) {
    return RecordMark{};
  }
};

template <class T, class Codec = JsonRecordCodec<T>>
class ClientRecord {
 public:
  // `what` names the record in warnings; `target` is the log target they go to.
  constexpr ClientRecord(std::string_view name, std::string_view target, std::string_view what)
      : name_(name), target_(target), what_(what) {}

  // The record's name: the declared name followed by the key.
  std::string name(std::string_view key = {}) const {
    std::string out;
    out.reserve(name_.size() + key.size());
    out.append(name_).append(key);
    return out;
  }

  bool stored(const MlsAccess* engine, std::string_view key = {}) const {
    return engine && engine->client_record(name(key)).has_value();
  }

  // The stored value; nothing when there is none or it does not read.
  std::optional<T> read(const MlsAccess* engine, std::string_view key = {}) const {
    if (!engine) return std::nullopt;
    auto bytes = engine->client_record(name(key));
    if (!bytes) return std::nullopt;
    auto value = Codec::decode(crypto::ByteView(bytes->data(), bytes->size()));
    if (!value) {
      log::warn(target_, std::string(what_) + " (" + name(key) + ") could not be read: " + value.error());
      return std::nullopt;
    }
    return std::move(*value);
  }

  // The stored value, or an empty one.
  T read_or_empty(const MlsAccess* engine, std::string_view key = {}) const {
    auto value = read(engine, key);
    return value ? std::move(*value) : T{};
  }

  // Replaces the record (a list with nothing in it erases it); written to the state database by
  // the next save.
  void write(MlsAccess* engine, const T& value, std::string_view key = {}) const {
    if (!engine) return;
    if constexpr (requires { value.empty(); }) {
      if (value.empty()) {
        engine->erase_client_record(name(key));
        return;
      }
    }
    const auto bytes = Codec::encode(value);
    const crypto::ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (auto put = engine->put_client_record(name(key), view); !put)
      log::warn(target_, std::string(what_) + " (" + name(key) + ") could not be kept: " + put.error().text);
  }

  void erase(MlsAccess* engine, std::string_view key = {}) const {
    if (engine) engine->erase_client_record(name(key));
  }

 private:
  std::string_view name_;
  std::string_view target_;
  std::string_view what_;
};

}  // namespace zolt_client::inline base
