#pragma once
// BIP-39 mnemonic sentences over the standard English word list: entropy to words with its
// checksum, words back to entropy with the checksum checked, and the seed of a sentence.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"

namespace bip39 {

inline constexpr std::size_t kWordCount = 2048;

// The English list, position 0 first (embedded at build time, its SHA-256 checked).
const std::array<std::string_view, kWordCount>& english_words();

// The position of a word in the list, or nullopt (exact, case-sensitive match).
std::optional<std::uint16_t> word_index(std::string_view word);

enum class Error {
  InvalidEntropyLength,  // not 16, 20, 24, 28 or 32 bytes
  InvalidWordCount,      // not 12, 15, 18, 21 or 24 words separated by single spaces
  UnknownWord,
  InvalidChecksum,
};
std::string_view to_string(Error error);

// A text holding secret material, zeroed when freed.
using SecretString = std::basic_string<char, std::char_traits<char>, crypto::ZeroingAllocator<char>>;

// The sentence of some entropy: the words joined by single spaces.
[[nodiscard]] std::expected<SecretString, Error> entropy_to_mnemonic(crypto::ByteView entropy);

// The entropy of a sentence whose words are separated by single spaces.
[[nodiscard]] std::expected<crypto::SecretBytes, Error> mnemonic_to_entropy(std::string_view mnemonic);

// PBKDF2-HMAC-SHA512, 2048 rounds, over the NFKD forms of the sentence and "mnemonic" + passphrase
// (64 bytes). The sentence is not checked; check it with mnemonic_to_entropy first. Fails only for
// inputs above 1 MiB or when the library cannot allocate.
std::optional<crypto::SecretBytes> mnemonic_to_seed(std::string_view mnemonic, std::string_view passphrase);

}  // namespace bip39
