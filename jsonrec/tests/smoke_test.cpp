/*
 * Writes records, a tagged union and default settings to JSON and checks the exact bytes, then
 * reads the first two back and compares them with the originals. The epoch is the largest 64-bit
 * unsigned value, which a double could not hold exactly.
 */
#include <gtest/gtest.h>

#include "example_records.hpp"

using namespace jsonrec_test;

TEST(Smoke, RoundTrip) {
    SendBody b{{"a@h/1"}, "cGF5", GroupEpoch{"Z3I=", 18446744073709551615ull}};
    EXPECT_EQ(jsonrec::to_string(b), R"({"to":["a@h/1"],"payload":"cGF5","commit":{"group":"Z3I=","epoch":18446744073709551615}})");
    auto r = SendBody::from_str(jsonrec::to_string(b));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, b);
    Payload p{Text{1, "x", "hi", {}}};
    EXPECT_EQ(jsonrec::to_string(p), R"({"t":"text","v":1,"id":"x","body":"hi"})");
    auto q = Payload::from_str(R"({"v":1,"id":"x","t":"text","body":"hi"})");
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(*q, p);
    Settings s;
    EXPECT_EQ(jsonrec::to_string(s), R"({"v":0,"title":"","ttl":null,"limit":50,"seen":{},"members":[]})");
}
