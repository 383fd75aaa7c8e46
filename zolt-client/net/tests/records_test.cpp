// The request bodies as the server receives them, and the reply bodies as the server sends them.

#include "zolt_client/net/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "record_helpers.hpp"
#include "zolt_client/net/request.hpp"

namespace zolt_client::net {
namespace {

using namespace test;  // NOLINT: the shared record-test helpers

// The body is JSON text held as a plain string, so writing it inside another record escapes its
// quotes. The attestation row below and `att` in CapturedExamplesRead spell out the same body, kid
// and sig by hand, so a change here has to be repeated in both.
const zolt_proto::SignedAttestation kAtt{R"({"v":1,"device":"a@h/d"})", "k1", "c2ln"};

// --- request bodies

TEST(RequestBodies, WrittenCompactInTableOrder) {
  // Exact text is compared, which fixes key order and the absence of spaces. An absent optional
  // leaves its key out instead of writing null, as the rows without `drop_key` and `commit` show.
  // Values that merely look empty are still written: `"start":false`, `"epoch":0` and `[]`.
  const struct {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"register without drop key", written(RegisterDeviceBody{"laptop", "QUJD", "REVG", std::nullopt}),
       R"({"device":"laptop","auth_key":"QUJD","mls_key":"REVG"})"},
      {"register with drop key", written(RegisterDeviceBody{"laptop", "QUJD", "REVG", "R0hJ"}),
       R"({"device":"laptop","auth_key":"QUJD","mls_key":"REVG","drop_key":"R0hJ"})"},
      {"attestation", written(AttestationBody{kAtt}),
       R"({"attestation":{"body":"{\"v\":1,\"device\":\"a@h/d\"}","kid":"k1","sig":"c2ln"}})"},
      {"sealed send", written(SealedSendBody{{{"a@h/1", "Y2Fw"}, {"b@h/2", "ZGFw"}}, "TUxT"}),
       R"({"to":[{"device":"a@h/1","cap":"Y2Fw"},{"device":"b@h/2","cap":"ZGFw"}],"payload":"TUxT"})"},
      {"call token, started", written(CallTokenBody{std::string(64, 'a'), std::string(32, 'b'), true}),
       R"({"room":")" + std::string(64, 'a') + R"(","identity":")" + std::string(32, 'b') +
           R"(","start":true})"},
      {"call token, accepted", written(CallTokenBody{"room", "me", false}),
       R"({"room":"room","identity":"me","start":false})"},
      {"push", written(PushRegisterBody{"fcm", "tok"}), R"({"provider":"fcm","target":"tok"})"},
      {"no key packages", written(KeyPackagesBody{}), R"({"key_packages":[]})"},
      {"key packages", written(KeyPackagesBody{{"a2V5", "cGtn"}}), R"({"key_packages":["a2V5","cGtn"]})"},
      {"widest epoch", written(GroupEpoch{"Z3Jw", UINT64_MAX}),
       R"({"group":"Z3Jw","epoch":18446744073709551615})"},
      {"send without commit", written(SendBody{{"a@h/1", "b@h/2"}, "TUxT", std::nullopt}),
       R"({"to":["a@h/1","b@h/2"],"payload":"TUxT"})"},
      {"send with commit", written(SendBody{{"a@h/1"}, "TUxT", GroupEpoch{"Z3Jw", 0}}),
       R"({"to":["a@h/1"],"payload":"TUxT","commit":{"group":"Z3Jw","epoch":0}})"},
      {"ack", written(AckBody{{5, -1}}), R"({"ids":[5,-1]})"},
      {"ack, widest ids",
       written(AckBody{{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}}),
       R"({"ids":[-9223372036854775808,9223372036854775807]})"},
      {"no acks", written(AckBody{}), R"({"ids":[]})"},
      {"sealed caps", written(SealedCapsBody{{"QQ==", "Qg=="}}), R"({"caps":["QQ==","Qg=="]})"},
      {"escapes", written(PushRegisterBody{"a\"b\\c", "\n\x01/\xc3\xa9\t\b\f\r\x1f"}),
       R"({"provider":"a\"b\\c","target":"\n\u0001/)"
       "\xc3\xa9"
       R"(\t\b\f\r\u001f"})"},
  };
  // All rows are checked by this one statement, so the label is what tells a failing row from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.want) << c.what;
}

TEST(RequestBodies, SerializeAppendsAndTheRequestBodyIsTheSameBytes) {
  const SendBody body{{"a@h/1"}, "TUxT", GroupEpoch{"Z3Jw", 3}};
  // The buffer starts with one byte so that a serialize which cleared or overwrote its output,
  // instead of appending, would lose the 'x' and fail.
  std::vector<std::uint8_t> out{'x'};
  body.serialize(out);
  EXPECT_EQ(std::string(out.begin(), out.end()), "x" + written(body));
  // json_body has to yield the same bytes as the written text, with nothing before or after them.
  const crypto::Bytes sent = json_body(body);
  EXPECT_EQ(std::string(sent.begin(), sent.end()), written(body));
}

// The input has its keys in the order sig, extra, kid, body, and the output comes back as body,
// kid, sig. That only works if the record is rebuilt from its fields; passing the received text
// through would keep both the order and `extra`.
TEST(RequestBodies, AttestationKeepsOnlyItsThreeKeys) {
  // The home's reply as it arrives, with a key of its own; handed on, that key is gone.
  auto reply =
      zolt_proto::SignedAttestation::from_str(R"({"sig":"c2ln","extra":{"n":[1]},"kid":"k1","body":"{}"})");
  // The ASSERT form ends the test here on a failed read, before `*reply` is used on the next line.
  ASSERT_TRUE(reply);
  EXPECT_EQ(written(AttestationBody{*reply}), R"({"attestation":{"body":"{}","kid":"k1","sig":"c2ln"}})");
}

// The values sit where a round trip could lose something: optionals both absent and present, an
// empty string inside a list, a quote and a line break, and the ends of the integer ranges.
TEST(RequestBodies, WriteReadWriteStable) {
  expect_stable(RegisterDeviceBody{"d", "a", "m", std::nullopt});
  expect_stable(RegisterDeviceBody{"d", "a", "m", "x"});
  expect_stable(AttestationBody{kAtt});
  expect_stable(SealedRecipient{"a@h/1", "Y2Fw"});
  expect_stable(SealedSendBody{{{"a@h/1", "Y2Fw"}}, "TUxT"});
  expect_stable(CallTokenBody{"r", "i", true});
  expect_stable(PushRegisterBody{"p", "t\"\n"});
  expect_stable(KeyPackagesBody{{"a", ""}});
  // A double holds whole numbers exactly only up to 2^53, so a reader or writer that passed the
  // epoch through one would change this value.
  expect_stable(GroupEpoch{"g", UINT64_MAX});
  expect_stable(SendBody{{"a"}, "p", std::nullopt});
  // `to` is a required key when reading, so an empty recipient list must still be written as `[]`;
  // leaving it out would make the second read fail with a missing field.
  expect_stable(SendBody{{}, "p", GroupEpoch{"g", 7}});
  expect_stable(
      AckBody{{std::numeric_limits<std::int64_t>::min(), 0, std::numeric_limits<std::int64_t>::max()}});
  expect_stable(SealedCapsBody{{"c"}});
}

// SendBody serves for the general rules because it combines a list, a string and an optional
// nested record. Unknown keys are skipped, while a known key given twice is refused even when both
// values are equal.
TEST(RequestBodies, ReadingRules) {
  // Two hundred nested arrays sit under a key that SendBody does not have. Skipping an unknown
  // value must therefore cope with that depth, and a lower nesting limit applied to skipped values
  // would fail the first row.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The two forms treat the optional `commit` differently. An object may omit it or give null, but
  // an array goes by position and needs all three elements: `[[],"p",null]` reads, whereas
  // `[[],"p"]` stops with length 2.
  const struct {
    const char* what;
    std::string text;
    std::string_view error;  // "" when it reads
  } cases[] = {
      {"extra key holding a deep array", R"({"to":[],"x":)" + deep + R"(,"payload":"p"})", ""},
      {"commit null is absent", R"({"to":[],"payload":"p","commit":null})", ""},
      {"white space around", " \t\r\n{\"to\":[],\"payload\":\"p\"}\n  \r\n", ""},
      {"array form", R"([["a"],"p",{"group":"g","epoch":1}])", ""},
      {"array form, commit null", R"([[],"p",null])", ""},
      {"empty object", "{}", "missing field `to`"},
      {"empty array", "[]", "invalid length 0, expected struct SendBody with 3 elements"},
      {"array form without the optional", R"([[],"p"])",
       "invalid length 2, expected struct SendBody with 3 elements"},
      {"array form, one too many", R"([[],"p",null,1])", "trailing characters"},
      {"array form, trailing comma", R"([[],"p",null,])", "trailing comma"},
      {"another value after", R"({"to":[],"payload":"p"} x)", "trailing characters"},
      {"repeated key, equal values", R"({"to":[],"payload":"p","payload":"p"})", "duplicate field `payload`"},
      {"capitalised key", R"({"To":[],"payload":"p"})", "missing field `to`"},
      {"required null", R"({"to":null,"payload":"p"})", "invalid type: null, expected a sequence"},
      {"whole null", "null", "invalid type: null, expected struct SendBody"},
      {"number for text", R"({"to":[1],"payload":"p"})", "invalid type: integer `1`, expected a string"},
      {"negative epoch", R"({"to":[],"payload":"p","commit":{"group":"g","epoch":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {"fraction epoch", R"({"to":[],"payload":"p","commit":{"group":"g","epoch":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {"quoted epoch", R"({"to":[],"payload":"p","commit":{"group":"g","epoch":"1"}})",
       "invalid type: string \"1\", expected u64"},
  };
  // read_error is expected to give an empty string for text that reads, and otherwise the message
  // without a line or column, so the rows carry no positions.
  for (const auto& c : cases) EXPECT_EQ(read_error<SendBody>(c.text), c.error) << c.what;
}

TEST(RequestBodies, WidthsAtTheEdgeAndOnePast) {
  // 18446744073709551615 is 2^64-1, the largest epoch a u64 can hold. Both ends of the range have
  // to read.
  const struct {
    std::string_view text;
    std::string_view error;
  } epochs[] = {
      {R"({"group":"g","epoch":18446744073709551615})", ""},
      {R"({"group":"g","epoch":0})", ""},
  };
  for (const auto& c : epochs) EXPECT_EQ(read_error<GroupEpoch>(c.text), c.error) << c.text;
  // 2^64 fits no 64-bit integer type, so the test asks only that the read fails and leaves the
  // wording open.
  EXPECT_NE(read_error<GroupEpoch>(R"({"group":"g","epoch":18446744073709551616})"), "");

  // 9223372036854775808 is 2^63: too large for an i64 but still a valid u64. It can be parsed as
  // an integer first and refused for its range afterwards, which is why this error quotes the
  // number exactly.
  const struct {
    std::string_view text;
    std::string_view error;
  } ids[] = {
      {R"({"ids":[9223372036854775807,-9223372036854775808]})", ""},
      {R"({"ids":[9223372036854775808]})", "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : ids) EXPECT_EQ(read_error<AckBody>(c.text), c.error) << c.text;
  // One below the smallest i64 fits neither the signed nor the unsigned type, so again only the
  // failure is required.
  EXPECT_NE(read_error<AckBody>(R"({"ids":[-9223372036854775809]})"), "");
}

// --- reply bodies

TEST(ReplyBodies, CapturedExamplesRead) {
  // As the server sends them: its own extra keys included, a line break after the body.
  auto sealed = SealedSent::from_json(bytes("{\"queued\":2,\"rejected\":[0,5]}\n"));
  // The line break after the closing brace is part of the input. White space may follow the value,
  // while a second value there is an error, as the malformed cases below show.
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, (SealedSent{2, {0, 5}}));

  auto token = CallToken::from_json(bytes(R"({"url":"wss://media.example/rtc","token":"eyJ0","expires":0})"));
  ASSERT_TRUE(token);
  // An `expires` of zero is kept as an ordinary number and not treated as missing.
  EXPECT_EQ(*token, (CallToken{"wss://media.example/rtc", "eyJ0", 0}));

  // This is spliced into larger texts by concatenation, so it has to stay one complete JSON
  // object. Its inner body is escaped once here and, after reading, equals the unescaped body of
  // kAtt.
  const std::string att = R"({"body":"{\"v\":1,\"device\":\"a@h/d\"}","kid":"k1","sig":"c2ln"})";
  auto record = DeviceRecord::from_json(bytes(R"({"device":"a@h/d","attestation":)" + att + "}"));
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (DeviceRecord{"a@h/d", kAtt}));

  auto devices = Devices::from_json(bytes(R"({"devices":[{"device":"a@h/d","attestation":)" + att +
                                          R"(},{"device":"a@h/e","attestation":)" + att + "}]}"));
  ASSERT_TRUE(devices);
  // The size is asserted first because the next line indexes element 1.
  ASSERT_EQ(devices->devices.size(), 2u);
  // Looking at the second device shows that the reader carries on past the first element and keeps
  // the list order.
  EXPECT_EQ(devices->devices[1].device, "a@h/e");
  EXPECT_EQ(Devices::from_json(bytes(R"({"devices":[]})")).value(), Devices{});

  auto uploaded = Uploaded::from_json(bytes(R"({"device":"a@h/d","available":19})"));
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(*uploaded, (Uploaded{"a@h/d", 19}));

  auto claimed = Claimed::from_json(
      bytes(R"({"devices":[{"device":"b@h/1","key_package":"S1A=","attestation":)" + att + "}]}"));
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->devices.size(), 1u);
  EXPECT_EQ(claimed->devices[0], (ClaimedDevice{"b@h/1", "S1A=", kAtt}));
  EXPECT_TRUE(Claimed::from_json(bytes(R"({"devices":[]})")).value().devices.empty());

  // `ts` is not a field of Sent, whose array form takes a single element. The reader skips it and
  // keeps `queued`.
  auto sent = Sent::from_json(bytes(R"({"queued":3,"ts":1700000000})"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->queued, 3u);

  // A negative id and an empty payload both read. The reader checks types and widths here, not
  // whether a value makes sense.
  auto inbox = Inbox::from_json(bytes(R"({"items":[{"id":41,"payload":"AAE="},{"id":-1,"payload":""}]})"));
  ASSERT_TRUE(inbox);
  EXPECT_EQ(*inbox, (Inbox{{{41, "AAE="}, {-1, ""}}}));

  auto created =
      Created::from_json(bytes(R"({"id":")" + std::string(64, 'f') + R"(","expires":1700086400,"chunk":1})"));
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, (Created{std::string(64, 'f'), 1700086400, 1}));
}

TEST(ReplyBodies, ObjectAndArrayFormsAgree) {
  // In `[[]]` the outer array is the Inbox and the inner one its items. A bare `[]` would be an
  // Inbox with no fields at all and fails with length 0.
  EXPECT_EQ(Inbox::from_json(bytes(R"({"items":[]})")).value(), Inbox::from_json(bytes("[[]]")).value());
  // The array form takes id and then payload by position. The object gives payload first, which
  // shows that key order does not matter there.
  EXPECT_EQ(Inbox::from_json(bytes(R"({"items":[[7,"QQ=="]]})")).value(),
            Inbox::from_json(bytes(R"({"items":[{"payload":"QQ==","id":7}]})")).value());
  EXPECT_EQ(Created::from_json(bytes(R"(["i",1,2])")).value(), (Created{"i", 1, 2}));
  // The array form also works inside another record: the three strings become body, kid and sig in
  // that order.
  EXPECT_EQ(DeviceRecord::from_json(bytes(R"(["d",["b","k","s"]])")).value(),
            (DeviceRecord{"d", {"b", "k", "s"}}));
}

// Gives the address of read_error for one record type. Every instantiation has the same signature,
// so readers for different types can share one table column.
template <class T>
std::string (*reader())(std::string_view) {
  return &read_error<T>;
}

TEST(ReplyBodies, MalformedBodiesFail) {
  // The same incomplete attestation is used in a list of devices and in a single record. Both give
  // the same message, so the error does not say how deep the missing field was.
  const std::string no_sig = R"({"body":"b","kid":"k"})";
  // Some rows are meant to read and mark the edge next to a failure, such as id -1 beside an id
  // past i64, or a trailing line break beside a trailing second value.
  const struct {
    const char* what;
    std::string (*read)(std::string_view);
    // How a number is written decides its type: `1e3` is a whole number in value, but the exponent
    // makes it floating point, so it is refused for an integer field and reported as `1000.0`.
    std::string text;
    std::string_view error;
  } cases[] = {
      {"inbox id -1", reader<Inbox>(), R"({"items":[{"id":-1,"payload":"p"}]})", ""},
      {"inbox id past i64", reader<Inbox>(), R"({"items":[{"id":9223372036854775808,"payload":"p"}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"inbox id as text", reader<Inbox>(), R"({"items":[{"id":"1","payload":"p"}]})",
       "invalid type: string \"1\", expected i64"},
      {"inbox item of one element", reader<Inbox>(), R"({"items":[[1]]})",
       "invalid length 1, expected struct InboxItem with 2 elements"},
      {"inbox items null", reader<Inbox>(), R"({"items":null})", "invalid type: null, expected a sequence"},
      {"inbox items an object", reader<Inbox>(), R"({"items":{}})", "invalid type: map, expected a sequence"},
      {"sealed without rejected", reader<SealedSent>(), R"({"queued":1})", "missing field `rejected`"},
      {"sealed rejected negative", reader<SealedSent>(), R"({"queued":1,"rejected":[-1]})",
       "invalid value: integer `-1`, expected u64"},
      {"token expires negative", reader<CallToken>(), R"({"url":"u","token":"t","expires":-5})",
       "invalid value: integer `-5`, expected u64"},
      {"token expires fraction", reader<CallToken>(), R"({"url":"u","token":"t","expires":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {"token null field", reader<CallToken>(), R"({"url":null,"token":"t","expires":1})",
       "invalid type: null, expected a string"},
      {"device without sig", reader<Devices>(),
       R"({"devices":[{"device":"d","attestation":)" + no_sig + "}]}", "missing field `sig`"},
      {"device record without sig", reader<DeviceRecord>(), R"({"device":"d","attestation":)" + no_sig + "}",
       "missing field `sig`"},
      {"claimed without attestation", reader<Claimed>(), R"({"devices":[{"device":"d","key_package":"k"}]})",
       "missing field `attestation`"},
      {"claimed attestation a string", reader<Claimed>(),
       R"({"devices":[{"device":"d","key_package":"k","attestation":"x"}]})",
       "invalid type: string \"x\", expected struct SignedAttestation"},
      {"uploaded count quoted", reader<Uploaded>(), R"({"device":"d","available":"20"})",
       "invalid type: string \"20\", expected u64"},
      {"created without chunk", reader<Created>(), R"({"id":"i","expires":1})", "missing field `chunk`"},
      {"sent null", reader<Sent>(), "null", "invalid type: null, expected struct Sent"},
      {"sent a number", reader<Sent>(), "5", "invalid type: integer `5`, expected struct Sent"},
      {"sent a string", reader<Sent>(), R"("ok")", "invalid type: string \"ok\", expected struct Sent"},
      {"sent then a line break", reader<Sent>(), "{\"queued\":0}\r\n", ""},
      {"sent then a second value", reader<Sent>(), R"({"queued":0}{"queued":1})", "trailing characters"},
      {"sent array one too many", reader<Sent>(), "[1,2]", "trailing characters"},
      {"sent queued twice", reader<Sent>(), R"({"queued":1,"queued":1})", "duplicate field `queued`"},
      {"sent cut short", reader<Sent>(), R"({"queued":1)", "EOF while parsing an object"},
      {"sent not JSON", reader<Sent>(), "<html>", "expected value"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.what;
}

// An empty array fails before any element is read, so the message shows just the record's name and
// element count. Adding a field to a record or renaming it changes these texts, including the
// choice between "element" and "elements".
TEST(ReplyBodies, NamesInLengthErrors) {
  const struct {
    std::string (*read)(std::string_view);
    std::string_view error;
  } cases[] = {
      {reader<SealedSent>(), "invalid length 0, expected struct SealedSent with 2 elements"},
      {reader<CallToken>(), "invalid length 0, expected struct CallToken with 3 elements"},
      {reader<DeviceRecord>(), "invalid length 0, expected struct DeviceRecord with 2 elements"},
      {reader<Devices>(), "invalid length 0, expected struct Devices with 1 element"},
      {reader<Uploaded>(), "invalid length 0, expected struct Uploaded with 2 elements"},
      {reader<Claimed>(), "invalid length 0, expected struct Claimed with 1 element"},
      {reader<Sent>(), "invalid length 0, expected struct Sent with 1 element"},
      {reader<Inbox>(), "invalid length 0, expected struct Inbox with 1 element"},
      {reader<Created>(), "invalid length 0, expected struct Created with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read("[]"), c.error);
  // The element records, read inside their lists.
  EXPECT_EQ(read_error<Claimed>(R"({"devices":[[]]})"),
            "invalid length 0, expected struct ClaimedDevice with 3 elements");
  // The outer object is well formed here, so the message names InboxItem and not Inbox.
  EXPECT_EQ(read_error<Inbox>(R"({"items":[[]]})"),
            "invalid length 0, expected struct InboxItem with 2 elements");
}

TEST(ReplyBodies, ErrorsOnTheTextRoadCarryTheirPlace) {
  auto r = Sent::from_json(bytes("{\n\"queued\":-1}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value: integer `-1`, expected u64");
  // Only the start of the text is compared: the line is fixed, the exact column is left open.
  // `message` holds the bare error and `text()` adds the place.
  EXPECT_TRUE(r.error().text().starts_with("invalid value: integer `-1`, expected u64 at line 2 column "))
      << r.error().text();
}

// Whether a repeated key is an error depends on the road taken. Code that must refuse repeats
// cannot go through parse_value first, because the earlier occurrence is gone by the time
// from_value runs.
TEST(ReplyBodies, RepeatedKeysOnEachRoad) {
  const std::string_view text = R"({"items":[{"id":1,"payload":"a","id":2}]})";
  // Text and buffered content see both occurrences.
  EXPECT_EQ(read_error<Inbox>(text), "duplicate field `id`");
  auto content = jsonrec::parse_content(text);
  ASSERT_TRUE(content);
  // The text has already parsed without complaint at this point, so the duplicate is found by the
  // record reader walking the buffered entries.
  auto buffered = jsonrec::from_content<Inbox>(*content);
  ASSERT_FALSE(buffered);
  EXPECT_EQ(buffered.error().message, "duplicate field `id`");
  // A generic value has already kept the later one.
  auto value = jsonrec::parse_value(text);
  ASSERT_TRUE(value);
  // Of the ids 1 and 2 the later one is kept, and the read succeeds.
  EXPECT_EQ(Inbox::from_value(*value).value(), (Inbox{{{2, "a"}}}));
}

TEST(ReplyBodies, WriteReadWriteStable) {
  expect_stable(SealedSent{UINT64_MAX, {0, UINT64_MAX}});
  expect_stable(CallToken{"u", "t\u00e9", UINT64_MAX});
  expect_stable(DeviceRecord{"d", kAtt});
  expect_stable(Devices{{{"d", kAtt}, {"e", kAtt}}});
  expect_stable(Uploaded{"d", 50});
  expect_stable(ClaimedDevice{"d", "k", kAtt});
  expect_stable(Claimed{{{"d", "k", kAtt}}});
  expect_stable(Sent{0});
  expect_stable(InboxItem{std::numeric_limits<std::int64_t>::min(), "p"});
  expect_stable(Inbox{{{std::numeric_limits<std::int64_t>::max(), "p"}, {-1, ""}}});
  expect_stable(Created{"i", 1, 2097152});
}

TEST(ReplyBodies, WidthsAtTheEdgeAndOnePast) {
  // Both fields are at 2^64-1 in one record, so neither may be narrowed to a signed type on the
  // way.
  EXPECT_EQ(
      Created::from_json(bytes(R"({"id":"i","expires":18446744073709551615,"chunk":18446744073709551615})"))
          .value(),
      (Created{"i", UINT64_MAX, UINT64_MAX}));
  EXPECT_NE(read_error<Created>(R"({"id":"i","expires":18446744073709551616,"chunk":1})"), "");
  // The magnitude of this id, 2^63, does not fit an i64 as a positive number, so a reader that
  // parsed the digits as signed and then negated them would overflow.
  EXPECT_EQ(Inbox::from_json(bytes(R"({"items":[[-9223372036854775808,""]]})")).value().items[0].id,
            std::numeric_limits<std::int64_t>::min());
  EXPECT_NE(read_error<Inbox>(R"({"items":[[-9223372036854775809,""]]})"), "");
}

}  // namespace
}  // namespace zolt_client::net
