/*
 * Pins down the base64 and hex helpers, which accept a single spelling for each value. Round trips
 * show that encoding and decoding agree, and lists of near misses show what the decoders refuse.
 */
#include "zolt_proto/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace zolt_proto;

crypto::Bytes bytes(std::string_view s) {
  return crypto::to_bytes(s);
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(b64_encode(bytes(plain)), encoded);
    const auto decoded = b64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, bytes(plain));
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  crypto::Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Steps of 37 leave remainders 0, 1 and 2 when divided by three, so all the padding forms occur.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const crypto::Bytes piece(all.begin(), all.begin() + n);
    EXPECT_EQ(b64_decode(b64_encode(piece)).value(), piece);
  }
  // The bits regroup as 62, 63 and 60, which reaches both + and /.
  EXPECT_EQ(b64_encode(crypto::Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64, StrictDecoding) {
  // A looser decoder would read "Zh==" as "f", the same as "Zg==", since only the unused low bits
  // differ.
  const char* refused[] = {
      "Zg",      // no padding
      "Zg=",     // short padding
      "Zm9",     // length not a multiple of four
      "Zh==",    // unused bits set (one byte)
      "Zm9=",    // unused bits set (two bytes)
      "Zm8=\n",  // line break
      "Zm 8=",   // blank
      "Zm9v\r\n",
      "Zg==Zg==",  // padding before the end
      "Zg===",     "====", "Z===", "Zm=v",
      "Zm9v-_==",  // URL-safe alphabet
      "Zm9v Zm9v",
  };
  for (const char* text : refused) {
    const auto r = b64_decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), ProtoError(ProtoError::BadEncoding{"base64"}));
  }
  EXPECT_TRUE(b64_decode("").value().empty());
}

TEST(Base64, SecretDecodingFollowsTheSameRules) {
  const auto seed = b64_decode_secret("Zm9vYmE=");
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(crypto::Bytes(seed->begin(), seed->end()), bytes("fooba"));
  // F is 5, binary 000101, so an unused bit is set; E is 4 and leaves them clear.
  EXPECT_EQ(b64_decode_secret("Zm9vYmF=").error(), ProtoError(ProtoError::BadEncoding{"base64"}));
}

TEST(Base64, NonAsciiInputIsRefused) {
  // Four bytes long, so it is the alphabet and not the length that refuses it.
  EXPECT_FALSE(b64_decode("Zm\xc3\xa9").has_value());
  // The explicit length keeps the zero byte inside the string.
  EXPECT_FALSE(b64_decode(std::string("Zm9\0", 4)).has_value());
}

TEST(Hex, LowerCaseOnly) {
  EXPECT_EQ(hex_encode(crypto::Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(hex_decode("000fa0ff").value(), (crypto::Bytes{0x00, 0x0f, 0xa0, 0xff}));
  EXPECT_TRUE(hex_decode("").value().empty());
  for (const char* text : {"0", "0F", "0g", " 00", "0x00"})
    EXPECT_FALSE(hex_decode(text).has_value()) << text;
  EXPECT_TRUE(is_lower_hex("0123456789abcdef", 16));
  EXPECT_FALSE(is_lower_hex("0123456789ABCDEF", 16));
  EXPECT_FALSE(is_lower_hex("0123456789abcde", 16));
  // Exactly 16 characters, so only their values can refuse it.
  EXPECT_FALSE(is_lower_hex("../../etc/passwd", 16));
}

}  // namespace
