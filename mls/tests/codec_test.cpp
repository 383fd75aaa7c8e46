/*
 * Checks the wire codec in both directions: lengths, nested vectors and whole messages are written
 * and read back, and damaged input has to be refused with an exact error text. A Reader keeps its
 * failure as state, so the tests read first and then ask ok(), empty() or error(). Writers are
 * judged by comparing their bytes with vectors or with a hand-built encoding.
 */
#include <gtest/gtest.h>

#include "mls/messages.hpp"
#include "vector_util.hpp"

namespace {

using mls::Bytes;
using mls_test::hx;

TEST(Codec, VariableLengthHeadersFromVectors) {
  MLS_VECTORS(cases, "deserialization.json");
  for (const auto& c : cases) {
    Bytes header = hx(c["vlbytes_header"]);
    mls::Reader r(header);
    EXPECT_EQ(r.varint(), c["length"].get<std::uint32_t>());
    EXPECT_TRUE(r.ok() && r.empty()) << c;
    mls::Writer w;
    // Writing the length back must give the same header, which holds only if the vector and the
    // writer both use the shortest form.
    w.varint(c["length"].get<std::uint32_t>());
    EXPECT_EQ(w.bytes(), header);
  }
}

TEST(Codec, RefusesMalformedLengths) {
  // The top two bits of the first byte select the header size: 4001 spends two bytes on 1, and
  // 80003fff spends four on 16383, which fits in two. 05aabb has a valid length of 5 but only two
  // bytes after it.
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"c0", "invalid variable-length integer prefix"},
      {"4001", "variable-length integer not in its shortest form"},
      {"80003fff", "variable-length integer not in its shortest form"},
      {"40", "unexpected end of data"},
      {"05aabb", "unexpected end of data"},
  };
  for (const auto& c : cases) {
    Bytes data = zolt_testing::hex(c.hex);
    mls::Reader r(data);
    r.opaque();
    EXPECT_EQ(r.error(), c.error) << c.hex;
  }
}

TEST(Codec, WholeMessagesRefuseTrailingBytesAndTruncation) {
  mls::MlsMessage msg;
  mls::PrivateMessage pm;
  pm.group_id = {1, 2, 3};
  pm.epoch = 7;
  // At 70 bytes the length needs a two-byte prefix, so the truncation loop below also cuts inside
  // a prefix.
  pm.ciphertext = Bytes(70, 9);
  msg.body = pm;
  Bytes bytes = mls::serialize(msg);
  ASSERT_TRUE(mls::deserialize<mls::MlsMessage>(bytes, "MLSMessage"));

  Bytes longer = bytes;
  longer.push_back(0);
  auto extra = mls::deserialize<mls::MlsMessage>(longer, "MLSMessage");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().text, "decoding MLSMessage: trailing bytes after MLSMessage");

  // Stops one short of the full size, since the uncut message is valid.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(mls::deserialize<mls::MlsMessage>(cut, "MLSMessage")) << n;
  }
}

TEST(Codec, RefusesUnknownVersionAndWireFormat) {
  EXPECT_EQ(mls::deserialize<mls::MlsMessage>(zolt_testing::hex("00020001"), "MLSMessage").error().text,
            "decoding MLSMessage: unsupported protocol version");
  EXPECT_EQ(mls::deserialize<mls::MlsMessage>(zolt_testing::hex("00010009"), "MLSMessage").error().text,
            "decoding MLSMessage: unknown wire format");
}

// Vectors are written in place behind room for a 4-byte prefix; every length must still get its
// shortest prefix, at every depth, and the counting writer must agree with the real one.
TEST(Codec, NestedVectorsTakeShortestPrefixesAndCountExactly) {
  // Sizes sit on both sides of each prefix change. With 63, the inner vector takes 1 + 63 bytes
  // and the 0x22 makes 65, so the outer prefix already needs two bytes.
  for (std::size_t n : {0u, 1u, 63u, 64u, 16383u, 16384u, 70000u}) {
    Bytes inner(n, 0xab);
    auto write = [&](mls::Writer& w) {
      w.u8(0x11);
      w.vector([&](mls::Writer& outer) {
        outer.vector([&](mls::Writer& in) { in.raw(inner); });
        outer.u8(0x22);
      });
      w.u8(0x33);
    };
    Bytes written = mls::write_exact(write);
    mls::Writer counter = mls::Writer::counter();
    write(counter);
    EXPECT_EQ(counter.size(), written.size()) << n;
    EXPECT_TRUE(counter.bytes().empty());

    // The same bytes as prefixing each level by hand with its shortest varint.
    mls::Writer level1;
    level1.opaque(inner);
    level1.u8(0x22);
    mls::Writer expected;
    expected.u8(0x11);
    expected.opaque(level1.bytes());
    expected.u8(0x33);
    EXPECT_EQ(written, expected.bytes()) << n;

    mls::Reader r(written);
    EXPECT_EQ(r.u8(), 0x11);
    // The sub-reader ends with the outer vector, so it can be empty while r still holds the 0x33.
    mls::Reader outer = r.vector();
    EXPECT_EQ(outer.opaque(), inner) << n;
    EXPECT_EQ(outer.u8(), 0x22);
    EXPECT_TRUE(outer.ok() && outer.empty());
    EXPECT_EQ(r.u8(), 0x33);
    EXPECT_TRUE(r.ok() && r.empty()) << n;
  }
}

}  // namespace
