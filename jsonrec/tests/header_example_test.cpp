// The worked example at the top of jsonrec.hpp, as written there.
#include <gtest/gtest.h>

#include "jsonrec/jsonrec.hpp"

namespace header_example {

// Outside the anonymous namespace: its members are defined out of line, as in a record's own
// source file, and the ones this test does not call would otherwise be unused functions.
struct GroupEpoch {
  std::string group;
  std::uint64_t epoch = 0;

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<GroupEpoch>("GroupEpoch", field("group", &GroupEpoch::group),
                                       field("epoch", &GroupEpoch::epoch));
  }
  JSONREC_RECORD(GroupEpoch)
};
JSONREC_DEFINE(GroupEpoch)

namespace {

struct SendBody {
  std::vector<std::string> to;
  std::string payload;
  std::optional<GroupEpoch> commit;
  bool urgent = true;

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<SendBody>("SendBody", field("to", &SendBody::to),
                                     field("payload", &SendBody::payload),
                                     field("commit", &SendBody::commit).skip_if_absent(),
                                     field("urgent", &SendBody::urgent).or_default().skip_if_default());
  }
  JSONREC_METHODS(SendBody)
};

TEST(HeaderExample, BehavesAsDescribed) {
  SendBody body{{"a@h/1"}, "cA==", GroupEpoch{"Zw==", 3}};
  std::vector<std::uint8_t> buf;
  body.serialize(buf);
  EXPECT_EQ(std::string(buf.begin(), buf.end()),
            R"({"to":["a@h/1"],"payload":"cA==","commit":{"group":"Zw==","epoch":3}})");
  auto r = SendBody::from_json(buf);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->urgent);
  auto bad = SendBody::from_str("{}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "missing field `to` at line 1 column 2");
}

}  // namespace
}  // namespace header_example
