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
    w.varint(c["length"].get<std::uint32_t>());
    EXPECT_EQ(w.bytes(), header);
  }
}

TEST(Codec, RefusesMalformedLengths) {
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
  pm.ciphertext = Bytes(70, 9);
  msg.body = pm;
  Bytes bytes = mls::serialize(msg);
  ASSERT_TRUE(mls::deserialize<mls::MlsMessage>(bytes, "MLSMessage"));

  Bytes longer = bytes;
  longer.push_back(0);
  auto extra = mls::deserialize<mls::MlsMessage>(longer, "MLSMessage");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().text, "decoding MLSMessage: trailing bytes after MLSMessage");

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

}  // namespace
