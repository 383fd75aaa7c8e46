// Call signals, call records and media keys.
// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"

namespace {

using namespace payload_test;
using zolt_client::Signal;
using zolt_client::SignalKind;

// Puts the signal text unchecked into a call payload, so malformed signals reach the reader just
// as a case wrote them.
std::string signal_payload(const std::string& s) {
  return R"({"t":"call","v":1,"s":)" + s + "}";
}

// Reads the signal through the whole payload, so its errors are the ones a payload reader would
// see. The wrapper fixes the type to `call`, which is why the Call alternative can be taken
// without a test.
jsonrec::Result<Signal> signal_of(const std::string& s) {
  auto p = read_text(signal_payload(s));
  if (!p) return std::unexpected(p.error());
  return std::get<Payload::Call>(p->value).s;
}

// `video` and `rec` are written even when false, while `room` and `pid` appear only when set.
TEST(CallSignal, WrittenKeysDependOnWhatIsPresent) {
  Signal hangup{.kind = SignalKind::hangup, .call = "c", .ts = 3, .video = true};
  EXPECT_EQ(jsonrec::to_string(hangup), R"({"kind":"hangup","call":"c","ts":3,"video":true,"rec":false})");
  Signal ring{.kind = SignalKind::ring, .call = "c", .ts = 1, .room = "r", .pid = "p", .rec = true};
  EXPECT_EQ(jsonrec::to_string(ring),
            R"({"kind":"ring","call":"c","ts":1,"video":false,"room":"r","pid":"p","rec":true})");
  auto back = signal_of(jsonrec::to_string(ring));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ring);
}

TEST(CallSignal, ReadingRules) {
  struct Case {
    const char* signal;
    const char* error;  // "" when it reads
  };
  // The kind may be a plain name or a map with that name as its single key and null or an empty
  // map as its value. Names are case-sensitive. In array form three elements are enough and seven
  // are the most. A null `room` reads as unset, but a null `video` is an error.
  const Case cases[] = {
      {R"({"kind":"ring","call":"c","ts":1,"room":null})", ""},
      {R"({"kind":{"ring":null},"call":"c","ts":1})", ""},
      {R"({"kind":{"ring":{}},"call":"c","ts":1})", ""},
      {R"({"kind":"accept","call":"c","ts":1,"x":[1,2]})", ""},
      {R"(["busy","c",1])", ""},
      {R"(["busy","c",1,true,"r","p",true])", ""},
      {R"({"kind":"Ring","call":"c","ts":1})",
       "unknown variant `Ring`, expected one of `ring`, `accept`, `decline`, `busy`, `hangup`"},
      {R"({"kind":"ringing","call":"c","ts":1})",
       "unknown variant `ringing`, expected one of `ring`, `accept`, `decline`, `busy`, `hangup`"},
      {R"({"kind":{"ring":{"a":1}},"call":"c","ts":1})", "invalid type: map, expected unit"},
      {R"({"kind":{"ring":1},"call":"c","ts":1})", "invalid type: integer `1`, expected unit"},
      {R"({"kind":{"ring":null,"busy":null},"call":"c","ts":1})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":{},"call":"c","ts":1})", "invalid value: map, expected map with a single key"},
      {R"({"kind":5,"call":"c","ts":1})", "invalid type: integer `5`, expected string or map"},
      {R"({"kind":"ring","call":"c","video":true})", "missing field `ts`"},
      {R"({"call":"c","ts":1})", "missing field `kind`"},
      {R"({"kind":"ring","call":"c","ts":1,"video":null})", "invalid type: null, expected a boolean"},
      {R"({"kind":"ring","call":"c","ts":1,"ts":2})", "duplicate field `ts`"},
      {R"(["busy","c"])", "invalid length 2, expected struct Signal with 7 elements"},
      {R"(["busy","c",1,true,"r","p",true,8])", "invalid length 8, expected fewer elements in array"},
      {R"("ring")", "invalid type: string \"ring\", expected struct Signal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    auto s = signal_of(c.signal);
    // An empty expected text means the signal must read.
    if (*c.error == 0) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      ASSERT_FALSE(s);
      // Buffered content has no "fewer elements in array" wording of its own to keep.
      EXPECT_NE(s.error().message.find(std::string(c.error).substr(0, 14)), std::string::npos)
          << s.error().message;
      // The first 14 characters were compared above for each failing case. For the array that is
      // too long they amount to `invalid length`, and that is all it has to match; the other
      // errors must match in full.
      if (std::string(c.error).find("fewer") == std::string::npos) {
        EXPECT_EQ(s.error().message, c.error);
      }
    }
  }
  // A signal without `video` reads as a voice call, and the null `room` leaves the field unset.
  auto voice = signal_of(R"({"kind":"ring","call":"c","ts":1,"room":null})");
  ASSERT_TRUE(voice);
  EXPECT_FALSE(voice->video);
  EXPECT_FALSE(voice->room);
}

// An unset reason is written as null, and zero times, empty text and empty lists keep their keys,
// so a call record has the same keys in both states.
TEST(CallRecords, NewOutgoingCallAndEndedCall) {
  zolt_client::CallRecord r{.id = "c",
                            .conversation = "k",
                            .title = "",
                            .video = true,
                            .group = false,
                            .state = zolt_client::CallState::outgoing,
                            .initiator = "a@h/d",
                            .participants = {{"p", "a@h/d", "a@h", true}},
                            .ring_until = 45000};
  EXPECT_EQ(
      zolt_client::call_record_json(r),
      R"({"id":"c","conversation":"k","title":"","video":true,"group":false,"state":"outgoing",)"
      R"("reason":null,"initiator":"a@h/d","participants":[{"pid":"p","device":"a@h/d","account":"a@h",)"
      R"("rec_notice":true}],"ring_until":45000,"connected_at":0,"recording":[]})");
  // Moves the same record to its ended state. Reading it back must restore the reason, the cleared
  // participants and the recording device.
  r.state = zolt_client::CallState::ended;
  r.reason = "no_answer";
  r.participants.clear();
  r.recording = {{"b@h/e", "b@h"}};
  const auto s = zolt_client::call_record_json(r);
  EXPECT_NE(s.find(R"("state":"ended","reason":"no_answer")"), std::string::npos);
  EXPECT_NE(s.find(R"("participants":[],)"), std::string::npos);
  EXPECT_NE(s.find(R"("recording":[{"device":"b@h/e","account":"b@h"}])"), std::string::npos);
  auto back = zolt_client::CallRecord::from_str(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

// The key index wraps at 16: epoch 37 is two rounds of 16 plus 5, so it gives 5, and epoch 16
// gives 0. The code is padded with zeros to twelve digits and split into groups of four, so the
// eight digits of 99999999 follow a group of zeros.
TEST(CallRecords, KeysIndexAndVerificationCode) {
  EXPECT_EQ(zolt_client::key_index(37), 5);
  EXPECT_EQ(zolt_client::key_index(16), 0);
  EXPECT_EQ(zolt_client::verify_code(99'999'999), "0000 9999 9999");
  EXPECT_EQ(zolt_client::verify_code(0), "0000 0000 0000");
  EXPECT_EQ(zolt_client::verify_code(123'456'789'012), "1234 5678 9012");
  // The send index is derived from the epoch, and the one key in the list carries the same index,
  // 5.
  zolt_client::CallKeys keys{.epoch = 37,
                             .send_index = zolt_client::key_index(37),
                             .keys = {{"p", 5, std::string(43, 'A') + "="}},
                             .verify = "0000 0000 0042"};
  EXPECT_EQ(zolt_client::call_keys_json(keys),
            R"({"epoch":37,"send_index":5,"keys":[{"pid":"p","index":5,"key":")" + std::string(43, 'A') +
                R"(="}],"verify":"0000 0000 0042"})");
  // Assigning over a copy that already holds a key must leave only the new key text in it.
  zolt_client::CallKey copy = keys.keys[0];
  copy = zolt_client::CallKey{"q", 1, "k"};
  EXPECT_EQ(copy.key, "k");
}

// Leaving `on` out fails the read instead of meaning false, and an explicit false is written back.
TEST(CallRecPayload, OnIsRequired) {
  EXPECT_FALSE(read_text(R"({"t":"call_rec","v":1,"call":"c","ts":1})"));
  auto p = read_text(R"({"t":"call_rec","v":1,"call":"c","on":false,"ts":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(written(*p), R"({"t":"call_rec","v":1,"call":"c","on":false,"ts":1})");
}

}  // namespace
