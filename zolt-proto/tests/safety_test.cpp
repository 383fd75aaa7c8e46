/*
 * Checks the digits and words that two users compare to confirm each other's keys. Each side, a
 * user id with its keys, yields its own half, and the halves are joined in order of user id, so
 * both users see the same result. Fixed sides with known answers come first; later tests change
 * one input at a time and look at which half moves.
 */
#include "zolt_proto/safety.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zolt_proto;

crypto::Bytes key(std::uint8_t fill) {
  return crypto::Bytes(32, fill);
}

// The larger key is listed first; a later test reverses the two and expects the same digits.
const SafetySide kAlice{"alice@example.com", {key(2), key(1)}};
const SafetySide kBob{"bob@example.org", {key(0xaa)}};

// Values computed independently from the algorithm (Python hashlib) for these inputs.
constexpr const char* kAliceDigits = "82632 86030 38081 85420 37264 83731";
constexpr const char* kBobDigits = "89645 51677 30364 52300 82303 02052";
// The first nine entries belong to Alice, whose id sorts first, and the last nine to Bob.
constexpr std::array<std::uint16_t, 18> kWords = {742,  1495, 801, 1092, 1951, 1951, 833, 1858, 1762,
                                                  1768, 1982, 702, 981,  1344, 2034, 137, 1076, 258};

TEST(Safety, KnownAnswers) {
  EXPECT_EQ(safety_digits(kAlice), kAliceDigits);
  EXPECT_EQ(safety_digits(kBob), kBobDigits);  // a group keeps its leading zero
  EXPECT_EQ(safety_number(kAlice, kBob), std::string(kAliceDigits) + " " + kBobDigits);
  // A half is six groups of five digits with five spaces, 35 characters, so the whole is 35 + 1 +
  // 35 = 71.
  EXPECT_EQ(safety_number(kAlice, kBob).size(), 71u);
  EXPECT_EQ(safety_words(kAlice, kBob), kWords);
  // A side without keys hashes the label and the user id only.
  const SafetySide carol{"carol@example.net", {}};
  EXPECT_EQ(safety_digits(carol), "37553 58831 15297 80950 66697 04677");
}

TEST(Safety, SideOrderIsByUserIdBytes) {
  EXPECT_EQ(safety_number(kBob, kAlice), safety_number(kAlice, kBob));
  EXPECT_EQ(safety_words(kBob, kAlice), safety_words(kAlice, kBob));
  // Bytes compare unsigned: "\xc3..." sorts after ASCII; a prefix sorts first.
  const SafetySide high{"\xc3\xa9ve@example.com", {key(3)}};
  // A signed comparison would see 0xc3 as negative and put this side first.
  EXPECT_EQ(safety_number(high, kAlice).substr(0, 35), kAliceDigits);
  const SafetySide prefix{"alice@example.co", {key(3)}};
  EXPECT_EQ(safety_number(kAlice, prefix).substr(0, 35), safety_digits(prefix));
}

TEST(Safety, EqualUserIdsKeepTheGivenOrder) {
  const SafetySide other{"alice@example.com", {key(9)}};
  // The keys do not break the tie, so swapping the arguments swaps the halves.
  EXPECT_EQ(safety_number(kAlice, other), safety_digits(kAlice) + " " + safety_digits(other));
  EXPECT_EQ(safety_number(other, kAlice), safety_digits(other) + " " + safety_digits(kAlice));
}

TEST(Safety, KeysAreASetOrderedButDuplicatesCount) {
  const SafetySide reordered{"alice@example.com", {key(1), key(2)}};
  EXPECT_EQ(safety_digits(reordered), kAliceDigits);
  const SafetySide duplicated{"alice@example.com", {key(1), key(2), key(2)}};
  EXPECT_NE(safety_digits(duplicated), kAliceDigits);
  // Lengths are prefixed: moving a byte from one key to the next changes the fingerprint.
  const SafetySide split_a{"u@x.y", {crypto::Bytes{1, 2}, crypto::Bytes{3}}};
  const SafetySide split_b{"u@x.y", {crypto::Bytes{1}, crypto::Bytes{2, 3}}};
  EXPECT_NE(fingerprint(split_a.user_id, split_a.keys), fingerprint(split_b.user_id, split_b.keys));
}

TEST(Safety, ChangingOneKeyChangesOnlyThatSide) {
  const SafetySide bob2{"bob@example.org", {key(0xab)}};
  const auto before = safety_number(kAlice, kBob);
  const auto after = safety_number(kAlice, bob2);
  EXPECT_EQ(after.substr(0, 35), before.substr(0, 35));
  // Index 35 is the space between the halves, so Bob's digits start at 36.
  EXPECT_NE(after.substr(36), before.substr(36));
  const auto words_before = safety_words(kAlice, kBob);
  const auto words_after = safety_words(kAlice, bob2);
  EXPECT_TRUE(std::equal(words_before.begin(), words_before.begin() + 9, words_after.begin()));
  EXPECT_FALSE(std::equal(words_before.begin() + 9, words_before.end(), words_after.begin() + 9));
}

TEST(Safety, UserIdIsHashedAsGiven) {
  // No case folding takes place: one capital letter gives different digits.
  const SafetySide upper{"Alice@example.com", {key(2), key(1)}};
  EXPECT_NE(safety_digits(upper), kAliceDigits);
}

}  // namespace
