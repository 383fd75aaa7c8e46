// ML-KEM-768 against the NIST ACVP vectors, plus the failure and rejection paths.
#include "pqkem/mlkem768.hpp"

#include <gtest/gtest.h>

#include <map>

#include "crypto/crypto.hpp"
#include "vector_fields.hpp"

namespace {

namespace mlkem = pqkem::mlkem768;
using pqkem_testing::field;
using pqkem_testing::vec;

// The ML-KEM-768 groups of one ACVP file pair, with each prompt test joined to its expected result.
struct Case {
  // Held by value, so a case outlives the parsed files; the group is kept because decapsulation
  // reads its key from there.
  nlohmann::json group, prompt, expected;
};
// Indexes the expected results by tcId, then walks the prompts in file order and looks each one
// up; a prompt with no result makes at() throw.
std::vector<Case> cases(const std::filesystem::path& dir, const std::string& function) {
  const auto prompt = zolt_testing::read_json(dir / "prompt.json");
  const auto expected = zolt_testing::read_json(dir / "expectedResults.json");
  std::map<std::string, nlohmann::json> results;
  for (const auto& g : expected.at("testGroups"))
    for (const auto& t : g.at("tests")) results[t.at("tcId").dump()] = t;
  std::vector<Case> out;
  for (const auto& g : prompt.at("testGroups")) {
    // A group with no "function" field takes the wanted name as its default, so it is filtered by
    // parameter set alone.
    if (g.at("parameterSet") != "ML-KEM-768" || g.value("function", function) != function) continue;
    for (const auto& t : g.at("tests")) out.push_back({g, t, results.at(t.at("tcId").dump())});
  }
  return out;
}

TEST(MlKem768Acvp, KeyGen) {
  ZOLT_VECTORS(dir, "mlkem-acvp/ML-KEM-keyGen-FIPS203");
  const auto all = cases(dir, "keyGen");
  // Without the exact count, a filter that matched nothing would leave the loop empty and the test
  // passing.
  ASSERT_EQ(all.size(), 25u);
  for (const auto& c : all) {
    SCOPED_TRACE(c.prompt.at("tcId").dump());
    // Key generation is fixed by the two seeds d and z, which is what lets the whole keys be
    // compared.
    auto kp = mlkem::keygen_derand(field(c.prompt, "d"), field(c.prompt, "z"));
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->encapsulation_key, field(c.expected, "ek"));
    EXPECT_EQ(vec(kp->decapsulation_key), field(c.expected, "dk"));
  }
}

TEST(MlKem768Acvp, Encapsulation) {
  ZOLT_VECTORS(dir, "mlkem-acvp/ML-KEM-encapDecap-FIPS203");
  const auto all = cases(dir, "encapsulation");
  ASSERT_EQ(all.size(), 25u);
  for (const auto& c : all) {
    SCOPED_TRACE(c.prompt.at("tcId").dump());
    // The vector supplies m in place of fresh randomness, so ciphertext and secret are both
    // reproducible.
    auto e = mlkem::encaps_derand(field(c.prompt, "ek"), field(c.prompt, "m"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ciphertext, field(c.expected, "c"));
    EXPECT_EQ(vec(e->shared_secret), field(c.expected, "k"));
  }
}

// The group's key with genuine and modified ciphertexts; the modified ones yield the rejection key.
TEST(MlKem768Acvp, DecapsulationWithImplicitRejection) {
  ZOLT_VECTORS(dir, "mlkem-acvp/ML-KEM-encapDecap-FIPS203");
  const auto all = cases(dir, "decapsulation");
  ASSERT_EQ(all.size(), 10u);
  for (const auto& c : all) {
    SCOPED_TRACE(c.prompt.at("tcId").dump());
    // The key belongs to the group, not to the single test, so several ciphertexts run against the
    // same one.
    const auto dk = field(c.group, "dk");
    EXPECT_TRUE(mlkem::check_decapsulation_key(dk));
    auto k = mlkem::decaps(dk, field(c.prompt, "c"));
    // A modified ciphertext must still return a value; only the comparison below tells the
    // rejection key from a genuine one.
    ASSERT_TRUE(k);
    EXPECT_EQ(vec(*k), field(c.expected, "k"));
  }
}

TEST(MlKem768, RoundTripAndRejectionOfATamperedCiphertext) {
  auto kp = mlkem::keygen();
  ASSERT_TRUE(kp);
  EXPECT_TRUE(mlkem::check_encapsulation_key(kp->encapsulation_key));
  auto e = mlkem::encaps(kp->encapsulation_key);
  ASSERT_TRUE(e);
  auto k = mlkem::decaps(kp->decapsulation_key, e->ciphertext);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, e->shared_secret);

  // Implicit rejection: J(z || c), which depends on z, never the genuine secret.
  for (std::size_t at : {std::size_t{0}, std::size_t{959}, std::size_t{1087}}) {
    // A fresh copy each time keeps the change to one bit. Of the 1088 bytes, the first 960 hold
    // the compressed vector and the last 128 the compressed polynomial, so 0, 959 and 1087 touch
    // both ends of the first part and the end of the second.
    auto c = e->ciphertext;
    c[at] ^= 0x01;
    auto rejected = mlkem::decaps(kp->decapsulation_key, c);
    ASSERT_TRUE(rejected);
    EXPECT_NE(*rejected, e->shared_secret);
    // The decapsulation key is 1152 bytes of secret vector, 1184 of ek, 32 of its hash and 32 of
    // z, 2400 in all, so z is its tail.
    const auto z = crypto::ByteView(kp->decapsulation_key).last(32);
    crypto::Bytes zc(z.begin(), z.end());
    zc.insert(zc.end(), c.begin(), c.end());
    EXPECT_EQ(vec(*rejected), crypto::shake256(zc, 32));
  }
}

TEST(MlKem768, BadInputsFail) {
  auto kp = *mlkem::keygen();
  const crypto::Bytes seed(32, 1);
  // Here and below the wrong length is one off the right one: seeds are 32 bytes, ek 1184,
  // ciphertexts 1088 and dk 2400.
  EXPECT_EQ(mlkem::keygen_derand(crypto::Bytes(31), seed).error(), pqkem::Error::InvalidLength);
  EXPECT_EQ(mlkem::encaps_derand(crypto::Bytes(1183), seed).error(), pqkem::Error::InvalidLength);
  EXPECT_EQ(mlkem::encaps_derand(kp.encapsulation_key, crypto::Bytes(33)).error(),
            pqkem::Error::InvalidLength);
  EXPECT_EQ(mlkem::decaps(kp.decapsulation_key, crypto::Bytes(1087)).error(), pqkem::Error::InvalidLength);
  EXPECT_EQ(mlkem::decaps(crypto::Bytes(2399), crypto::Bytes(1088)).error(), pqkem::Error::InvalidLength);

  // A coefficient of q = 3329 (0xD01) in the first slot fails the modulus check.
  auto ek = kp.encapsulation_key;
  ek[0] = 0x01;
  // Coefficients are packed in 12 bits, low byte first: 0x01 | (0x0D << 8) = 0xD01. The high four
  // bits of this byte belong to the second coefficient and are kept.
  ek[1] = static_cast<std::uint8_t>((ek[1] & 0xF0) | 0x0D);
  EXPECT_FALSE(mlkem::check_encapsulation_key(ek));
  EXPECT_EQ(mlkem::encaps_derand(ek, seed).error(), pqkem::Error::InvalidKey);

  // A decapsulation key whose embedded hash of ek does not match.
  auto dk = kp.decapsulation_key;
  // Offset 2336 is the first byte of the stored hash, right after the secret vector and ek.
  dk[1152 + 1184] ^= 1;
  EXPECT_FALSE(mlkem::check_decapsulation_key(dk));
  // The ciphertext has the right length, so the error can come only from the key.
  EXPECT_EQ(mlkem::decaps(dk, crypto::Bytes(1088)).error(), pqkem::Error::InvalidKey);
}

}  // namespace
