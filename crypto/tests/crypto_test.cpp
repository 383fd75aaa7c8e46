/*
 * Compares the primitives with published answers and checks that altered, short or out-of-range
 * input is refused. Some vectors are literals; the Ed25519 and some HKDF cases are parsed from the
 * text of the standards, and those tests also assert how many cases were found, so a parser that
 * finds nothing cannot pass. HMAC is further compared with a second computation built from the
 * plain hash. Where keys are random, the tests rely on round trips or on two routes giving the
 * same result.
 */
#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "zolt_testing/vectors.hpp"

using crypto::to_hex;
using zolt_testing::hex;

namespace {

// One test case, decoded from hex to bytes. The name is the heading text and labels failures.
struct EdCase {
  std::string name;
  crypto::Bytes secret, public_key, message, signature;
};

// Reads the Ed25519 cases of RFC 8032 section 7.1 straight from the standard's text.
std::vector<EdCase> rfc8032_cases(const std::filesystem::path& file) {
  std::string text = zolt_testing::read_text(file);
  auto begin = text.find("7.1.  Test Vectors for Ed25519\n");
  auto end = text.find("7.2.  Test Vectors for Ed25519ctx", begin);
  // Cuts out the Ed25519 section, so that cases of the variants after it are not read. If the
  // first heading is missing, substr throws std::out_of_range; if only the second is, the text
  // runs to its end.
  std::istringstream in(text.substr(begin, end - begin));
  std::vector<EdCase> cases;
  std::string line, field, acc;
  // Stores the hex gathered so far in the current case. A value can span many lines, so it is
  // complete only at the next label, the next heading or the end. Labels other than these four are
  // dropped.
  auto flush = [&] {
    if (cases.empty() || field.empty()) return;
    auto bytes = hex(acc);
    auto& c = cases.back();
    if (field == "SECRET KEY") c.secret = bytes;
    if (field == "PUBLIC KEY") c.public_key = bytes;
    if (field == "MESSAGE") c.message = bytes;
    if (field == "SIGNATURE") c.signature = bytes;
    field.clear();
    acc.clear();
  };
  // The whole line must be indented lower-case hex, so prose between the values is not taken for
  // data.
  static const std::regex hex_line(R"(^\s+([0-9a-f]+)\s*$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.rfind("   -----", 0) == 0) {
      // Must come before the new case is added, or the last field of the previous case would land
      // in the new one.
      flush();
      // "   -----TEST 1" opens a case named "TEST 1"; a bare rule of exactly 8 characters only
      // ends the field before it.
      if (line.size() > 8) cases.push_back({line.substr(8), {}, {}, {}, {}});
    } else if (auto pos = line.find(':'); pos != std::string::npos && line.rfind("   ", 0) == 0 &&
                                          std::isupper(static_cast<unsigned char>(line[3]))) {
      flush();
      // In "   SECRET KEY:" the colon is at 13, so 10 characters from position 3 give "SECRET
      // KEY".
      field = line.substr(3, pos - 3);
      // This label can carry more text before the colon, such as a length, which would not match
      // in flush.
      if (field.rfind("MESSAGE", 0) == 0) field = "MESSAGE";
    } else if (std::regex_match(line, m, hex_line) && !field.empty()) {
      acc += m[1];
    }
  }
  // The last value has no label after it to trigger the store.
  flush();
  return cases;
}

TEST(Ed25519, Rfc8032Section71) {
  ZOLT_REFERENCE(file, "rfc8032-ed25519.md");
  auto cases = rfc8032_cases(file);
  // Also guards the fixed index 3 used after the loop.
  ASSERT_EQ(cases.size(), 5u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.secret.size(), 32u);
    auto kp = crypto::ed25519_from_seed(c.secret);
    EXPECT_EQ(to_hex(kp.public_key), to_hex(c.public_key));
    auto sig = crypto::ed25519_sign(c.secret, c.message);
    EXPECT_EQ(to_hex(sig), to_hex(c.signature));
    EXPECT_TRUE(crypto::ed25519_verify(c.public_key, c.message, c.signature));
    auto bad = c.signature;
    // Flips one bit in the first half of the signature, leaving the scalar in bytes 32 to 63 as it
    // was.
    bad[10] ^= 1;
    EXPECT_FALSE(crypto::ed25519_verify(c.public_key, c.message, bad));
  }
  // A message this long spans many lines, so its length shows that none was lost when they were
  // joined.
  EXPECT_EQ(cases[3].message.size(), 1023u);
}

TEST(Ed25519, RefusesWrongLengthsAndNonCanonicalS) {
  auto kp = crypto::ed25519_generate();
  auto msg = crypto::to_bytes("m");
  auto sig = crypto::ed25519_sign(kp.seed, msg);
  EXPECT_TRUE(crypto::ed25519_verify(kp.public_key, msg, sig));
  // One byte short in either argument must give false, not a read past the end.
  EXPECT_FALSE(crypto::ed25519_verify(std::span(kp.public_key).first(31), msg, sig));
  EXPECT_FALSE(crypto::ed25519_verify(kp.public_key, msg, std::span(sig).first(63)));
  // S + L (the group order) is the same scalar but not canonical, and must be refused.
  static const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // S is the second half of the signature, stored low byte first like order, so the sum runs
  // upwards with a carry: 0xf0 + 0xed = 0x1dd stores 0xdd and carries 1. S is below L and L is
  // near 2^252, so the sum fits in 32 bytes and no carry is left over.
  auto forged = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = forged[32 + i] + order[i] + carry;
    forged[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_FALSE(crypto::ed25519_verify(kp.public_key, msg, forged));
}

TEST(Hashes, KnownAnswers) {
  struct Case {
    std::string name, input, expect;
  };
  const std::vector<Case> cases = {
      {"sha256 abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha512 abc", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4"
       "4"
       "23643ce80e2a9ac94fa54ca49f"},
      {"sha3-256 abc", "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"shake128 empty", "", "7f9c2ba4e88f827d616045507605853e"},
      {"shake256 empty", "", "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix of the name picks the hash. A name that matches none leaves this empty, and the
    // comparison then fails.
    crypto::Bytes got;
    auto in = crypto::view(c.input);
    if (c.name.starts_with("sha256")) {
      auto d = crypto::sha256(in);
      got.assign(d.begin(), d.end());
    }
    if (c.name.starts_with("sha512")) {
      auto d = crypto::sha512(in);
      got.assign(d.begin(), d.end());
    }
    if (c.name.starts_with("sha3")) {
      auto d = crypto::sha3_256(in);
      got.assign(d.begin(), d.end());
    }
    if (c.name.starts_with("shake128")) got = crypto::shake128(in, 16);
    if (c.name.starts_with("shake256")) got = crypto::shake256(in, 32);
    EXPECT_EQ(to_hex(got), c.expect);
  }
  // The pieces are split inside the message, yet the result must equal the one-shot hash of "abc".
  crypto::Sha256 inc;
  inc.update(crypto::view("a"));
  inc.update(crypto::view("bc"));
  EXPECT_EQ(to_hex(inc.finish()), cases[0].expect);
}

// RFC 5869 test case 1 and RFC 4231 test case 2.
TEST(Hkdf, Rfc5869Case1AndHmacRfc4231) {
  auto prk = crypto::hkdf_extract(hex("000102030405060708090a0b0c"),
                                  hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"));
  EXPECT_EQ(to_hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes need two blocks: 32 from the first and 10 from the second.
  auto okm = crypto::hkdf_expand(prk, hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // 8161 bytes is one more than a one-byte block counter can reach; the limit itself, 8160, must
  // still work and is tried below.
  EXPECT_FALSE(crypto::hkdf_expand(prk, {}, 255 * 32 + 1));
  // RFC 5869 test case 3: no salt and no info.
  auto prk3 = crypto::hkdf_extract({}, hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"));
  EXPECT_EQ(to_hex(prk3), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  auto okm3 = crypto::hkdf_expand(prk3, {}, 42);
  ASSERT_TRUE(okm3);
  EXPECT_EQ(to_hex(*okm3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_TRUE(crypto::hkdf_expand(prk, {}, 255 * 32));
  EXPECT_EQ(to_hex(crypto::hmac_sha256(crypto::view("Jefe"), crypto::view("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// RFC 4231 section 4, all seven HMAC-SHA-256 cases: keys shorter than, and (6, 7) longer than,
// the 64-byte block; data of one block and of three. Case 5 publishes the first 128 bits only.
TEST(Hmac, Rfc4231Sha256) {
  // 131 bytes is above the 64-byte block, so the key is hashed before use.
  const std::string big_key(131, '\xaa');
  struct Case {
    crypto::Bytes key;
    std::string data;
    std::string tag;
  } cases[] = {
      {hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {hex("4a656665"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {hex("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {hex("0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c"), "Test With Truncation",
       "a3b6167473100ee06e0c796c2955552b"},
      {crypto::Bytes(big_key.begin(), big_key.end()),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {crypto::Bytes(big_key.begin(), big_key.end()),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The result is cut to the length of the expected tag: 32 hex digits in case 5 and all 64 in
    // the others.
    EXPECT_EQ(to_hex(crypto::hmac_sha256(c.key, crypto::view(c.data))).substr(0, c.tag.size()), c.tag)
        << "case " << i + 1;
  }
}

// HMAC as RFC 2104 defines it, H((K ^ opad) || H((K ^ ipad) || m)), over the one-shot hash: the
// lengths around the block's edges (55/56 bytes, where the length no longer fits the last block;
// 64 and 65, where a key is hashed first) must all agree with it.
TEST(Hmac, AgreesWithItsDefinitionAtBlockEdges) {
  auto by_definition = [](crypto::ByteView key, crypto::ByteView data) {
    // The key block starts as zeros, so a short or empty key is padded by what is left of them.
    crypto::Bytes k(64, 0);
    if (key.size() > 64) {
      auto d = crypto::sha256(key);
      std::copy(d.begin(), d.end(), k.begin());
    } else {
      std::copy(key.begin(), key.end(), k.begin());
    }
    // Both start from the same padded key; the inner digest is appended to the outer block and
    // hashed again.
    crypto::Bytes inner(k), outer(k);
    for (auto& b : inner) b ^= 0x36;
    for (auto& b : outer) b ^= 0x5c;
    inner.insert(inner.end(), data.begin(), data.end());
    auto h = crypto::sha256(inner);
    outer.insert(outer.end(), h.begin(), h.end());
    return crypto::sha256(outer);
  };
  // The masked key fills one block before the data, so the data length alone sets the position in
  // the last block; 119 and 120 repeat the 55 and 56 edge one block further on.
  for (std::size_t key_len : {0, 1, 32, 63, 64, 65, 200})
    for (std::size_t data_len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000}) {
      crypto::Bytes key(key_len), data(data_len);
      // The odd step makes bytes repeat only after 256 positions, so swapped or shifted input
      // changes the result. Key and data start from different values.
      for (std::size_t i = 0; i < key_len; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
      for (std::size_t i = 0; i < data_len; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);
      EXPECT_EQ(to_hex(crypto::hmac_sha256(key, data)), to_hex(by_definition(key, data)))
          << "key " << key_len << " data " << data_len;
    }
}

// The SHA-256 cases of RFC 5869 appendix A (1 to 3), read from the standard's text: extract, and
// expand to one, two and three blocks with and without info.
TEST(Hkdf, Rfc5869Sha256CasesFromTheStandard) {
  ZOLT_REFERENCE(file, "rfc5869-hkdf.md");
  std::istringstream in(zolt_testing::read_text(file));
  struct Case {
    std::map<std::string, std::string> field;
  };
  std::vector<Case> cases;
  // Captures a label and its value without the 0x. Letters and the hyphen are allowed so that
  // "SHA-256" is read whole, and the value may be empty: after "= (" nothing matches, which stands
  // for no salt or no info.
  static const std::regex start(R"(^   (Hash|IKM|salt|info|L|PRK|OKM)\s*= ?(?:0x)?([0-9a-zA-Z-]*))");
  // Further lines of a long value are indented by ten characters; only the leading hex digits are
  // taken, not a remark behind them.
  static const std::regex more(R"(^\s{10}([0-9a-f]+))");
  std::string line, last;
  while (std::getline(in, line)) {
    std::smatch m;
    // A heading opens a new case and forgets the last label, so hex that follows cannot join the
    // previous case.
    if (line.starts_with("A.")) cases.emplace_back(), last.clear();
    // Text before the first heading has no case to store into.
    if (cases.empty()) continue;
    if (std::regex_search(line, m, start)) {
      last = m[1];
      cases.back().field[last] = m[2];
    } else if (!last.empty() && std::regex_search(line, m, more)) {
      cases.back().field[last] += m[1];
    } else {
      // Any other line ends the value, so later text that looks like hex is not appended to it.
      last.clear();
    }
  }
  int checked = 0;
  for (const auto& c : cases) {
    const auto& f = c.field;
    // Skips headings without test data and the cases for other hash functions.
    if (!f.contains("Hash") || f.at("Hash") != "SHA-256") continue;
    ++checked;
    auto prk = crypto::hkdf_extract(hex(f.at("salt")), hex(f.at("IKM")));
    EXPECT_EQ(to_hex(prk), f.at("PRK"));
    // The length is decimal text in the standard, unlike the hex fields.
    auto okm = crypto::hkdf_expand(prk, hex(f.at("info")), std::stoul(f.at("L")));
    ASSERT_TRUE(okm);
    EXPECT_EQ(to_hex(*okm), f.at("OKM"));
  }
  EXPECT_EQ(checked, 3) << "the standard's text has three SHA-256 cases";
}

// RFC 8439 section 2.8.2.
struct Rfc8439Example {
  // The tests unpack these members by position, so their order matters: key, nonce and aad share a
  // type, and swapping them would still compile.
  crypto::Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  crypto::Bytes nonce = hex("070000004041424344454647");
  crypto::Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
};

TEST(Aead, ChaCha20Poly1305Rfc8439AndTamper) {
  auto [key, nonce, aad, pt] = Rfc8439Example{};
  auto ct = crypto::chacha20poly1305_seal(key, nonce, aad, crypto::view(pt));
  // The tag is the last 16 bytes; the first 16 are checked separately as the start of the
  // ciphertext.
  EXPECT_EQ(to_hex(std::span(ct).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(to_hex(std::span(ct).first(16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  auto back = crypto::chacha20poly1305_open(key, nonce, aad, ct);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), pt);
  // A single changed ciphertext bit must fail the tag check. The 15-byte input after it is shorter
  // than a tag and must be refused before any decryption.
  ct[5] ^= 1;
  EXPECT_FALSE(crypto::chacha20poly1305_open(key, nonce, aad, ct));
  EXPECT_FALSE(crypto::chacha20poly1305_open(key, nonce, aad, std::span(ct).first(15)));
}

// The appending form gives the same bytes as the RFC 8439 example, after what was there.
TEST(Aead, ChaCha20Poly1305AppendMatchesRfc8439) {
  auto [key, nonce, aad, pt] = Rfc8439Example{};
  crypto::Bytes out = hex("0102");
  crypto::chacha20poly1305_seal_append(out, key, nonce, aad, crypto::view(pt));
  ASSERT_EQ(out.size(), 2 + pt.size() + 16);
  // 18 bytes are the two that were already there and the first 16 of the ciphertext, so this shows
  // that the prefix was kept and where the output starts.
  EXPECT_EQ(to_hex(std::span(out).first(18)), "0102d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(to_hex(std::span(out).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
  // Only the appended part is a sealed message, so the two leading bytes are skipped.
  auto back = crypto::chacha20poly1305_open(key, nonce, aad, std::span(out).subspan(2));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), pt);
}

TEST(Aead, XChaChaAndAesGcmRoundTrip) {
  // With random keys there is no fixed answer to compare, so this part checks that opening undoes
  // sealing and that other additional data is refused.
  auto key = crypto::random_bytes(32);
  auto nonce = crypto::random_bytes(24);
  auto ct = crypto::xchacha20poly1305_seal(key, nonce, crypto::view("ad"), crypto::view("hello"));
  auto pt = crypto::xchacha20poly1305_open(key, nonce, crypto::view("ad"), ct);
  ASSERT_TRUE(pt);
  EXPECT_EQ(std::string(pt->begin(), pt->end()), "hello");
  EXPECT_FALSE(crypto::xchacha20poly1305_open(key, nonce, crypto::view("ae"), ct));

  // NIST GCM test case 3 key with an empty plaintext gives the known tag of test case 1 for the zero key.
  auto zero = hex("00000000000000000000000000000000");
  auto iv = hex("000000000000000000000000");
  // With no plaintext the output is the 16-byte tag alone.
  auto tag = crypto::aes128gcm_seal(zero, iv, {}, {});
  EXPECT_EQ(to_hex(tag), "58e2fccefa7e3061367f1d57a4e7455a");
  // 16 bytes in give 32 out: the first 32 hex digits are the ciphertext and the rest is the tag.
  auto ct2 = crypto::aes128gcm_seal(zero, iv, {}, hex("00000000000000000000000000000000"));
  EXPECT_EQ(to_hex(ct2), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  auto back = crypto::aes128gcm_open(zero, iv, {}, ct2);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_hex(*back), "00000000000000000000000000000000");
  ct2[0] ^= 1;
  EXPECT_FALSE(crypto::aes128gcm_open(zero, iv, {}, ct2));
}

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748DiffieHellman) {
  auto a = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(crypto::x25519_public(a)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Combines the secret of one side with the public key derived from the other side's secret.
  auto shared = crypto::x25519(a, crypto::x25519_public(b));
  ASSERT_TRUE(shared);
  EXPECT_EQ(to_hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_FALSE(crypto::x25519(a, crypto::Bytes(32, 0)));  // low-order point
}

TEST(SecretBytes, GrowthKeepsContentsAndEqualCt) {
  crypto::SecretBytes s;
  // A thousand appends make the vector move several times; each old block is zeroed as it is
  // released, which must not touch the new one.
  for (int i = 0; i < 1000; ++i) s.push_back(static_cast<std::uint8_t>(i));
  // Stored as one byte, 999 becomes 999 - 3 * 256 = 231.
  EXPECT_EQ(s[999], static_cast<std::uint8_t>(999));
  EXPECT_TRUE(crypto::equal_ct(crypto::view("abc"), crypto::view("abc")));
  EXPECT_FALSE(crypto::equal_ct(crypto::view("abc"), crypto::view("abd")));
  EXPECT_FALSE(crypto::equal_ct(crypto::view("abc"), crypto::view("ab")));
}

TEST(Ed25519, ExpandedKeySignsLikeTheSeed) {
  auto kp = crypto::ed25519_generate();
  auto expanded = crypto::ed25519_expand(kp.seed);
  ASSERT_EQ(expanded.size(), crypto::kEd25519Expanded);
  // The second half of the expanded key must be the public key, since signing takes it from there.
  EXPECT_TRUE(std::equal(kp.public_key.begin(), kp.public_key.end(), expanded.begin() + 32));
  auto msg = crypto::to_bytes("many messages");
  // Ed25519 signatures are deterministic, so both routes must give the same bytes and not merely
  // two valid signatures.
  EXPECT_EQ(crypto::ed25519_sign_expanded(expanded, msg), crypto::ed25519_sign(kp.seed, msg));
}

}  // namespace
