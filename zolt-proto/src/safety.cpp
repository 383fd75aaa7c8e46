/*
 * Derives what two people compare from a slow hash of each side's user id and device keys.
 * fingerprint yields 64 bytes per side; the digits come from its first 30 bytes and the words from
 * the bits after those. Both two-sided forms order the sides by user id, so the two people get the
 * same result whichever side each passes first, as long as the ids differ. grouped_code stands
 * apart and shows the start of a single key without hashing.
 */
#include "zolt_proto/safety.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crypto/crypto.hpp"
#include "zolt_proto/labels.hpp"

namespace zolt_proto {
namespace {

using Fingerprint = std::array<std::uint8_t, 64>;

void append(crypto::Bytes& out, crypto::ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_be32(crypto::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::string digits_of(const Fingerprint& f) {
  std::string out;
  for (int i = 0; i < 6; ++i) {
    std::uint64_t v = 0;
    // Each group takes five bytes as a big-endian number and keeps the last five decimal digits.
    // 00 00 01 86 A1 is 100001, which leaves 1 and prints as "00001".
    for (int j = 0; j < 5; ++j) v = (v << 8) | f[5 * i + j];
    char group[8];
    std::snprintf(group, sizeof group, "%05u", static_cast<unsigned>(v % 100000));
    if (i > 0) out += ' ';
    out += group;
  }
  return out;
}

// Nine 11-bit numbers from bit 240 on, most significant bit first.
std::array<std::uint16_t, 9> words_of(const Fingerprint& f) {
  std::array<std::uint16_t, 9> out{};
  for (std::size_t j = 0; j < out.size(); ++j) {
    std::uint16_t v = 0;
    // Bit 240 is the first one the digits do not use. Word 0 takes byte 30 and the top three bits
    // of byte 31, so 01 and 20 give 00000001001, which is 9. The last word ends at bit 338, well
    // inside the 512.
    for (std::size_t bit = 240 + 11 * j; bit < 240 + 11 * (j + 1); ++bit)
      v = static_cast<std::uint16_t>((v << 1) | ((f[bit / 8] >> (7 - bit % 8)) & 1));
    out[j] = v;
  }
  return out;
}

// Byte-wise order of unsigned values; a prefix sorts before the longer text.
bool bytes_less(crypto::ByteView a, crypto::ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  // memcmp must not be given null pointers, which empty views may hold, so a length of 0 skips the
  // call.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

// Ties keep the given order.
bool second_goes_first(const SafetySide& a, const SafetySide& b) {
  return bytes_less(crypto::view(b.user_id), crypto::view(a.user_id));
}

}  // namespace

Fingerprint fingerprint(std::string_view user_id, const std::vector<crypto::Bytes>& keys) {
  // Sorting pointers leaves the caller's list untouched and copies no keys. The sort makes the
  // result independent of the order in which devices are listed.
  std::vector<const crypto::Bytes*> sorted;
  sorted.reserve(keys.size());
  for (const auto& k : keys) sorted.push_back(&k);
  std::sort(sorted.begin(), sorted.end(),
            [](const crypto::Bytes* x, const crypto::Bytes* y) { return bytes_less(*x, *y); });

  crypto::Bytes input;
  append(input, crypto::view(labels::kSafety));
  input.push_back(0);
  append(input, crypto::view(user_id));
  for (const auto* k : sorted) {
    // The length keeps key boundaries in the hash: 01 02 | 03 and 01 | 02 03 would otherwise feed
    // in the same bytes.
    append_be32(input, static_cast<std::uint32_t>(k->size()));
    append(input, *k);
  }
  Fingerprint h = crypto::sha512(input);

  // The user id stays in place behind the first 64 bytes, and each round replaces only the digest
  // before it. With the first hash that makes 5201 SHA-512 calls, and another count would change
  // every number and word.
  crypto::Bytes round(64 + user_id.size());
  std::copy(user_id.begin(), user_id.end(), round.begin() + 64);
  for (std::size_t i = 0; i < kFingerprintIterations; ++i) {
    std::copy(h.begin(), h.end(), round.begin());
    h = crypto::sha512(round);
  }
  return h;
}

std::string safety_digits(const SafetySide& side) {
  return digits_of(fingerprint(side.user_id, side.keys));
}

std::string safety_number(const SafetySide& a, const SafetySide& b) {
  const bool swap = second_goes_first(a, b);
  const SafetySide& first = swap ? b : a;
  const SafetySide& second = swap ? a : b;
  return safety_digits(first) + " " + safety_digits(second);
}

std::array<std::uint16_t, 18> safety_words(const SafetySide& a, const SafetySide& b) {
  const bool swap = second_goes_first(a, b);
  // Positions 0 to 8 belong to the first side and 9 to 17 to the second.
  const auto first = words_of(fingerprint((swap ? b : a).user_id, (swap ? b : a).keys));
  const auto second = words_of(fingerprint((swap ? a : b).user_id, (swap ? a : b).keys));
  std::array<std::uint16_t, 18> out{};
  std::copy(first.begin(), first.end(), out.begin());
  std::copy(second.begin(), second.end(), out.begin() + 9);
  return out;
}

std::string grouped_code(crypto::ByteView key) {
  // A key shorter than 16 bytes is shown whole, as five bytes give "0001 0203 04", and an empty
  // key gives an empty text.
  const std::string hex = crypto::to_hex(key.first(key.size() < 16 ? key.size() : 16));
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    if (i > 0) out += ' ';
    out.append(hex, i, 4);
  }
  return out;
}

}  // namespace zolt_proto
