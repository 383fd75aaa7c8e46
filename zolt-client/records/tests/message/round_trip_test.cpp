// Every message-area record written, read back and written again gives the same text.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "zolt_client/records/message/conversation.hpp"
#include "zolt_client/records/message/message.hpp"

namespace zolt_client {
namespace {

using records_test::expect_stable;

// expect_stable also compares the record read back with the original, so a member lost in writing
// is caught even when both texts agree.
TEST(RoundTrip, MessageRecords) {
  // The emoji is two characters, a heart and a variation selector, and both must survive. The time
  // of zero must too.
  expect_stable(Reaction{"\xE2\x9D\xA4\xEF\xB8\x8F", 0});
  expect_stable(ReplyRef{"a", "b", "c\nd"});
  expect_stable(TaskOption{"k", "l", "danger"});
  expect_stable(TaskRequest{"t", "T", {TaskOption{"a", "b", "c"}}, 5, true});
  expect_stable(TaskAnswer{"by", "text", "typed", 1});
  ConvPrefs prefs{true, false, "Work", NotifyLevel::none, MuteUntil{7}, {{"a@h", PersonNotify::never}}, 3};
  expect_stable(prefs);
  expect_stable(records::DirEntry{"00112233445566778899aabbccddeeff", "n", "t", true, true, true, 1, 2});
  ConversationInfo c;
  c.id = "x";
  c.title = "T";
  c.members = {"a@h"};
  c.ttl = 300;
  c.alert = "a";
  c.active = true;
  c.recovery["a@h"] = "key";
  c.kind = ConvKind::channel;
  c.topic = "topic";
  c.archived = true;
  c.prefs = prefs;
  c.pins = {"p"};
  c.mentions = 1;
  c.meta_ts["pin:p"] = 5;
  c.team = "00112233445566778899aabbccddeeff";
  expect_stable(c);
  // `from` and `body` stay empty, yet their keys are still written, since reading requires them.
  // An `edited` of zero must also come back unchanged.
  Message m;
  m.id = "i";
  m.system = "pinned";
  m.edited = 0;
  m.replies = 1;
  expect_stable(m);
}

}  // namespace
}  // namespace zolt_client
