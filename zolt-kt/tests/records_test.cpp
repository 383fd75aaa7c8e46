#include <gtest/gtest.h>

#include "zolt_kt/records.hpp"

namespace {

using zolt_kt::CosignedTreeHead;
using zolt_kt::InclusionBundle;
using zolt_kt::IndexAnswer;
using zolt_kt::LeafItem;
using zolt_kt::TreeHead;

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(KtRecords, ObjectAndArrayFormsRead) {
  const InclusionBundle want{7, ""};
  EXPECT_EQ(InclusionBundle::from_str(R"({"index":7,"proof":""})").value(), want);
  EXPECT_EQ(InclusionBundle::from_str(R"( [7,""] )").value(), want);
  EXPECT_EQ(IndexAnswer::from_str(R"({"x":{"a":[1,{}]},"index":3,"y":[]})").value().index, 3u);
  const auto cosigned = CosignedTreeHead::from_str(R"({"cosignatures":[],"head":{"size":0,"root":""}})");
  ASSERT_TRUE(cosigned);
  EXPECT_EQ(cosigned->head, (TreeHead{0, ""}));
  EXPECT_EQ(TreeHead::from_str(R"({"size":18446744073709551615,"root":"r"})").value().size, UINT64_MAX);
}

TEST(KtRecords, ReadErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"index":7})", "missing field `proof`"},
      {R"({"index":1,"index":2,"proof":""})", "duplicate field `index`"},
      {R"({"index":-1,"proof":""})", "invalid value"},
      {R"({"index":"7","proof":""})", "invalid type"},
      {R"({"index":7.0,"proof":""})", "invalid type"},
      {R"({"index":7,"proof":null})", "invalid type"},
      {R"([7])", "invalid length 1"},
      {R"([7,"",1])", ""},
      {R"({"index":7,"proof":""} x)", "trailing characters"},
  };
  for (const auto& [text, fragment] : cases) {
    auto got = InclusionBundle::from_str(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().message.find(fragment), std::string::npos) << text << ": " << got.error().text();
  }
}

TEST(KtRecords, LeafFeed) {
  const auto list = LeafItem::list_from_json(bytes(R"([{"index":4,"attestation":{"body":"{}","kid":"k","sig":"s"}}])"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].attestation.kid, "k");
  EXPECT_TRUE(LeafItem::list_from_json(bytes("[]")).value().empty());
  EXPECT_FALSE(LeafItem::list_from_json(bytes(R"({"leaves":[]})")));
  auto no_kid = LeafItem::list_from_json(bytes(R"([{"index":4,"attestation":{"body":"{}","sig":"s"}}])"));
  ASSERT_FALSE(no_kid);
  EXPECT_NE(no_kid.error().message.find("missing field `kid`"), std::string::npos);
}

TEST(KtRecords, StoredHeadRoundTrips) {
  const std::optional<TreeHead> head = TreeHead{12, "abc="};
  EXPECT_EQ(jsonrec::to_string(head), R"({"size":12,"root":"abc="})");
  EXPECT_EQ(jsonrec::from_str<std::optional<TreeHead>>(jsonrec::to_string(head)).value(), head);
  EXPECT_EQ(jsonrec::to_string(std::optional<TreeHead>{}), "null");
  EXPECT_EQ(jsonrec::from_str<std::optional<TreeHead>>("null").value(), std::nullopt);
  EXPECT_EQ(jsonrec::from_str<std::optional<TreeHead>>(R"({"size":1,"root":"r","extra":true})").value(),
            (TreeHead{1, "r"}));
}

}  // namespace
