// Device-link records: their exact JSON forms, the reading rules per field, and the small
// operations the link commands build on.

#include "zolt_client/state/link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_cases.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client {
namespace {

using records_test::error_of;
using records_test::from_content_text;
using state_test::check_cases;

// Stand for a link id of 64 characters and a padded base64 text of 1624, the length that 1216
// bytes encode to: 405 groups of three bytes and one byte over make 406 groups of four characters.
const std::string kId(64, 'a');
const std::string kPub = std::string(1622, 'B') + "==";
const std::string kAttestation = R"({"body":"e30=","kid":"k1","sig":"c2ln"})";

// Leaves the closing brace off, so a test can add a request or repeat a key before it closes the
// object itself.
std::string offer_json() {
  return R"({"link_id":")" + kId + R"(","secret":"c2VjcmV0","public":")" + kPub + R"(","expires":1700000600)";
}
// The code goes in as raw JSON, quotes included, so a case can also pass a bare number or null in
// its place.
std::string pending_json(std::string code = "\"004217\"") {
  return R"({"device":"ann@home.example/laptop","code":)" + code + R"(,"b_public":")" + kPub +
         R"(","auth_key":"YXV0aA=="})";
}
// As with the code above, v is raw JSON: "2" gives a number and "\"1\"" a text.
std::string request_json(std::string v = "1") {
  return R"({"v":)" + v + R"(,"link_id":")" + kId + R"(","attestation":)" + kAttestation +
         R"(,"b_public":")" + kPub + "\"}";
}
const std::string kConv =
    R"({"id":"c1","title":"t","members":["ann@home.example"],"created":1,"last_ts":2,"unread":0,"active":true})";
const std::string kMsg = R"({"id":"m1","from":"ann@home.example/laptop","body":"hi","ts":5,"mine":true})";
const std::string kContact = R"({"account":"bob@home.example","devices":{}})";
// Closes the messages map but not the bundle, so that rich, later or a repeated key can follow.
std::string bundle_head() {
  return R"({"v":1,"contacts":{"bob@home.example":)" + kContact + R"(},"conversations":{"c1":)" + kConv +
         R"(},"messages":{"c1":[)" + kMsg + "]}";
}

// --- LinkState

TEST(LinkState, ReadsByItsFieldRules) {
  // Each case is a name, the input and the expected error, with an empty error where the input
  // must read. Every field may be missing here, in the array form too, so "[]" reads like "{}".
  // Null stands for an absent offer or incoming but not for an empty jobs list, and a key given
  // twice is refused even if both values are null.
  check_cases<LinkState>({
      {"empty object", "{}", ""},
      {"nulls", R"({"offer":null,"jobs":[],"incoming":null})", ""},
      {"null jobs", R"({"jobs":null})", "invalid type: null, expected a sequence"},
      {"jobs an object", R"({"jobs":{}})", "invalid type: map, expected a sequence"},
      {"empty array form", "[]", ""},
      {"full array form", "[null,[],null]", ""},
      {"array too long", "[null,[],null,null]", "trailing characters"},
      {"text", R"("link")", "invalid type: string \"link\", expected struct LinkState"},
      {"null", "null", "invalid type: null, expected struct LinkState"},
      {"repeated jobs", R"({"jobs":[],"jobs":[]})", "duplicate field `jobs`"},
      {"repeated null offer", R"({"offer":null,"offer":null})", "duplicate field `offer`"},
      {"unknown key with a nested value", R"({"later":{"a":[1,{"b":null}]},"jobs":[]})", ""},
      {"offer of the wrong shape", R"({"offer":[]})",
       "invalid length 0, expected struct Offer with 5 elements"},
  });
}

// Absent values are written out as null or an empty list, so "{}" does not come back as "{}".
TEST(LinkState, DefaultWritesAllThreeFields) {
  auto r = LinkState::from_str("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, LinkState{});
  EXPECT_EQ(jsonrec::to_string(*r), R"({"offer":null,"jobs":[],"incoming":null})");
}

// Reads through from_content_text in place of from_str; both must refuse repeated keys. The second
// case has the repeat inside the nested offer, whose own text already holds one expires.
TEST(LinkState, RepeatedKeysFailOnTheBufferedRoadToo) {
  EXPECT_EQ(error_of(from_content_text<LinkState>(R"({"incoming":null,"incoming":null})")),
            "duplicate field `incoming`");
  EXPECT_EQ(
      error_of(from_content_text<LinkState>(R"({"offer":)" + offer_json() + R"(,"expires":2,"expires":3}})")),
      "duplicate field `expires`");
}

// Fills all three fields, with one job under way and one sent, so the nested records are written
// and read back together. The find that must return 0 pins offer as the first key, and the last
// one pins incoming as the end of the text.
TEST(LinkState, FullRecordIsStable) {
  LinkState s;
  auto offer = Offer::from_str(offer_json() + R"(,"request":)" + pending_json() + "}");
  ASSERT_TRUE(offer) << offer.error().text();
  s.offer = *offer;
  s.jobs.push_back(Job{"ann@home.example/laptop", kPub, kId, {"c1", "c2"}, 3, false});
  s.jobs.push_back(Job{"ann@home.example/phone", kPub, kId, {}, 0, true});
  s.incoming = Incoming{kId, KeyText(std::string_view("c2VjcmV0")), kPub, "ann@home.example/desk", 9};
  records_test::expect_stable(s);
  const std::string text = jsonrec::to_string(s);
  EXPECT_EQ(text.find(R"({"offer":{"link_id":)"), 0u) << text;
  EXPECT_NE(text.find(R"("todo":["c1","c2"],"total":3,"bundle_sent":false})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("a_device":"ann@home.example/desk","expires":9}})"), std::string::npos) << text;
  state_test::expect_member_round_trip(s);
}

// --- Offer

TEST(Offer, ReadsByItsFieldRules) {
  // Holds every required field but expires, without braces, so each case below can supply its own
  // number.
  const std::string body = R"("link_id":")" + kId + R"(","secret":"c2VjcmV0","public":")" + kPub + "\"";
  // The largest u64 reads. One more no longer fits an integer, is taken as a floating point number
  // and fails by type, while -1 is still an integer and fails by value. The request may be missing
  // as a key, yet the array form needs its place filled, with null if there is none.
  check_cases<Offer>({
      {"without request", offer_json() + "}", ""},
      {"null request", offer_json() + R"(,"request":null})", ""},
      {"missing link_id", R"({"secret":"c2VjcmV0","public":"p","expires":1})", "missing field `link_id`"},
      {"missing secret", R"({"link_id":"l","public":"p","expires":1})", "missing field `secret`"},
      {"missing public", R"({"link_id":"l","secret":"s","expires":1})", "missing field `public`"},
      {"missing expires", "{" + body + "}", "missing field `expires`"},
      {"expires -1", "{" + body + R"(,"expires":-1})", "invalid value: integer `-1`, expected u64"},
      {"expires 1.5", "{" + body + R"(,"expires":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"expires quoted", "{" + body + R"(,"expires":"1"})", "invalid type: string \"1\", expected u64"},
      {"expires largest", "{" + body + R"(,"expires":18446744073709551615})", ""},
      {"expires one past", "{" + body + R"(,"expires":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"secret null", R"({"link_id":"l","secret":null,"public":"p","expires":1})",
       "invalid type: null, expected a string"},
      {"repeated request", offer_json() + R"(,"request":null,"request":null})", "duplicate field `request`"},
      {"repeated secret", offer_json() + R"(,"secret":"x"})", "duplicate field `secret`"},
      {"request of the wrong shape", offer_json() + R"(,"request":"x"})",
       "invalid type: string \"x\", expected struct Pending"},
      {"array without request", R"(["l","s","p",1])",
       "invalid length 4, expected struct Offer with 5 elements"},
      {"array with request", R"(["l","s","p",1,null])", ""},
      {"array too long", R"(["l","s","p",1,null,0])", "trailing characters"},
  });
}

// The one change between reading and writing is the added null. The secret is kept as the text it
// was read from, not decoded.
TEST(Offer, AbsentRequestIsWrittenAsTrailingNull) {
  auto r = Offer::from_str(offer_json() + "}");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->request);
  EXPECT_EQ(r->secret.view(), "c2VjcmV0");
  EXPECT_EQ(jsonrec::to_string(*r), offer_json() + R"(,"request":null})");
}

// An offer lasts 600 seconds: made at 1000, it expires at 1600. That second itself still counts as
// valid, and 1601 is the first one that does not.
TEST(Offer, CreateMakesAUsableKeyPair) {
  auto o = Offer::create(1000);
  ASSERT_TRUE(o);
  EXPECT_TRUE(link::is_link_id(o->link_id));
  EXPECT_EQ(o->public_.size(), link::kDropPublicChars);
  EXPECT_EQ(o->expires, 1600u);
  EXPECT_FALSE(o->request);
  EXPECT_FALSE(o->expired(1600));
  EXPECT_TRUE(o->expired(1601));
  // The stored pair opens what is sealed to its public key, also after a write and a read.
  auto back = Offer::from_str(jsonrec::to_string(*o));
  ASSERT_TRUE(back);
  // The pair is rebuilt from the record that went through JSON, and the message is sealed to that
  // record's public key, so a loss in either stored half would make the opening fail.
  auto pair = back->key_pair();
  ASSERT_TRUE(pair);
  auto pub = zolt_proto::b64_decode(back->public_);
  ASSERT_TRUE(pub);
  const std::string msg = "request";
  auto sealed = zolt_drop::seal(*pub, crypto::view(msg), 2000);
  ASSERT_TRUE(sealed);
  auto opened = zolt_drop::open(*pair, *sealed, 1500);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), msg);
  // Two offers never share an id or a key.
  auto other = Offer::create(1000);
  ASSERT_TRUE(other);
  EXPECT_NE(other->link_id, o->link_id);
  EXPECT_NE(other->secret, o->secret);
}

// Each copy starts from a good offer and has one field damaged, so the refusal can have only that
// cause. The cases cover text that does not decode, text that decodes to the wrong length, and an
// empty secret.
TEST(Offer, KeyPairRefusesDamagedStoredKeys) {
  auto o = Offer::create(0);
  ASSERT_TRUE(o);
  Offer bad_public = *o;
  bad_public.public_.pop_back();  // no longer padded base64
  EXPECT_FALSE(bad_public.key_pair());
  Offer short_public = *o;
  // Valid base64, but of 1215 bytes, one fewer than a public key has, so it is the length after
  // decoding that must be checked.
  short_public.public_ = zolt_proto::b64_encode(crypto::Bytes(1215, 1));
  EXPECT_FALSE(short_public.key_pair());
  Offer no_secret = *o;
  no_secret.secret = KeyText();
  EXPECT_FALSE(no_secret.key_pair());
}

// Adding 600 to UINT64_MAX - 5 would wrap round to 594 and make a new offer look long expired. The
// sum stops at the largest value instead.
TEST(Offer, ExpiryDoesNotWrapAtTheEndOfTime) {
  auto o = Offer::create(UINT64_MAX - 5);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->expires, UINT64_MAX);
}

// --- link::Pending

TEST(Pending, ReadsByItsFieldRules) {
  // All four fields are required. The code must be a text, because a number could not keep its
  // leading zeros: 004217 would arrive as 4217.
  check_cases<link::Pending>({
      {"all fields", pending_json(), ""},
      {"code a number", pending_json("4217"), "invalid type: integer `4217`, expected a string"},
      {"code null", pending_json("null"), "invalid type: null, expected a string"},
      {"missing device", R"({"code":"1","b_public":"p","auth_key":"a"})", "missing field `device`"},
      {"missing code", R"({"device":"d","b_public":"p","auth_key":"a"})", "missing field `code`"},
      {"missing b_public", R"({"device":"d","code":"1","auth_key":"a"})", "missing field `b_public`"},
      {"missing auth_key", R"({"device":"d","code":"1","b_public":"p"})", "missing field `auth_key`"},
      {"repeated code", R"({"device":"d","code":"1","code":"2","b_public":"p","auth_key":"a"})",
       "duplicate field `code`"},
      {"short array", R"(["d","1","p"])", "invalid length 3, expected struct Pending with 4 elements"},
      {"array", R"(["d","1","p","a"])", ""},
      {"number", "7", "invalid type: integer `7`, expected struct Pending"},
  });
}

TEST(Pending, LeadingZerosSurvive) {
  auto r = link::Pending::from_str(pending_json());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "004217");
  records_test::expect_stable(*r);
  // pending_json has its keys in the order the record writes them, so the whole text can be
  // compared and not just the values.
  EXPECT_EQ(jsonrec::to_string(*r), pending_json());
}

// The device must match exactly, with case and spaces counting. The code may have white space
// around it, as typed or pasted input often does, but a space inside it or a missing zero makes it
// another code.
TEST(Pending, ConfirmsExactDeviceAndTrimmedCode) {
  const link::Pending p{"ann@home.example/laptop", "004217", kPub, "YXV0aA=="};
  struct Try {
    std::string device, code;
    bool ok;
  };
  const std::vector<Try> tries = {
      {"ann@home.example/laptop", "004217", true},
      {"ann@home.example/laptop", " \t004217\r\n", true},
      {"ann@home.example/laptop", "\u00a0004217\u3000", true},  // Unicode white space as well
      {"ann@home.example/laptop", "4217", false},
      {"ann@home.example/laptop", "00 4217", false},
      {"ann@home.example/laptop", "", false},
      {"Ann@home.example/laptop", "004217", false},
      {"ann@home.example/laptop ", "004217", false},  // only the code is trimmed
      {"ann@home.example/phone", "004217", false},
  };
  for (const auto& t : tries) EXPECT_EQ(p.confirms(t.device, t.code), t.ok) << t.device << " / " << t.code;
}

// Numbers are taken modulo 1000000 and padded with zeros on the left, so any 32-bit value gives
// six digits: 4294967295 leaves 967295, and 1000000 starts again at 000000.
TEST(Pending, CodesHaveSixDigits) {
  EXPECT_EQ(link::format_code(0), "000000");
  EXPECT_EQ(link::format_code(7), "000007");
  EXPECT_EQ(link::format_code(999999), "999999");
  EXPECT_EQ(link::format_code(1000000), "000000");
  EXPECT_EQ(link::format_code(4294967295u), "967295");
}

// --- Job

TEST(Job, ReadsByItsFieldRules) {
  const std::string full =
      R"({"device":"d","b_public":"p","link_id":"l","todo":["c1"],"total":1,"bundle_sent":false})";
  check_cases<Job>({
      {"all fields", full, ""},
      {"missing device", R"({"b_public":"p","link_id":"l","todo":[],"total":0,"bundle_sent":false})",
       "missing field `device`"},
      {"missing todo", R"({"device":"d","b_public":"p","link_id":"l","total":0,"bundle_sent":false})",
       "missing field `todo`"},
      {"missing total", R"({"device":"d","b_public":"p","link_id":"l","todo":[],"bundle_sent":false})",
       "missing field `total`"},
      {"missing bundle_sent", R"({"device":"d","b_public":"p","link_id":"l","todo":[],"total":0})",
       "missing field `bundle_sent`"},
      {"todo holds a number",
       R"({"device":"d","b_public":"p","link_id":"l","todo":[1],"total":0,"bundle_sent":false})",
       "invalid type: integer `1`, expected a string"},
      {"bundle_sent a number",
       R"({"device":"d","b_public":"p","link_id":"l","todo":[],"total":0,"bundle_sent":0})",
       "invalid type: integer `0`, expected a boolean"},
      {"total negative",
       R"({"device":"d","b_public":"p","link_id":"l","todo":[],"total":-3,"bundle_sent":true})",
       "invalid value: integer `-3`, expected u64"},
      {"repeated todo",
       R"({"device":"d","b_public":"p","link_id":"l","todo":[],"todo":[],"total":0,"bundle_sent":true})",
       "duplicate field `todo`"},
      {"short array", R"(["d","p","l",[],0])", "invalid length 5, expected struct Job with 6 elements"},
      {"array", R"(["d","p","l",["c2","c1"],2,true])", ""},
  });
}

TEST(Job, TakesTheActiveConversationsInIdOrder) {
  ConversationInfo::Map convs;
  // Given out of order and with one inactive entry, so that both the sorting and the filtering
  // show in the result.
  for (const auto& [id, active] :
       std::vector<std::pair<std::string, bool>>{{"c3", true}, {"c1", true}, {"c2", false}, {"B0", true}}) {
    ConversationInfo c;
    c.id = id;
    c.active = active;
    convs.emplace(id, c);
  }
  const link::Pending p{"ann@home.example/laptop", "000001", kPub, "YXV0aA=="};
  const Job j = Job::create(p, kId, convs);
  EXPECT_EQ(j.device, p.device);
  EXPECT_EQ(j.b_public, p.b_public);
  EXPECT_EQ(j.link_id, kId);
  // Ids are in byte order, which puts the capital B first. The inactive c2 is missing here and is
  // not counted in total either.
  EXPECT_EQ(j.todo, (std::vector<std::string>{"B0", "c1", "c3"}));
  EXPECT_EQ(j.total, 3u);
  EXPECT_FALSE(j.bundle_sent);
  EXPECT_EQ(j.done(), 0u);
  Job later = j;
  later.todo.erase(later.todo.begin());
  EXPECT_EQ(later.done(), 1u);
  later.todo = {"a", "b", "c", "d"};  // a record edited by hand never shows negative progress
  EXPECT_EQ(later.done(), 0u);
}

// A new job takes the place of an earlier one for the same device and goes to the end of the list:
// l1 is dropped, a/2 moves up to the front and l3 follows it.
TEST(LinkState, NewJobReplacesTheSameDeviceAndSentJobsGo) {
  LinkState s;
  s.add_job(Job{"a/1", "p", "l1", {"c1"}, 1, false});
  s.add_job(Job{"a/2", "p", "l2", {}, 0, true});
  s.add_job(Job{"a/1", "p", "l3", {}, 0, false});
  ASSERT_EQ(s.jobs.size(), 2u);
  EXPECT_EQ(s.jobs[0].device, "a/2");
  EXPECT_EQ(s.jobs[1].link_id, "l3");
  s.remove_sent_jobs();
  ASSERT_EQ(s.jobs.size(), 1u);
  EXPECT_EQ(s.jobs[0].link_id, "l3");
}

// --- Incoming

TEST(Incoming, ReadsByItsFieldRules) {
  const std::string full = R"({"link_id":"l","secret":"s","public":"p","a_device":"a@h/d","expires":86400})";
  check_cases<Incoming>({
      {"all fields", full, ""},
      {"missing link_id", R"({"secret":"s","public":"p","a_device":"a","expires":1})",
       "missing field `link_id`"},
      {"missing a_device", R"({"link_id":"l","secret":"s","public":"p","expires":1})",
       "missing field `a_device`"},
      {"missing expires", R"({"link_id":"l","secret":"s","public":"p","a_device":"a"})",
       "missing field `expires`"},
      {"expires a text", R"({"link_id":"l","secret":"s","public":"p","a_device":"a","expires":"1"})",
       "invalid type: string \"1\", expected u64"},
      {"repeated public",
       R"({"link_id":"l","secret":"s","public":"p","public":"p","a_device":"a","expires":1})",
       "duplicate field `public`"},
      {"short array", R"(["l","s","p","a"])", "invalid length 4, expected struct Incoming with 5 elements"},
      {"a boolean", "true", "invalid type: boolean `true`, expected struct Incoming"},
  });
  auto r = Incoming::from_str(full);
  ASSERT_TRUE(r);
  // The input has its keys in writing order and no spaces, so it must come back character for
  // character.
  EXPECT_EQ(jsonrec::to_string(*r), full);
}

// The link id is the one passed in, while the key pair is new. Made at 50, the record expires at
// 86450; as with an offer, that second is still valid and the next one is not.
TEST(Incoming, CreateKeepsTheLinkAndExpiresADayLater) {
  auto in = Incoming::create(kId, "ann@home.example/desk", 50);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->link_id, kId);
  EXPECT_EQ(in->a_device, "ann@home.example/desk");
  EXPECT_EQ(in->expires, 50u + 86400u);
  EXPECT_FALSE(in->expired(in->expires));
  EXPECT_TRUE(in->expired(in->expires + 1));
  EXPECT_EQ(in->public_.size(), link::kDropPublicChars);
  auto pair = in->key_pair();
  ASSERT_TRUE(pair);
  // The stored public key must belong to the stored secret, or the other side would seal to a key
  // that this record can't open.
  EXPECT_EQ(zolt_proto::b64_encode(pair->public_bytes()), in->public_);
}

// --- Request

TEST(Request, ReadsByItsFieldRules) {
  // Reading takes any version that fits in a u8, 0 and 255 included, and says nothing about
  // whether it is supported; a caller that depends on the version has to compare it. White space
  // may surround the document, but anything else after it is refused, even a second valid request.
  check_cases<Request>({
      {"all fields", request_json(), ""},
      {"version 2 reads", request_json("2"), ""},
      {"version 0 reads", request_json("0"), ""},
      {"version 255 reads", request_json("255"), ""},
      {"version 256", request_json("256"), "invalid value: integer `256`, expected u8"},
      {"version -1", request_json("-1"), "invalid value: integer `-1`, expected u8"},
      {"version text", request_json("\"1\""), "invalid type: string \"1\", expected u8"},
      {"missing v", R"({"link_id":"l","attestation":)" + kAttestation + R"(,"b_public":"p"})",
       "missing field `v`"},
      {"missing attestation", R"({"v":1,"link_id":"l","b_public":"p"})", "missing field `attestation`"},
      {"attestation missing sig",
       R"({"v":1,"link_id":"l","attestation":{"body":"b","kid":"k"},"b_public":"p"})", "missing field `sig`"},
      {"missing b_public", R"({"v":1,"link_id":"l","attestation":)" + kAttestation + "}",
       "missing field `b_public`"},
      {"repeated v", R"({"v":1,"v":1,"link_id":"l","attestation":)" + kAttestation + R"(,"b_public":"p"})",
       "duplicate field `v`"},
      {"short array", R"([1,"l",)" + kAttestation + "]",
       "invalid length 3, expected struct Request with 4 elements"},
      {"array", R"([1,"l",)" + kAttestation + R"(,"p"])", ""},
      {"white space around", " \n\t" + request_json() + "\r\n ", ""},
      {"trailing character", request_json() + " x", "trailing characters"},
      {"two documents", request_json() + request_json(), "trailing characters"},
  });
}

TEST(Request, WritesItsKeysInOrderAndReadsBack) {
  // The keys come in reverse order with an unknown one added. Writing must restore the fixed order
  // and drop extra, which gives exactly the text of request_json.
  auto r = Request::from_str(R"({"b_public":")" + kPub + R"(","attestation":)" + kAttestation +
                             R"(,"link_id":")" + kId + R"(","v":1,"extra":[1,2]})");
  ASSERT_TRUE(r);
  const auto bytes = r->serialize();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), request_json());
  auto back = Request::from_json(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *r);
}

// --- Bundle

TEST(Bundle, ReadsByItsFieldRules) {
  const std::string head = bundle_head();
  // The first four fields are required, in the array form as well; rich and later may be left out.
  // Those two are lenient about shape but not about syntax: text that is not valid JSON, or a
  // repeated key, still fails the whole bundle.
  check_cases<Bundle>({
      {"first four only", head + "}", ""},
      {"with rich and later", head + R"(,"rich":{},"later":{}})", ""},
      {"missing v", R"({"contacts":{},"conversations":{},"messages":{}})", "missing field `v`"},
      {"missing contacts", R"({"v":1,"conversations":{},"messages":{}})", "missing field `contacts`"},
      {"missing conversations", R"({"v":1,"contacts":{},"messages":{}})", "missing field `conversations`"},
      {"missing messages", R"({"v":1,"contacts":{},"conversations":{}})", "missing field `messages`"},
      {"version 256", R"({"v":256,"contacts":{},"conversations":{},"messages":{}})",
       "invalid value: integer `256`, expected u8"},
      {"contacts a list", R"({"v":1,"contacts":[],"conversations":{},"messages":{}})",
       "invalid type: sequence, expected a map"},
      {"a contact without account",
       R"({"v":1,"contacts":{"x":{"devices":{}}},"conversations":{},"messages":{}})",
       "missing field `account`"},
      {"messages not a list", R"({"v":1,"contacts":{},"conversations":{},"messages":{"c1":{}}})",
       "invalid type: map, expected a sequence"},
      {"rich malformed", head + R"(,"rich":{"saved":"unterminated})", "EOF while parsing a string"},
      {"later malformed", head + R"(,"later":[1,})", "expected value"},
      {"repeated rich", head + R"(,"rich":{},"rich":{}})", "duplicate field `rich`"},
      {"repeated later", head + R"(,"later":null,"later":null})", "duplicate field `later`"},
      {"repeated contacts", head + R"(,"contacts":{}})", "duplicate field `contacts`"},
      {"array of four", R"([1,{},{},{}])", ""},
      {"array of three", R"([1,{},{}])", "invalid length 3, expected struct Bundle with 6 elements"},
      {"array too long", R"([1,{},{},{},{},null,0])", "trailing characters"},
      {"a text", R"("b")", "invalid type: string \"b\", expected struct Bundle"},
  });
}

// The counterpart to the malformed cases above: when rich or later is valid JSON of the wrong
// shape, that field alone falls back and the contacts, conversations and messages still arrive.
// One bad value deep inside, such as a text for updated, sets the whole of rich back to its
// default.
TEST(Bundle, UnreadableRichAndLaterFallBack) {
  const std::string head = bundle_head();
  const std::vector<std::string> tails = {
      "}",
      R"(,"rich":null})",
      R"(,"rich":5})",
      R"(,"rich":"x"})",
      R"(,"rich":{"settings":{"updated":"soon"}},"later":"tomorrow"})",
      R"(,"later":{"reminders":7}})",
      R"(,"later":null,"rich":[]})",
  };
  for (const auto& tail : tails) {
    SCOPED_TRACE(tail);
    auto r = Bundle::from_str(head + tail);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->rich, BundleRich{});
    EXPECT_FALSE(r->later);
    const auto bytes = r->serialize();
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find("\"later\""), std::string::npos) << text;
    // A default rich is written out in full, while an absent later leaves no key at all, so the
    // text must end with rich and the closing brace.
    const std::string rich_tail = ",\"rich\":" + jsonrec::to_string(BundleRich{}) + "}";
    ASSERT_GE(text.size(), rich_tail.size());
    EXPECT_EQ(text.substr(text.size() - rich_tail.size()), rich_tail) << text;
  }
}

TEST(Bundle, WritesMapsInKeyOrderAndRichBeforeLater) {
  // The fields and the keys within the maps are given in the wrong order, and c2 comes twice,
  // first empty and then with one message. Unlike a repeated field of the record, a repeated map
  // key is no error.
  const std::string text = R"({"later":{},"messages":{"c2":[],"c1":[)" + kMsg + R"(],"c2":[)" + kMsg +
                           R"(]},"conversations":{"c9":)" + kConv + R"(,"c1":)" + kConv +
                           R"(},"contacts":{"z@h":)" + kContact + R"(,"b@h":)" + kContact + R"(},"v":1})";
  auto r = Bundle::from_str(text);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->later);
  ASSERT_EQ(r->messages.size(), 2u);
  EXPECT_EQ(r->messages.at("c2").size(), 1u);  // the later value of a repeated key
  const auto bytes = r->serialize();
  const std::string out(bytes.begin(), bytes.end());
  const auto at = [&](std::string_view s) { return out.find(s); };
  EXPECT_EQ(at(R"({"v":1,"contacts":{"b@h":)"), 0u) << out;
  EXPECT_LT(at("\"b@h\""), at("\"z@h\""));
  // The bracket after the key tells the two maps apart: conversations hold objects and messages
  // hold lists, so "c1" followed by a brace can't match the message entry.
  EXPECT_LT(at("\"c1\":{"), at("\"c9\":{"));
  EXPECT_LT(at("\"c1\":["), at("\"c2\":["));
  EXPECT_LT(at("\"rich\":"), at("\"later\":"));
  // One brace closes the empty later object and the other the bundle, so nothing is written after
  // later.
  EXPECT_EQ(out.substr(out.size() - 2), "}}") << out;
  auto back = Bundle::from_json(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *r);
  EXPECT_EQ(records_test::rewritten(*back), out);
}

// An expires_ms that is not a number does not fail the message. The field stays empty, but the
// original value is kept beside it and written into the bundle again, so passing history to
// another device does not lose it.
TEST(Bundle, CarriesStoredValuesThatDidNotRead) {
  const std::string msg = R"({"id":"m1","from":"a@h/d","body":"hi","ts":5,"mine":true,"expires_ms":"soon"})";
  auto r = Bundle::from_str(R"({"v":1,"contacts":{},"conversations":{},"messages":{"c1":[)" + msg + "]}}");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_FALSE(r->messages.at("c1")[0].expires_ms);
  const auto bytes = r->serialize();
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find(R"("expires_ms":"soon")"), std::string::npos) << text;
  // A page result of the same message never does.
  EXPECT_EQ(jsonrec::to_string(r->messages.at("c1")[0]).find("soon"), std::string::npos);
}

TEST(Bundle, ReadsFromAPositionedReader) {
  // The added text closes the bundle and then the array around it.
  const std::string text = R"([)" + bundle_head() + R"(}])";
  auto src = jsonrec::text_source(text);
  // The reader has to be inside the array and on its first element before deserialize is called,
  // which then reads the bundle from that place and not from the start of a document.
  ASSERT_TRUE(src->enter_array());
  ASSERT_TRUE(src->next_element());
  auto b = Bundle::deserialize(*src);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->conversations.count("c1"), 1u);
  EXPECT_EQ(b->contacts.count("bob@home.example"), 1u);
}

}  // namespace
}  // namespace zolt_client
