/*
 * Writes and reads the big-endian integers and length-prefixed vectors of the MLS wire format.
 * Both directions record failure instead of returning it: the Writer sets an overflow flag, the
 * Reader an error that makes later reads yield zero or empty values. Callers can therefore run a
 * whole sequence and check ok() at the end, but must not act on the values before that.
 */
#include "mls/codec.hpp"

#include <cstring>

namespace mls {

void Writer::u16(std::uint16_t v) {
  u8(static_cast<std::uint8_t>(v >> 8));
  u8(static_cast<std::uint8_t>(v));
}
void Writer::u32(std::uint32_t v) {
  u16(static_cast<std::uint16_t>(v >> 16));
  u16(static_cast<std::uint16_t>(v));
}
void Writer::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  u32(static_cast<std::uint32_t>(v));
}

// The top two bits give the size: 00 for one byte, 01 for two, 10 for four. 300 is 0x12c and is
// written as 0x412c.
void Writer::varint(std::uint64_t v) {
  if (v < (1u << 6)) {
    u8(static_cast<std::uint8_t>(v));
  } else if (v < (1u << 14)) {
    u16(static_cast<std::uint16_t>(0x4000 | v));
  } else if (v <= kMaxVarint) {
    u32(static_cast<std::uint32_t>(0x80000000u | v));
  } else {
    overflow_ = true;
    u8(0);
  }
}

void Writer::opaque(ByteView bytes) {
  varint(bytes.size());
  raw(bytes);
}

namespace {
std::size_t varint_size(std::uint64_t v) {
  return v < (1u << 6) ? 1 : v < (1u << 14) ? 2 : 4;
}
}  // namespace

// Fills in the length of a vector whose body began after a 4-byte gap at `start`; when only
// counting, no gap was counted. Nested vectors must close innermost first, as the body is taken to
// run to the end of the output. A 100-byte body needs two prefix bytes, 0x40 0x64, so it moves
// down by two.
void Writer::close_vector(std::size_t start) {
  if (counting_) {
    std::size_t n = count_ - start;
    if (n > kMaxVarint) overflow_ = true;
    count_ += varint_size(n);
    return;
  }
  std::size_t n = out_.size() - start - 4;
  std::size_t len = varint_size(n);
  std::uint8_t* p = out_.data() + start;
  if (n > kMaxVarint) {
    overflow_ = true;  // as varint(): a zero prefix, and ok() answers false
    p[0] = 0;
  } else if (len == 1) {
    p[0] = static_cast<std::uint8_t>(n);
  } else if (len == 2) {
    p[0] = static_cast<std::uint8_t>(0x40 | n >> 8);
    p[1] = static_cast<std::uint8_t>(n);
  } else {
    p[0] = static_cast<std::uint8_t>(0x80 | n >> 24);
    p[1] = static_cast<std::uint8_t>(n >> 16);
    p[2] = static_cast<std::uint8_t>(n >> 8);
    p[3] = static_cast<std::uint8_t>(n);
  }
  if (len < 4) {
    std::memmove(p + len, p + 4, n);
    out_.resize(out_.size() - (4 - len));
  }
}

bool Reader::need(std::size_t n) {
  if (!ok()) return false;
  // Compares with what is left, since pos_ + n could wrap around for a huge n.
  if (data_.size() - pos_ < n) {
    set_error("unexpected end of data");
    return false;
  }
  return true;
}

std::uint8_t Reader::u8() {
  if (!need(1)) return 0;
  return data_[pos_++];
}
std::uint16_t Reader::u16() {
  if (!need(2)) return 0;
  std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}
// Truncated input can leave a partial value: with only 12 34 left this returns 0x12340000 and sets
// the error.
std::uint32_t Reader::u32() {
  std::uint32_t hi = u16();
  return hi << 16 | u16();
}
std::uint64_t Reader::u64() {
  std::uint64_t hi = u32();
  return hi << 32 | u32();
}

std::uint32_t Reader::varint() {
  if (!need(1)) return 0;
  std::uint8_t first = data_[pos_];
  unsigned prefix = first >> 6;
  if (prefix == 3) {
    set_error("invalid variable-length integer prefix");
    return 0;
  }
  std::size_t len = std::size_t{1} << prefix;
  if (!need(len)) return 0;
  std::uint32_t v = first & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += len;
  // Two bytes must hold at least 64 and four at least 16384, so each number has one encoding. 0x40
  // 0x05 would be 5 and is refused.
  if (prefix >= 1 && v < (1u << (8 * (len / 2) - 2))) {
    set_error("variable-length integer not in its shortest form");
    return 0;
  }
  return v;
}

Bytes Reader::raw(std::size_t n) {
  if (!need(n)) return {};
  Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
            data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}

Bytes Reader::opaque() {
  std::uint32_t n = varint();
  return raw(n);
}

SecretBytes Reader::opaque_secret() {
  std::uint32_t n = varint();
  if (!need(n)) return {};
  SecretBytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}

// The sub-reader views the same bytes, and this reader has already moved past them. Errors found
// in the sub-reader stay there, so its ok() needs its own check.
Reader Reader::vector() {
  std::uint32_t n = varint();
  if (!need(n)) {
    Reader bad(ByteView{});
    bad.set_error(error_);
    return bad;
  }
  Reader sub(data_.subspan(pos_, n));
  pos_ += n;
  return sub;
}

void Reader::expect_end(const char* what) {
  if (ok() && pos_ != data_.size()) set_error(std::string("trailing bytes after ") + what);
}

}  // namespace mls
