/*
 * Writes JSON straight into a secret byte buffer, so the text is built where growth goes through
 * the zeroing allocator. `SecretWriter` keeps the vector enlarged and counts the written bytes
 * itself; each primitive asks for room, writes through a raw pointer and advances the count, and
 * `finish` trims the vector to the text. On top of these primitives, `put_value` and `put_content`
 * walk two kinds of JSON tree recursively.
 */
#include "zolt_client/lib/secret_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace zolt_client {
namespace {

// 1 for the bytes a JSON string carries as they are.
constexpr std::array<std::uint8_t, 256> kPlain = [] {
  std::array<std::uint8_t, 256> t{};
  // Bytes from 0x80 up count as plain, so UTF-8 sequences are copied through unescaped and are not
  // validated here.
  for (int c = 0x20; c < 256; ++c) t[static_cast<std::size_t>(c)] = 1;
  t['"'] = 0;
  t['\\'] = 0;
  return t;
}();

}  // namespace

// Bytes already in `out` are kept and the text is appended after them.
SecretWriter::SecretWriter(crypto::SecretBytes& out) : out_(out), size_(out.size()) {
  // From here on the vector's size is its writable room; `size_` is what was written.
  out_.resize(out_.capacity());
}

// At least doubles, so repeated small writes stay cheap, and adds 64 spare bytes when one request
// is larger than that. With size 100, 90 written and n = 200, the new size is max(200, 354) = 354.
// Pointers obtained earlier are invalid afterwards.
void SecretWriter::grow(std::size_t n) {
  // The old block goes back through the zeroing allocator.
  out_.resize(std::max(2 * out_.size(), size_ + n + 64));
}

// Cuts the vector back to the written length. A second call does nothing.
void SecretWriter::finish() {
  if (done_) return;
  done_ = true;
  out_.resize(size_);
}

void SecretWriter::unsigned_(std::uint64_t v) {
  // 24 bytes hold any 64-bit value: the longest unsigned one has 20 digits, and the lowest signed
  // one has 19 digits and a sign. `to_chars` adds no terminator, so the pointer difference is the
  // exact length.
  char* p = room(24);
  size_ += static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p);
}

void SecretWriter::signed_(std::int64_t v) {
  char* p = room(24);
  size_ += static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p);
}

void SecretWriter::floating(double v) {
  // JSON has no spelling for infinity or NaN, so both become null.
  if (!std::isfinite(v)) return null();
  std::string text = jsonrec::format_double(v);
  raw(text);
}

void SecretWriter::number(const jsonrec::Number& v) {
  switch (v.type) {
    case jsonrec::Number::Type::unsigned_:
      return unsigned_(v.u);
    case jsonrec::Number::Type::negative:
      return signed_(v.i);
    case jsonrec::Number::Type::floating:
      return floating(v.f);
  }
}

void SecretWriter::string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Room for the worst case, so the loop below never checks again.
  char* const start = room(6 * s.size() + 2);
  char* p = start;
  *p++ = '"';
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = in + s.size();
  while (in < end) {
    // Copies the longest stretch of plain bytes at once; only a quote, a backslash or a control
    // byte falls through to the escape code below.
    const auto* run = in;
    while (run < end && kPlain[*run]) ++run;
    if (run != in) {
      std::memcpy(p, in, static_cast<std::size_t>(run - in));
      p += run - in;
      in = run;
      if (in == end) break;
    }
    const unsigned char c = *in++;
    *p++ = '\\';
    switch (c) {
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      case '\b':
        *p++ = 'b';
        break;
      case '\t':
        *p++ = 't';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\f':
        *p++ = 'f';
        break;
      case '\r':
        *p++ = 'r';
        break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = hex[c >> 4];
        *p++ = hex[c & 0xf];
    }
  }
  *p++ = '"';
  // Only the bytes really written are counted. For the two bytes `a` and newline, 6 * 2 + 2 = 14
  // were reserved and 5 are used: two quotes, the `a`, a backslash and an `n`.
  size_ += static_cast<std::size_t>(p - start);
}

namespace secret_json {

// Recurses once per nesting level, so stack use follows the depth of the value.
void put_value(SecretWriter& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object: {
      w.ch('{');
      bool first = true;
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        if (!first) w.ch(',');
        first = false;
        w.key(it.key());
        put_value(w, *it);
      }
      w.ch('}');
      return;
    }
    case T::array: {
      w.ch('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) w.ch(',');
        first = false;
        put_value(w, e);
      }
      w.ch(']');
      return;
    }
    case T::string:
      // Takes a reference, so the text is not copied into an ordinary string on its way to the
      // buffer.
      return w.string(v.get_ref<const std::string&>());
    case T::boolean:
      return w.boolean(v.get<bool>());
    case T::number_unsigned:
      return w.unsigned_(v.get<std::uint64_t>());
    case T::number_integer:
      return w.signed_(v.get<std::int64_t>());
    case T::number_float:
      return w.floating(v.get<double>());
    // Reached by null, and also by the library's binary and discarded kinds, which JSON text
    // cannot express.
    default:
      return w.null();
  }
}

// The same walk for the `jsonrec` tree, with members written in the order the tree holds them.
// Numbers go through `number`, which keeps unsigned, negative and floating values apart.
void put_content(SecretWriter& w, const jsonrec::Content& v) {
  switch (v.kind) {
    case jsonrec::Kind::object: {
      w.ch('{');
      bool first = true;
      for (const auto& [k, e] : v.members) {
        if (!first) w.ch(',');
        first = false;
        w.key(k);
        put_content(w, e);
      }
      w.ch('}');
      return;
    }
    case jsonrec::Kind::array: {
      w.ch('[');
      bool first = true;
      for (const auto& e : v.items) {
        if (!first) w.ch(',');
        first = false;
        put_content(w, e);
      }
      w.ch(']');
      return;
    }
    case jsonrec::Kind::string:
      return w.string(v.string);
    case jsonrec::Kind::boolean:
      return w.boolean(v.boolean);
    case jsonrec::Kind::number:
      return w.number(v.number);
    case jsonrec::Kind::null:
      return w.null();
  }
}

}  // namespace secret_json
}  // namespace zolt_client
