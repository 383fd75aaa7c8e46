#pragma once
// Safety numbers and safety words: what two people compare to confirm each other's device keys;
// the short code of one device key.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"

namespace zolt_proto {

// One side: a user id (used as given) and the public keys of that person's devices.
struct SafetySide {
  std::string_view user_id;
  std::vector<crypto::Bytes> keys;
};

inline constexpr std::size_t kFingerprintIterations = 5200;

// Iterated SHA-512 over the label, the user id and the sorted length-prefixed keys.
std::array<std::uint8_t, 64> fingerprint(std::string_view user_id, const std::vector<crypto::Bytes>& keys);

// Six five-digit groups joined by blanks (35 characters).
std::string safety_digits(const SafetySide& side);

// Twelve groups, the side with the smaller user id first (the first given on a tie).
std::string safety_number(const SafetySide& a, const SafetySide& b);

// Eighteen positions (0..2047) in the BIP-39 English list, in the same side order.
std::array<std::uint16_t, 18> safety_words(const SafetySide& a, const SafetySide& b);

// The first 16 bytes of a device key as hex, two bytes a group: "0001 0203 ... 0e0f".
std::string grouped_code(crypto::ByteView key);

}  // namespace zolt_proto
