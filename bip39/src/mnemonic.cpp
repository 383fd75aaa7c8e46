/*
 * Turns entropy into a BIP-39 sentence and back, and stretches a sentence into a seed. Both
 * directions treat the data as one bit string, highest bit first: the entropy, then one bit of its
 * SHA-256 for every 32 bits, cut into 11-bit list positions. Decoding rebuilds that string and
 * recomputes the checksum over the entropy part. The seed path is separate: it works on the
 * normalised text and looks at neither words nor checksum.
 */
#include "bip39/mnemonic.hpp"

#include <openssl/evp.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <vector>

#include "crypto/crypto.hpp"

namespace bip39 {
namespace {

constexpr std::size_t kSeedBytes = 64;
constexpr int kSeedRounds = 2048;

// Steps of 4 bytes are needed because 32 bits plus one checksum bit make 33, exactly three words:
// 16 bytes give 12 words, 32 give 24.
bool valid_entropy_length(std::size_t bytes) {
  return bytes >= 16 && bytes <= 32 && bytes % 4 == 0;
}

template <class T>
using SecretVector = std::vector<T, crypto::ZeroingAllocator<T>>;

// NFKD of UTF-8 text through ICU's UTF-16 interface; text that is not valid UTF-8 is used as it is.
SecretString nfkd(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = unorm2_getNFKDInstance(&status);
  if (U_FAILURE(status) || text.size() > 0x3FFFFFFF) return SecretString(text);
  SecretVector<UChar> utf16(text.size() + 1);
  int32_t utf16_len = 0;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_len, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return SecretString(text);
  // Ask for the normalised length first, then fill a buffer of exactly that size.
  const int32_t needed = unorm2_normalize(normalizer, utf16.data(), utf16_len, nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return SecretString(text);
  // The length query normally ends in an overflow error, and ICU calls return at once when handed
  // a failed status, so it is reset here.
  status = U_ZERO_ERROR;
  SecretVector<UChar> normal(static_cast<std::size_t>(needed) + 1);
  const int32_t normal_len = unorm2_normalize(normalizer, utf16.data(), utf16_len, normal.data(),
                                              static_cast<int32_t>(normal.size()), &status);
  if (U_FAILURE(status)) return SecretString(text);
  SecretString out(static_cast<std::size_t>(normal_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, normal.data(), normal_len, &status);
  if (U_FAILURE(status)) return SecretString(text);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace

std::optional<std::uint16_t> word_index(std::string_view word) {
  const auto& words = english_words();
  // Needs the list in byte order. lower_bound gives the first word not less than the argument, so
  // the comparison below must still rule out a near miss.
  const auto it = std::lower_bound(words.begin(), words.end(), word);
  if (it == words.end() || *it != word) return std::nullopt;
  return static_cast<std::uint16_t>(it - words.begin());
}

std::string_view to_string(Error error) {
  switch (error) {
    case Error::InvalidEntropyLength:
      return "invalid entropy length";
    case Error::InvalidWordCount:
      return "invalid number of words";
    case Error::UnknownWord:
      return "unknown word";
    case Error::InvalidChecksum:
      return "invalid checksum";
  }
  return "invalid mnemonic";
}

std::expected<SecretString, Error> entropy_to_mnemonic(crypto::ByteView entropy) {
  if (!valid_entropy_length(entropy.size())) return std::unexpected(Error::InvalidEntropyLength);
  const auto digest = crypto::sha256(entropy);
  // Entropy followed by its checksum (the first ENT/32 bits of the digest), then read in 11-bit groups.
  SecretVector<std::uint8_t> bits(entropy.begin(), entropy.end());
  // At most 8 checksum bits are used, for 32 bytes, so one digest byte is enough; for 16 bytes the
  // loop reads its top 4.
  bits.push_back(digest[0]);
  const std::size_t words = (entropy.size() * 8 + entropy.size() / 4) / 11;
  const auto& list = english_words();
  SecretString out;
  out.reserve(words * 9);
  for (std::size_t w = 0; w < words; ++w) {
    std::uint16_t index = 0;
    // For w = 1 this reads bits 11 to 21: the low five of byte 1, then the top six of byte 2.
    // Eleven bits reach 2047 at most, the last list position.
    for (std::size_t bit = 11 * w; bit < 11 * (w + 1); ++bit)
      index = static_cast<std::uint16_t>((index << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1));
    if (w > 0) out += ' ';
    out.append(list[index]);
  }
  return out;
}

std::expected<crypto::SecretBytes, Error> mnemonic_to_entropy(std::string_view mnemonic) {
  SecretVector<std::uint16_t> indices;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(mnemonic.find(' ', start), mnemonic.size());
    if (indices.size() == 24) return std::unexpected(Error::InvalidWordCount);
    const std::string_view word = mnemonic.substr(start, end - start);
    // Catches empty input as well as leading, doubled and trailing spaces; a trailing one leaves
    // start at size(), where substr is still valid.
    if (word.empty()) return std::unexpected(Error::InvalidWordCount);
    const auto index = word_index(word);
    if (!index) return std::unexpected(Error::UnknownWord);
    indices.push_back(*index);
    if (end == mnemonic.size()) break;
    start = end + 1;
  }
  if (indices.size() % 3 != 0 || indices.size() < 12) return std::unexpected(Error::InvalidWordCount);

  // For 12 words: 132 bits, 4 of them checksum, 16 bytes of entropy. The buffer rounds up to 17
  // bytes, so bits[entropy_bytes] exists and holds the checksum.
  const std::size_t total_bits = indices.size() * 11;
  const std::size_t checksum_bits = total_bits / 33;
  const std::size_t entropy_bytes = (total_bits - checksum_bits) / 8;
  SecretVector<std::uint8_t> bits((total_bits + 7) / 8, 0);
  for (std::size_t w = 0; w < indices.size(); ++w)
    for (std::size_t i = 0; i < 11; ++i)
      if ((indices[w] >> (10 - i)) & 1) {
        const std::size_t bit = 11 * w + i;
        bits[bit / 8] = static_cast<std::uint8_t>(bits[bit / 8] | (0x80 >> (bit % 8)));
      }
  crypto::SecretBytes entropy(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(entropy_bytes));
  const auto digest = crypto::sha256(entropy);
  // With 4 checksum bits the cast cuts 0xFF0 to 0xF0, which keeps the low bits of both bytes out
  // of the comparison.
  const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - checksum_bits));
  if ((digest[0] & mask) != (bits[entropy_bytes] & mask)) return std::unexpected(Error::InvalidChecksum);
  return entropy;
}

std::optional<crypto::SecretBytes> mnemonic_to_seed(std::string_view mnemonic, std::string_view passphrase) {
  constexpr std::size_t kMaxInput = 1 << 20;
  if (mnemonic.size() > kMaxInput || passphrase.size() > kMaxInput) return std::nullopt;
  SecretString password = nfkd(mnemonic);
  // Normalising the passphrase apart from this prefix gives the same bytes as normalising both
  // together, since NFKD leaves ASCII unchanged and moves no mark across a letter.
  SecretString salt("mnemonic");
  salt.append(nfkd(passphrase));
  crypto::SecretBytes seed(kSeedBytes);
  const bool ok =
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kSeedRounds, EVP_sha512(), static_cast<int>(seed.size()), seed.data()) == 1;
  // Short texts live inside the string object, where the zeroing allocator does not reach.
  crypto::wipe(password.data(), password.size());
  crypto::wipe(salt.data(), salt.size());
  // Tested after the wipes, so that a failed derivation clears both texts too.
  if (!ok) return std::nullopt;
  return seed;
}

}  // namespace bip39
