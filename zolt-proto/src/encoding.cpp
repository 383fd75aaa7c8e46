/*
 * Converts bytes to and from standard padded base64 and lower-case hex. Decoding is strict, so a
 * byte string has exactly one accepted spelling in each form: wrong lengths, foreign characters,
 * misplaced padding, stray trailing bits and upper-case hex are refused. One template does the
 * base64 decoding for both ordinary and secret buffers.
 */
#include "zolt_proto/encoding.hpp"

#include <array>

namespace zolt_proto {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_b64_table() {
  std::array<int, 256> table{};
  // -1 marks bytes outside the alphabet, "=" among them, and cannot be confused with the values 0
  // to 63.
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return table;
}
constexpr auto kB64Table = make_b64_table();

// Upper-case digits give -1 too, which is what makes hex_decode and is_lower_hex refuse them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string b64_encode(crypto::ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte fills two symbols and two fill three. The byte FF gives v = FF0000, symbols
  // 63 and 48, and so "/w==".
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

template <class Out>
std::expected<Out, ProtoError> decode_b64(std::string_view text) {
  const auto bad = [] { return std::unexpected(ProtoError::BadEncoding{encoding_error::kBase64}); };
  if (text.size() % 4 != 0) return bad();
  std::size_t padding = 0;
  // The length is a multiple of four here, so a non-empty text has at least four characters and
  // the look at the one before last stays in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  Out out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be short. Padding counts at most two, so in "A===" the second
    // character is still looked up and refused.
    const std::size_t symbols = last ? 4 - padding : 4;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int d = 0;
      if (j < symbols) {
        d = kB64Table[static_cast<unsigned char>(text[i + j])];
        if (d < 0) return bad();  // includes "=" before the final padding
      }
      // Padding positions shift in zeros, so the output bytes sit at the same place in v for every
      // group.
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (symbols == 4) out.push_back(static_cast<std::uint8_t>(v));
    // The bits of the last symbol that no output byte holds must be zero.
    if (symbols == 2 && (v & 0xFFFF) != 0) return bad();
    // "/w==" gives v = FF0000 and passes, while "/x==" gives FF1000 and is refused; without these
    // checks both would decode to the byte FF.
    if (symbols == 3 && (v & 0xFF) != 0) return bad();
  }
  return out;
}

}  // namespace

std::expected<crypto::Bytes, ProtoError> b64_decode(std::string_view text) {
  return decode_b64<crypto::Bytes>(text);
}

std::expected<crypto::SecretBytes, ProtoError> b64_decode_secret(std::string_view text) {
  return decode_b64<crypto::SecretBytes>(text);
}

std::string hex_encode(crypto::ByteView bytes) {
  return crypto::to_hex(bytes);
}

std::optional<crypto::Bytes> hex_decode(std::string_view text) {
  // An odd length would also make the loop below read past the end. Empty text decodes to an empty
  // result, not to nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  crypto::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text)
    if (hex_value(c) < 0) return false;
  return true;
}

}  // namespace zolt_proto
