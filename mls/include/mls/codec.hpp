#pragma once
// The TLS presentation language as MLS uses it: big-endian integers and vectors whose length is a
// variable-size integer of 1, 2 or 4 bytes in its shortest form.
//
// `Reader` keeps a sticky failure: after the first malformed field every later read yields zero
// values, so decoders can read a whole structure and check `ok()` once at the end.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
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
  // A writer that keeps nothing and only counts the bytes it would write, so that a large
  // encoding can be written once into a buffer of its exact size.
  static Writer counter() {
    Writer w;
    w.counting_ = true;
    return w;
  }
  void reserve(std::size_t n) {
    if (!counting_) out_.reserve(n);
  }

  void u8(std::uint8_t v) {
    if (counting_) {
      ++count_;
    } else {
      out_.push_back(v);
    }
  }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void varint(std::uint64_t v);
  void raw(ByteView bytes) {
    if (counting_) {
      count_ += bytes.size();
    } else {
      out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
  }
  // opaque data<V>
  void opaque(ByteView bytes);
  // A vector whose elements `fill` writes. They go straight into this writer behind room for the
  // longest length prefix, which is then written and the elements moved up to it.
  template <class F>
  void vector(F&& fill) {
    std::size_t start = size();
    if (!counting_) out_.insert(out_.end(), 4, 0);
    fill(*this);
    close_vector(start);
  }
  bool ok() const { return !overflow_; }
  // Bytes written (or counted) so far.
  std::size_t size() const { return counting_ ? count_ : out_.size(); }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void close_vector(std::size_t start);

  Bytes out_;
  bool overflow_ = false;
  bool counting_ = false;
  std::size_t count_ = 0;
};

// The encoding `write(Writer&)` makes, in one buffer of its exact size.
template <class F>
Bytes write_exact(F&& write) {
  Writer count = Writer::counter();
  write(count);
  Writer w;
  w.reserve(count.size());
  write(w);
  return w.take();
}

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
[[nodiscard]] Result<T> decode_all(ByteView data, const char* what, F&& decode) {
  Reader r(data);
  T value{};
  decode(r, value);
  r.expect_end(what);
  if (!r.ok()) return fail_decode(std::string("decoding ") + what + ": " + r.error());
  return value;
}

}  // namespace mls
