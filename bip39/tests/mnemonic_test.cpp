/*
 * Checks the English word list, the conversion between entropy and sentence in both directions,
 * and the derivation of a seed from a sentence. Known answers come from literals here and from
 * vector files; the other tests change a good input in one way and expect one particular error.
 * The conversions return a value or an error, so the tests look at which one is present before
 * they read it. No state is shared between tests.
 */
#include "bip39/mnemonic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/crypto.hpp"
#include "zolt_testing/vectors.hpp"

namespace {

using zolt_testing::hex;

// Puts a newline after each word, the last one included, so the text can be hashed and compared
// byte for byte with a word-per-line file.
std::string joined_list() {
  std::string text;
  for (const auto word : bip39::english_words()) text.append(word).append("\n");
  return text;
}

TEST(Wordlist, MatchesThePinnedHashAndThePublishedList) {
  // The temporary string lives until the end of this full expression, so the view into it stays
  // valid while the hash reads it.
  EXPECT_EQ(crypto::to_hex(crypto::sha256(crypto::view(joined_list()))),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  ZOLT_VECTORS(path, "bip39/english.txt");
  EXPECT_EQ(joined_list(), zolt_testing::read_text(path));
}

TEST(Wordlist, LookupIsExact) {
  const auto& words = bip39::english_words();
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
  EXPECT_EQ(bip39::word_index("abandon"), 0);
  // Indexes count from 0 and fill 11 bits, so the last of 2048 words has index 2047.
  EXPECT_EQ(bip39::word_index("zoo"), 2047);
  EXPECT_EQ(bip39::word_index("legal"), 1019);
  // Near misses: wrong case, a cut word, an extra letter, a trailing space, and strings that sort
  // before the first word ("aaaa") or after the last ("zzzz").
  for (const char* word : {"", "Abandon", "abando", "abandonx", "zoo ", "aaaa", "zzzz"})
    EXPECT_FALSE(bip39::word_index(word).has_value()) << word;
}

TEST(Mnemonic, PublishedVectors) {
  ZOLT_VECTORS(path, "bip39/vectors.json");
  const auto vectors = zolt_testing::read_json(path).at("english");
  // Without this count an empty list would skip the loop and the test would pass with nothing
  // checked.
  ASSERT_EQ(vectors.size(), 24u);
  // Each entry holds the entropy in hex, the sentence and the seed in hex, in that order; the
  // passphrase is the same for all of them.
  for (const auto& v : vectors) {
    const auto entropy = hex(v[0].get<std::string>());
    const auto words = v[1].get<std::string>();
    const auto mnemonic = bip39::entropy_to_mnemonic(entropy);
    ASSERT_TRUE(mnemonic.has_value()) << words;
    EXPECT_EQ(std::string(mnemonic->begin(), mnemonic->end()), words);
    const auto back = bip39::mnemonic_to_entropy(words);
    ASSERT_TRUE(back.has_value()) << words;
    EXPECT_EQ(crypto::Bytes(back->begin(), back->end()), entropy);
    const auto seed = bip39::mnemonic_to_seed(words, "TREZOR");
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ(crypto::to_hex(*seed), v[2].get<std::string>()) << words;
  }
}

TEST(Mnemonic, EntropyLengths) {
  for (std::size_t n = 0; n <= 40; ++n) {
    // Leaves 16, 20, 24, 28 and 32 bytes as the accepted lengths among the 41 tried.
    const bool valid = n >= 16 && n <= 32 && n % 4 == 0;
    const auto m = bip39::entropy_to_mnemonic(crypto::Bytes(n, 0x42));
    EXPECT_EQ(m.has_value(), valid) << n;
    // One checksum bit is added per 32 entropy bits and each word carries 11 bits: 16 bytes give
    // 128 * 33 / 32 = 132 bits, or 12 words, and 32 bytes give 264 bits, or 24 words. Words are
    // counted as spaces plus one.
    if (!valid)
      EXPECT_EQ(m.error(), bip39::Error::InvalidEntropyLength);
    else
      EXPECT_EQ(std::count(m->begin(), m->end(), ' ') + 1, static_cast<long>(n * 8 * 33 / 32 / 11));
  }
}

TEST(Mnemonic, RefusesMalformedSentences) {
  const std::string twelve =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  // Shows that the base sentence is accepted, so a refusal below comes from the change made to it.
  ASSERT_TRUE(bip39::mnemonic_to_entropy(twelve).has_value());
  // A doubled, leading or trailing space adds an empty piece and is expected as a wrong count. A
  // tab does not separate words: it leaves eleven pieces, yet UnknownWord is expected, so the
  // unlisted piece is reported ahead of the count.
  const std::pair<std::string, bip39::Error> cases[] = {
      {"", bip39::Error::InvalidWordCount},
      {"abandon", bip39::Error::InvalidWordCount},
      {twelve + " abandon", bip39::Error::InvalidWordCount},
      {"abandon  abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       bip39::Error::InvalidWordCount},
      {" " + twelve, bip39::Error::InvalidWordCount},
      {twelve + " ", bip39::Error::InvalidWordCount},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       bip39::Error::InvalidChecksum},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon About",
       bip39::Error::UnknownWord},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon\tabout",
       bip39::Error::UnknownWord},
  };
  for (const auto& [text, error] : cases) {
    const auto r = bip39::mnemonic_to_entropy(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  // A long run of words stops at the first word beyond 24.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "abandon ";
  EXPECT_EQ(bip39::mnemonic_to_entropy(many).error(), bip39::Error::InvalidWordCount);
}

TEST(Mnemonic, ChecksumCatchesASwappedWord) {
  const auto entropy = hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  const auto m = bip39::entropy_to_mnemonic(entropy).value();
  std::string words(m.begin(), m.end());
  const auto first_space = words.find(' ');
  // For "one two three" the spaces are at 3 and 7, so the pieces below are "two", "one" and "
  // three".
  const auto second_space = words.find(' ', first_space + 1);
  // Swap the first two words.
  const std::string swapped = words.substr(first_space + 1, second_space - first_space - 1) + " " +
                              words.substr(0, first_space) + words.substr(second_space);
  // Two equal leading words would make the swap a no-op and leave a valid sentence.
  ASSERT_NE(swapped, words);
  // 32 bytes of entropy carry 8 checksum bits, so about one random change in 256 would go
  // unnoticed; the fixed entropy keeps this outcome the same on each run.
  EXPECT_EQ(bip39::mnemonic_to_entropy(swapped).error(), bip39::Error::InvalidChecksum);
}

TEST(Mnemonic, SeedNormalisesThePassphrase) {
  // "\u00e9" and "e\u0301" are the same passphrase after NFKD.
  const std::string words = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  EXPECT_EQ(bip39::mnemonic_to_seed(words, "caf\u00e9"), bip39::mnemonic_to_seed(words, "cafe\u0301"));
  // Normalising must keep the accent: dropping it would make these two passphrases give one seed.
  EXPECT_NE(bip39::mnemonic_to_seed(words, "cafe"), bip39::mnemonic_to_seed(words, "caf\u00e9"));
}

TEST(Mnemonic, ErrorTexts) {
  EXPECT_EQ(bip39::to_string(bip39::Error::InvalidChecksum), "invalid checksum");
  EXPECT_EQ(bip39::to_string(bip39::Error::UnknownWord), "unknown word");
}

}  // namespace
