#pragma once
// The TLS presentation language as MLS uses it: big-endian integers and vectors whose length is a
// variable-size integer of 1, 2 or 4 bytes in its shortest form.
//
// `Reader` keeps a sticky failure: after the first malformed field every later read yields zero
// values, so decoders can read a whole structure and check `ok()` once at the end.

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "mls/error.hpp"

namespace mls {

using crypto::Bytes;
using crypto::ByteView;
using crypto::SecretBytes;

inline constexpr std::uint32_t kMaxVarint = (1u << 30) - 1;

// Byte-wise order (a prefix first) for maps and sets keyed by byte strings.
struct BytesLess {
  bool operator()(const Bytes& a, const Bytes& b) const noexcept {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return a[i] < b[i];
    return a.size() < b.size();
  }
};
template <class V>
using BytesMap = std::map<Bytes, V, BytesLess>;
using BytesSet = std::set<Bytes, BytesLess>;

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void varint(std::uint64_t v);
  void raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // opaque data<V>
  void opaque(ByteView bytes);
  // A vector whose elements `fill` writes; the length prefix is computed afterwards.
  template <class F>
  void vector(F&& fill) {
    Writer inner;
    fill(inner);
    if (inner.overflow_) overflow_ = true;
    opaque(inner.out_);
  }
  bool ok() const { return !overflow_; }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
  bool overflow_ = false;
};

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::uint32_t varint();
  Bytes raw(std::size_t n);
  Bytes opaque();
  // opaque data<V> that holds key material: read straight into a self-zeroing buffer.
  SecretBytes opaque_secret();
  // The body of a vector<V> as its own reader; the outer reader moves past it.
  Reader vector();

  bool ok() const { return error_.empty(); }
  bool empty() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return ok() ? data_.size() - pos_ : 0; }
  std::size_t position() const { return pos_; }
  ByteView consumed_since(std::size_t start) const { return data_.subspan(start, pos_ - start); }
  const std::string& error() const { return error_; }
  void set_error(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }
  // Takes the failure of a nested reader.
  void absorb(const Reader& inner) {
    if (!inner.ok()) set_error(inner.error());
  }
  // Fails unless every byte was read.
  void expect_end(const char* what);

 private:
  bool need(std::size_t n);
  ByteView data_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Reads every element of a vector<V> with `one(reader)`.
template <class F>
void read_vector(Reader& r, F&& one) {
  Reader sub = r.vector();
  while (sub.ok() && !sub.empty()) one(sub);
  r.absorb(sub);
}

// Decodes a whole byte string with `decode(Reader&, T&)`, refusing trailing bytes.
template <class T, class F>
Result<T> decode_all(ByteView data, const char* what, F&& decode) {
  Reader r(data);
  T value{};
  decode(r, value);
  r.expect_end(what);
  if (!r.ok()) return fail(std::string("decoding ") + what + ": " + r.error());
  return value;
}

}  // namespace mls
