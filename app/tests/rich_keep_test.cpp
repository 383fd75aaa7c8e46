// The receipt settings, saved messages and the outbox, saved and receipt views, without a server:
// the argument rules, the read marks dropped, the stamps, the copies the page receives.
#include <gtest/gtest.h>

#include "local_support.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state_ops/outbox.hpp"

namespace {

using app_test::bad;
using app_test::LocalDevice;

// The ids differ only in their letter, so they sort kOne, kTwo, kThree. The expected order of
// overrides and of saved messages with equal times rests on that.
const std::string kOne(32, 'a'), kTwo(32, 'b'), kThree(32, 'c');

// Three conversations of one message each, every message read by carol.
void add_read_chats(LocalDevice& d) {
  for (const std::string& id : {kOne, kTwo, kThree}) {
    zolt_client::ConversationInfo c;
    c.id = id;
    c.title = "chat " + id.substr(0, 1);
    c.active = true;
    d.state().conversations[id] = c;
    zolt_client::Message m;
    // The message id is the first 16 characters of the conversation id, so a test can derive it
    // again with substr(0, 16).
    m.id = id.substr(0, 16);
    m.body = "hi";
    m.mine = true;
    m.ts = 1000;
    m.read_by["carol@h.x"] = 5;
    d.state().messages.append(id, m);
  }
}

// Looks at the first message only, so the conversation must hold at least one: front() on an empty
// list is undefined.
bool has_marks(LocalDevice& d, const std::string& conversation) {
  return !d.state().messages.list(conversation).front().read_by.empty();
}

TEST(ReceiptSettings, ArgumentRules) {
  LocalDevice d;
  add_read_chats(d);
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string error;
  };
  // Each case breaks one rule and pins the exact refusal text. The last one has well-formed
  // arguments, but its id is kThree plus one character, which names no held conversation, so the
  // answer is "not found" rather than an argument error.
  const Case cases[] = {
      {"receipts_set",
       {{"read", true}},
       "invalid args `delivered` for command `receipts_set`: command receipts_set missing required key "
       "delivered"},
      {"receipts_set",
       {{"delivered", true}},
       "invalid args `read` for command `receipts_set`: command receipts_set missing required key read"},
      {"receipts_set",
       {{"delivered", "yes"}, {"read", true}},
       "invalid args `delivered` for command `receipts_set`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"receipts_set",
       {{"delivered", nullptr}, {"read", true}},
       "invalid args `delivered` for command `receipts_set`: invalid type: null, expected a boolean"},
      {"conv_receipts_set",
       {{"delivered", true}, {"read", nullptr}},
       "invalid args `conversation` for command `conv_receipts_set`: command conv_receipts_set missing "
       "required key "
       "conversation"},
      {"conv_receipts_set",
       {{"conversation", kOne}, {"delivered", 1}, {"read", nullptr}},
       "invalid args `delivered` for command `conv_receipts_set`: invalid type: integer `1`, expected a "
       "boolean"},
      {"conv_receipts_set",
       {{"conversation", kThree + "0"}, {"delivered", true}, {"read", nullptr}},
       "not found"},
  };
  // A copy, not a reference: the comparison after the loop would otherwise hold the settings
  // against themselves and could not show that a refused call changed them.
  const auto held = d.state().rich.receipts.settings;
  for (const auto& c : cases) EXPECT_EQ(d.call(c.command, c.args), bad(c.error)) << c.args.dump();
  EXPECT_EQ(d.state().rich.receipts.settings, held);
  EXPECT_TRUE(has_marks(d, kOne) && has_marks(d, kTwo) && has_marks(d, kThree));
}

TEST(ReceiptSettings, ReadMarksGoWhereReadsAreOff) {
  LocalDevice d;
  add_read_chats(d);
  // A reference into the live state, so the checks below see what the commands write and the test
  // can set up cases without a command.
  auto& settings = d.state().rich.receipts.settings;
  settings.read = true;
  // The pair is delivered, then read; nullopt follows the account. kOne keeps reads on by itself,
  // kTwo turns them off, and kThree has no override at all.
  settings.conversations[kOne] = {std::nullopt, true};
  settings.conversations[kTwo] = {false, false};

  // account reads on: only the conversation whose override turns them off loses its marks
  EXPECT_EQ(d.call("receipts_set", {{"delivered", true}, {"read", true}}), "null");
  EXPECT_TRUE(has_marks(d, kOne));
  EXPECT_FALSE(has_marks(d, kTwo));
  EXPECT_TRUE(has_marks(d, kThree));
  // account reads off: all but the override that keeps them on
  d.state().messages.rewrite(kTwo, [](auto& list) { list.front().read_by["carol@h.x"] = 5; });
  // With the account off, kOne is held by its own true, kTwo falls to its own false, and kThree
  // has nothing of its own and follows the account.
  EXPECT_EQ(d.call("receipts_set", {{"delivered", false}, {"read", false}}), "null");
  EXPECT_TRUE(has_marks(d, kOne));
  EXPECT_FALSE(has_marks(d, kTwo));
  EXPECT_FALSE(has_marks(d, kThree));
  EXPECT_FALSE(settings.delivered);
  EXPECT_TRUE(d.saved());

  // one conversation off while the account is on: only there
  for (const std::string& id : {kOne, kTwo, kThree})
    d.state().messages.rewrite(id, [](auto& list) { list.front().read_by["carol@h.x"] = 5; });
  // Set directly in the state, so no command runs and no marks are dropped by this step.
  settings.read = true;
  EXPECT_EQ(d.call("conv_receipts_set", {{"conversation", kThree}, {"delivered", nullptr}, {"read", false}}),
            "null");
  // kTwo still has its marks although its override says read false: they were put back by hand,
  // and the command clears only the conversation it names.
  EXPECT_TRUE(has_marks(d, kOne) && has_marks(d, kTwo));
  EXPECT_FALSE(has_marks(d, kThree));
  // A null argument is stored as nullopt, so delivered goes on following the account for this
  // conversation.
  EXPECT_EQ(settings.conversations[kThree], (zolt_client::ConversationReceipts{std::nullopt, false}));
  // read null while the account's reads are off drops that conversation's marks
  settings.read = false;
  EXPECT_EQ(d.call("conv_receipts_set", {{"conversation", kOne}, {"delivered", false}, {"read", nullptr}}),
            "null");
  // The override alone does not say off here. Read is null, so the account's false decides, and
  // the marks go.
  EXPECT_FALSE(has_marks(d, kOne));
  EXPECT_TRUE(has_marks(d, kTwo));
  EXPECT_EQ(settings.conversations[kOne], (zolt_client::ConversationReceipts{false, std::nullopt}));
  // both null removes the override; absent members read as null
  EXPECT_EQ(d.call("conv_receipts_set", {{"conversation", kOne}}), "null");
  // The entry is erased rather than kept as a pair of nulls, which is why receipts_get below lists
  // only kTwo and kThree.
  EXPECT_FALSE(settings.conversations.contains(kOne));

  // the members in their order, the overrides by ascending id, both members always written
  EXPECT_EQ(d.call("receipts_get"), R"({"delivered":false,"read":false,"conversations":{")" + kTwo +
                                        R"(":{"delivered":false,"read":false},")" + kThree +
                                        R"(":{"delivered":null,"read":false}},"updated":)" +
                                        std::to_string(settings.updated) + "}");
}

TEST(ReceiptSettings, EveryChangeIsStampedPastTheHeldStamp) {
  LocalDevice d;
  // The conversations are needed because conv_receipts_set answers "not found" for an id the
  // device does not hold.
  add_read_chats(d);
  auto& settings = d.state().rich.receipts.settings;
  // Taken before the call and compared with the clock after it, so the stamp is bounded on both
  // sides without a fixed time.
  const std::uint64_t before = zolt_client::now_ms();
  EXPECT_EQ(d.call("receipts_set", {{"delivered", true}, {"read", true}}), "null");
  EXPECT_GE(settings.updated, before);
  EXPECT_LE(settings.updated, zolt_client::now_ms());
  // a stamp from another device whose clock runs ahead: this change still wins there
  const std::uint64_t ahead = zolt_client::now_ms() + 60'000;
  // The held stamp is now a minute ahead of this device's clock. Stamping with the plain clock
  // would give a lower value, so the change has to take the held stamp plus one.
  settings.updated = ahead;
  EXPECT_EQ(d.call("conv_receipts_set", {{"conversation", kTwo}, {"delivered", true}, {"read", nullptr}}),
            "null");
  EXPECT_EQ(settings.updated, ahead + 1);
}

TEST(RichViews, OutboxRowsAndDiscard) {
  LocalDevice d;
  EXPECT_EQ(d.call("outbox_list"), "[]");
  auto& outbox = d.state().rich.outbox;
  zolt_client::OutboxItem text;
  text.id = "00000000000000a1";
  text.conversation = kOne;
  text.created = 7;
  text.tries = 2;
  text.error = "network: down";
  text.code = "network";
  text.text = "later";
  text.next_try = 99;
  outbox.push_back(text);
  // Copied from the text item, so conversation, created, tries, error, code and next_try are the
  // same and the rows differ only in what is being sent.
  zolt_client::OutboxItem upload = text;
  upload.id = "00000000000000a2";
  // An upload has no text, so its row shows text as null and takes name, mime and size from the
  // pending upload.
  upload.text.reset();
  upload.upload = zolt_client::PendingUpload{};
  upload.upload->tmp = ".up-0123456789abcdef";
  // The key and the temporary name are set so that the exact comparison below would fail if either
  // reached the page.
  upload.upload->key = "secret-key";
  upload.upload->name = "cat.gif";
  upload.upload->mime = "image/gif";
  upload.upload->size = 321;
  outbox.push_back(upload);
  // refused for good: it waits for the person
  zolt_client::OutboxItem refused = text;
  refused.id = "00000000000000a3";
  refused.error = "server error 400: refused";
  refused.code = "server";
  // This value, not the error code, is what the test ties to failed: the first two items have
  // next_try 99 and are listed with failed false.
  refused.next_try = zolt_client::kOutboxNever;
  outbox.push_back(refused);
  // The whole answer is compared as text, which pins the order of the members, the nulls written
  // for absent values and the order of the rows, the same as in the outbox.
  EXPECT_EQ(
      d.call("outbox_list"),
      R"([{"id":"00000000000000a1","conversation":")" + kOne +
          R"(","created":7,"tries":2,"error":"network: down","text":"later","name":null,"mime":null,"size":null,)"
          R"("code":"network","failed":false,"sending":false},)"
          R"({"id":"00000000000000a2","conversation":")" +
          kOne +
          R"(","created":7,"tries":2,"error":"network: down","text":null,"name":"cat.gif","mime":"image/gif","size":321,)"
          R"("code":"network","failed":false,"sending":false},)"
          R"({"id":"00000000000000a3","conversation":")" +
          kOne +
          R"(","created":7,"tries":2,"error":"server error 400: refused","text":"later","name":null,"mime":null,)"
          R"("size":null,"code":"server","failed":true,"sending":false}])");
  // Takes the refused item off again, leaving two items for the size checks of the discard calls.
  outbox.pop_back();

  // an id that is not there removes nothing and still saves
  ASSERT_FALSE(d.saved());
  // Discarding can be repeated without an error: the answer is the same null whether or not the id
  // was found.
  EXPECT_EQ(d.call("outbox_discard", {{"id", "ffffffffffffffff"}}), "null");
  EXPECT_TRUE(d.saved());
  EXPECT_EQ(outbox.size(), 2u);
  EXPECT_EQ(d.call("outbox_discard", {{"id", "00000000000000a1"}}), "null");
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].id, "00000000000000a2");
  EXPECT_EQ(
      d.call("outbox_discard", {{"id", 5}}),
      bad("invalid args `id` for command `outbox_discard`: invalid type: integer `5`, expected a string"));
  EXPECT_EQ(
      d.call("outbox_discard"),
      bad("invalid args `id` for command `outbox_discard`: command outbox_discard missing required key id"));
}

TEST(RichViews, SavedMessagesNewestFirstWithoutKeys) {
  LocalDevice d;
  add_read_chats(d);
  EXPECT_EQ(d.call("saved_list"), "[]");
  auto& messages = d.state().messages;
  zolt_client::Attachment att;
  att.id = std::string(64, 'e');
  // A key that is not empty, so the blank one in the listed copy can only come from the view.
  att.key = "c2VjcmV0LWtleQ==";
  att.name = "cat.gif";
  att.mime = "image/gif";
  att.size = 10;
  messages.rewrite(kTwo, [&](auto& list) { list.front().att = att; });
  // A message with its system text set counts as a system line, which message_save refuses even
  // though the id exists in the conversation.
  zolt_client::Message line;
  line.id = "00000000000000f1";
  line.system = "bob joined";
  messages.append(kThree, line);

  EXPECT_EQ(d.call("message_save", {{"conversation", kOne}, {"id", "0000000000000009"}}), bad("not found"));
  EXPECT_EQ(d.call("message_save", {{"conversation", kThree}, {"id", line.id}}),
            bad("system lines cannot be saved"));
  EXPECT_EQ(
      d.call("message_save", {{"conversation", kOne}, {"id", 9}}),
      bad("invalid args `id` for command `message_save`: invalid type: integer `9`, expected a string"));
  // None of the three refusals above may leave an entry behind.
  EXPECT_TRUE(d.state().rich.saved.empty());

  EXPECT_EQ(d.call("message_save", {{"conversation", kOne}, {"id", kOne.substr(0, 16)}}), "null");
  EXPECT_EQ(d.call("message_save", {{"conversation", kThree}, {"id", kThree.substr(0, 16)}}), "null");
  // the same saved time for both: the order of the message ids; a later save comes first
  auto& saved = d.state().rich.saved;
  ASSERT_EQ(saved.size(), 2u);
  // Both saves took the clock's time, which may or may not be equal. Forcing 50 on both makes the
  // tie certain, so the ids decide.
  for (auto& [id, item] : saved) item.saved_at = 50;
  zolt_client::SavedItem with_file;
  with_file.conversation = kTwo;
  with_file.saved_at = 60;
  with_file.message = messages.list(kTwo).front();
  // The map is keyed by message id, not by conversation, so one message has at most one saved
  // entry.
  saved[with_file.message.id] = with_file;
  ASSERT_TRUE(d.state().save());
  const auto list = d.ok("saved_list");
  ASSERT_EQ(list.size(), 3u);
  // Saved at 60 against 50, so kTwo comes first although its id sorts between the other two.
  EXPECT_EQ(list[0]["message"]["id"], kTwo.substr(0, 16));
  EXPECT_EQ(list[1]["message"]["id"], kOne.substr(0, 16));
  EXPECT_EQ(list[2]["message"]["id"], kThree.substr(0, 16));
  // The key member is still written, but empty; id and name stay, so the page can show the file
  // without holding its key.
  EXPECT_EQ(list[0]["message"]["att"]["key"], "");
  EXPECT_EQ(list[0]["message"]["att"]["id"], att.id);
  EXPECT_EQ(list[0]["message"]["att"]["name"], "cat.gif");
  EXPECT_EQ(list[1]["title"], "chat a");
  EXPECT_EQ(saved[kTwo.substr(0, 16)].message.att->key, att.key);  // the stored copy keeps it

  // saving again replaces the copy, with a new time
  EXPECT_EQ(d.call("message_save", {{"conversation", kOne}, {"id", kOne.substr(0, 16)}}), "null");
  // Still three, because the second save lands on the entry with the same message id.
  EXPECT_EQ(saved.size(), 3u);
  // The time was forced to 50 above, so any real clock value in milliseconds shows that it was
  // renewed.
  EXPECT_GT(saved[kOne.substr(0, 16)].saved_at, 50u);

  EXPECT_EQ(d.call("message_unsave", {{"id", kOne.substr(0, 16)}}), "null");
  EXPECT_EQ(d.call("message_unsave", {{"id", "ffffffffffffffff"}}), "null");
  // Two calls but one entry fewer: unsaving an unknown id answers null and removes nothing.
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_FALSE(saved.contains(kOne.substr(0, 16)));
}

}  // namespace
