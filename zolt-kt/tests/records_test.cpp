/*
 * Pins down how the log's records are read from JSON and written back. Records read from an object
 * or from an array in field order; unknown keys are skipped, while missing, repeated or wrongly
 * typed fields fail with a fixed message. Most tests go through from_str, others through
 * list_from_json, the buffered and value forms or the reader for a stored optional head. Written
 * text must keep its field order and read back to an equal record.
 */
#include "zolt_kt/records.hpp"

#include <gtest/gtest.h>

namespace {

using zolt_kt::CosignedTreeHead;
using zolt_kt::InclusionBundle;
using zolt_kt::IndexAnswer;
using zolt_kt::LeafItem;
using zolt_kt::TreeHead;

// A view without a copy: the text must outlive the span. A temporary string passed within one call
// expression lives long enough.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(KtRecords, ObjectAndArrayFormsRead) {
  const InclusionBundle want{7, ""};
  EXPECT_EQ(InclusionBundle::from_str(R"({"index":7,"proof":""})").value(), want);
  // In array form the position names the field, and white space around the array is allowed.
  EXPECT_EQ(InclusionBundle::from_str(R"( [7,""] )").value(), want);
  // Extra keys may hold nested values and stand before or after the known one.
  EXPECT_EQ(IndexAnswer::from_str(R"({"x":{"a":[1,{}]},"index":3,"y":[]})").value().index, 3u);
  const auto cosigned = CosignedTreeHead::from_str(R"({"cosignatures":[],"head":{"size":0,"root":""}})");
  ASSERT_TRUE(cosigned);
  EXPECT_EQ(cosigned->head, (TreeHead{0, ""}));
  // The reader takes the full 64-bit range; the limit on tree sizes belongs to decode_head.
  EXPECT_EQ(TreeHead::from_str(R"({"size":18446744073709551615,"root":"r"})").value().size, UINT64_MAX);
}

TEST(KtRecords, ReadErrors) {
  // Each second entry is only a part of the message. The empty one is found in any message, so
  // that case checks just that a third element is refused.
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
  const auto list =
      LeafItem::list_from_json(bytes(R"([{"index":4,"attestation":{"body":"{}","kid":"k","sig":"s"}}])"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].attestation.kid, "k");
  EXPECT_TRUE(LeafItem::list_from_json(bytes("[]")).value().empty());
  // The feed is a bare array; an object wrapped around it is not unpacked.
  EXPECT_FALSE(LeafItem::list_from_json(bytes(R"({"leaves":[]})")));
  auto no_kid = LeafItem::list_from_json(bytes(R"([{"index":4,"attestation":{"body":"{}","sig":"s"}}])"));
  ASSERT_FALSE(no_kid);
  // The error from the attestation inside the item comes through to the caller.
  EXPECT_NE(no_kid.error().message.find("missing field `kid`"), std::string::npos);
}

TEST(KtRecords, StoredHeadRoundTrips) {
  const std::optional<TreeHead> head = TreeHead{12, "abc="};
  EXPECT_EQ(jsonrec::to_string(head), R"({"size":12,"root":"abc="})");
  EXPECT_EQ(jsonrec::from_str<std::optional<TreeHead>>(jsonrec::to_string(head)).value(), head);
  // An absent head is written as null and reads back as absent, so the two states stay apart in
  // storage.
  EXPECT_EQ(jsonrec::to_string(std::optional<TreeHead>{}), "null");
  EXPECT_EQ(jsonrec::from_str<std::optional<TreeHead>>("null").value(), std::nullopt);
  EXPECT_EQ(jsonrec::from_str<std::optional<TreeHead>>(R"({"size":1,"root":"r","extra":true})").value(),
            (TreeHead{1, "r"}));
}

using zolt_kt::ConsistencyBundle;
using zolt_kt::Cosignature;

// Gives the message of a failed read, or an empty string for a good one, so a table can list both
// outcomes. Each instance has the same signature and fits the Reader pointer below, whatever the
// record type.
template <class T>
std::string read_error(std::string_view text) {
  auto r = T::from_str(text);
  return r ? std::string() : r.error().message;
}
using Reader = std::string (*)(std::string_view);

TEST(KtRecords, CapturedRepliesRead) {
  // As the server sends them, with keys of its own and a line break after the body.
  const auto cosigned = CosignedTreeHead::from_str(
      "{\"head\":{\"size\":1024,\"root\":\"" + std::string(43, 'A') +
      "=\"},\"cosignatures\":[{\"witness\":"
      "\"0123456789abcdef\",\"timestamp\":1700000000,\"sig\":\"c2ln\",\"note\":{}}],\"log\":\"main\"}\n");
  ASSERT_TRUE(cosigned) << cosigned.error().text();
  // The reader keeps the root as text: 43 letters and one "=" make 44 characters, the base64
  // length of 32 bytes.
  EXPECT_EQ(cosigned->head, (TreeHead{1024, std::string(43, 'A') + "="}));
  ASSERT_EQ(cosigned->cosignatures.size(), 1u);
  // The extra "note" inside the cosignature and "log" beside the head are dropped without an
  // error.
  EXPECT_EQ(cosigned->cosignatures[0], (Cosignature{"0123456789abcdef", 1700000000, "c2ln"}));

  EXPECT_EQ(ConsistencyBundle::from_str(R"({"old_size":3,"new_size":9,"proof":"QUJD"})").value(),
            (ConsistencyBundle{3, 9, "QUJD"}));
  EXPECT_EQ(ConsistencyBundle::from_str(R"([3,9,"QUJD"])").value(), (ConsistencyBundle{3, 9, "QUJD"}));
  EXPECT_EQ(IndexAnswer::from_str("[0]").value().index, 0u);
  // The array form also works one level down: the inner array is the attestation as body, kid and
  // sig.
  EXPECT_EQ(LeafItem::from_str(R"([4,["b","k","s"]])").value(), (LeafItem{4, {"b", "k", "s"}}));
  EXPECT_EQ(Cosignature::from_str(R"(["w",18446744073709551615,"s"])").value().timestamp, UINT64_MAX);
}

TEST(KtRecords, NamesAndTypesInErrors) {
  // Whole messages are compared here, so wording counts, down to "1 element" against "2 elements".
  // An empty error means the text must read. Type errors name the value found and what was
  // expected: a negative number is an invalid value, but 7.0 is an invalid type. For arrays, an
  // element too many and a trailing comma have messages of their own.
  const struct {
    const char* what;
    Reader read;
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"head []", &read_error<TreeHead>, "[]", "invalid length 0, expected struct TreeHead with 2 elements"},
      {"cosignature []", &read_error<Cosignature>, "[]",
       "invalid length 0, expected struct Cosignature with 3 elements"},
      {"cosigned []", &read_error<CosignedTreeHead>, "[]",
       "invalid length 0, expected struct CosignedTreeHead with 2 elements"},
      {"inclusion []", &read_error<InclusionBundle>, "[]",
       "invalid length 0, expected struct InclusionBundle with 2 elements"},
      {"consistency [1,2]", &read_error<ConsistencyBundle>, "[1,2]",
       "invalid length 2, expected struct ConsistencyBundle with 3 elements"},
      {"index []", &read_error<IndexAnswer>, "[]",
       "invalid length 0, expected struct IndexAnswer with 1 element"},
      {"leaf []", &read_error<LeafItem>, "[]", "invalid length 0, expected struct LeafItem with 2 elements"},
      {"inclusion null", &read_error<InclusionBundle>, "null",
       "invalid type: null, expected struct InclusionBundle"},
      {"inclusion a string", &read_error<InclusionBundle>, R"("7")",
       "invalid type: string \"7\", expected struct InclusionBundle"},
      {"index as text", &read_error<IndexAnswer>, R"({"index":"7"})",
       "invalid type: string \"7\", expected u64"},
      {"index as 7.0", &read_error<IndexAnswer>, R"({"index":7.0})",
       "invalid type: floating point `7.0`, expected u64"},
      {"index null", &read_error<IndexAnswer>, R"({"index":null})", "invalid type: null, expected u64"},
      {"index -1", &read_error<IndexAnswer>, R"({"index":-1})", "invalid value: integer `-1`, expected u64"},
      {"index twice", &read_error<IndexAnswer>, R"({"index":1,"index":1})", "duplicate field `index`"},
      {"index with nested extras", &read_error<IndexAnswer>, R"({"a":{"b":[[{}]]},"index":1,"c":[1,[2]]})",
       ""},
      {"root a number", &read_error<TreeHead>, R"({"size":1,"root":5})",
       "invalid type: integer `5`, expected a string"},
      {"root null", &read_error<TreeHead>, R"({"size":1,"root":null})",
       "invalid type: null, expected a string"},
      {"head missing root", &read_error<CosignedTreeHead>, R"({"head":{"size":1},"cosignatures":[]})",
       "missing field `root`"},
      {"cosigned without cosignatures", &read_error<CosignedTreeHead>, R"({"head":[0,""]})",
       "missing field `cosignatures`"},
      {"cosignatures null", &read_error<CosignedTreeHead>, R"({"head":[0,""],"cosignatures":null})",
       "invalid type: null, expected a sequence"},
      {"cosignature without sig", &read_error<CosignedTreeHead>,
       R"({"head":[0,""],"cosignatures":[{"witness":"w","timestamp":1}]})", "missing field `sig`"},
      {"timestamp negative", &read_error<Cosignature>, R"({"witness":"w","timestamp":-1,"sig":"s"})",
       "invalid value: integer `-1`, expected u64"},
      {"consistency, one element too many", &read_error<ConsistencyBundle>, R"([1,2,"p",3])",
       "trailing characters"},
      {"consistency, trailing comma", &read_error<ConsistencyBundle>, R"([1,2,"p",])", "trailing comma"},
      {"new_size missing", &read_error<ConsistencyBundle>, R"({"proof":"p","old_size":1})",
       "missing field `new_size`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.what;
}

// The same text with a repeated size goes through three readers. Direct reading and the buffered
// content both see the second key and refuse it; the value form accepts the text.
TEST(KtRecords, RepeatedKeysOnEachRoad) {
  const std::string_view text = R"({"head":{"size":1,"root":"a","size":2},"cosignatures":[]})";
  EXPECT_EQ(read_error<CosignedTreeHead>(text), "duplicate field `size`");
  // The buffered form still holds both size entries, so parsing succeeds and the repeat is found
  // only when the record is built.
  auto content = jsonrec::parse_content(text);
  ASSERT_TRUE(content);
  auto buffered = jsonrec::from_content<CosignedTreeHead>(*content);
  ASSERT_FALSE(buffered);
  EXPECT_EQ(buffered.error().message, "duplicate field `size`");
  auto value = jsonrec::parse_value(text);
  ASSERT_TRUE(value);
  // Here the later size wins: 1 is replaced by 2, and the root stays "a".
  EXPECT_EQ(CosignedTreeHead::from_value(*value).value().head, (TreeHead{2, "a"}));
}

TEST(KtRecords, WriteReadWriteStable) {
  // Picks values that are easy to lose: a quote that needs escaping, a timestamp of 0 and the
  // largest 64-bit number, which a double could not hold exactly.
  const CosignedTreeHead cosigned{{UINT64_MAX, "r\"oot"}, {{"w1", 0, "s1"}, {"w2", UINT64_MAX, "s2"}}};
  const std::string text = jsonrec::to_string(cosigned);
  EXPECT_EQ(
      text,
      R"({"head":{"size":18446744073709551615,"root":"r\"oot"},"cosignatures":[)"
      R"({"witness":"w1","timestamp":0,"sig":"s1"},{"witness":"w2","timestamp":18446744073709551615,"sig":"s2"}]})");
  EXPECT_EQ(CosignedTreeHead::from_str(text).value(), cosigned);
  const ConsistencyBundle consistency{1, 2, "p"};
  // Writes, reads and writes again; the second text must match the fixed one, so reading neither
  // loses nor reorders a field.
  EXPECT_EQ(jsonrec::to_string(ConsistencyBundle::from_str(jsonrec::to_string(consistency)).value()),
            R"({"old_size":1,"new_size":2,"proof":"p"})");
  // Empty strings are legal field values for the reader; a field only has to be present.
  const std::vector<LeafItem> feed{{0, {"b", "k", "s"}}, {UINT64_MAX, {"", "", ""}}};
  EXPECT_EQ(LeafItem::list_from_json(bytes(jsonrec::to_string(feed))).value(), feed);
}

TEST(KtRecords, WidthsAtTheEdgeAndOnePast) {
  // 2^64 - 1 is the last index that fits. The next number must fail instead of wrapping round to
  // 0.
  EXPECT_EQ(read_error<InclusionBundle>(R"({"index":18446744073709551615,"proof":""})"), "");
  EXPECT_NE(read_error<InclusionBundle>(R"({"index":18446744073709551616,"proof":""})"), "");
  EXPECT_EQ(read_error<InclusionBundle>(R"({"index":0,"proof":""})"), "");
}

TEST(KtRecords, StoredHeadReader) {
  const TreeHead head{12, "abc="};
  std::string text;
  head.serialize(text);
  EXPECT_EQ(text, R"({"size":12,"root":"abc="})");
  // Three outcomes to keep apart: a head, nullopt for the text null, and an error for the texts
  // below.
  EXPECT_EQ(TreeHead::deserialize_option(text).value(), head);
  EXPECT_EQ(TreeHead::deserialize_option("null").value(), std::nullopt);
  EXPECT_EQ(TreeHead::deserialize_option(R"([3,"r"])").value(), (TreeHead{3, "r"}));
  // A damaged stored head must be an error and not nullopt, because a caller would otherwise take
  // it for having no head yet. Even 0 does not pass for null.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"({"size":3})", "missing field `root`"},
      {R"([3])", "invalid length 1, expected struct TreeHead with 2 elements"},
      {R"({"size":3,"root":"r","size":3})", "duplicate field `size`"},
      {"0", "invalid type: integer `0`, expected struct TreeHead"},
  };
  for (const auto& [stored, error] : bad) {
    auto r = TreeHead::deserialize_option(stored);
    // Stops the test at a text that reads after all, since error() below would then have nothing
    // to give.
    ASSERT_FALSE(r) << stored;
    EXPECT_EQ(r.error().message, error) << stored;
  }
}

}  // namespace
