// Reactions, timer changes, system lines, edits, deletions and pins: newest change wins, the
// author and admin rules, and the lines they write.

#include "zolt_client/state_ops/changes.hpp"

#include <fstream>

#include "fixture.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_client/state/helpers.hpp"

namespace ops_test {
namespace {

// Every test starts with conversation "c1" holding "m1", written by bob with the body "hello". The
// tests lean on that: edits must come from bob, and pin lines quote the body.
class Changes : public OpsTest {
 protected:
  Changes() {
    conv("c1");
    add("c1", msg("m1"));
  }
  // Collects copies of the system lines in order, so a count or line taken before a change stays
  // as it was.
  std::vector<std::optional<Message>> lines(const std::string& c = "c1") {
    std::vector<std::optional<Message>> out;
    for (const auto& m : state.messages.list(c))
      if (m.system) out.emplace_back(m);
    return out;
  }
  // An announcement channel "chan" of governed workspace "ws1" with a message by bob.
  void announcement_channel() {
    conv("chan", ConvKind::channel).team = "ws1";
    auto& rules = workspace("ws1");
    // Only admins may post here. The tests get past that in two ways: chanadmin is named by the
    // channel itself, while boss is an admin through the workspace role set below. Bob is neither,
    // though his message is already there.
    rules.channels["chan"] = ChannelRules{false, false, Allowed::admins, {"chanadmin@home.test"}, ""};
    rules.roles["boss@home.test"] = TeamRole::admin;
    add("chan", msg("b1", "bob@home.test/phone", "bob's words"));
  }
};

TEST(Reactions, EmojiRules) {
  struct Case {
    const char* name;
    std::string emoji;
    bool ok;
  };
  std::string twelve, thirteen_sections;
  for (int i = 0; i < 12; ++i) twelve += "\U0001F600";
  // Two bytes each, so 13 of them take 26 bytes, well below the 48 bytes of the twelve emoji that
  // pass. The refusal therefore comes from the number of characters, not of bytes.
  for (int i = 0; i < 13; ++i) thirteen_sections += "\u00a7";
  const Case cases[] = {
      {"ascii", "+1", false},
      {"smiley text", ":)", false},
      {"keycap", "1\uFE0F\u20E3", false},
      {"emoji", "\U0001F44D", true},
      {"flag", "\U0001F1E9\U0001F1EA", true},
      {"skin tone", "\U0001F44D\U0001F3FD", true},
      {"twelve four-byte", twelve, true},
      {"thirteen characters in 26 bytes", thirteen_sections, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, so a reaction accepted earlier cannot hide a refusal.
    State s;
    Message m;
    m.id = "m";
    s.messages.append("c", m);
    auto ev = apply_reaction_payload({s, "c", "bob@home.test/phone", "bob@home.test"}, "m", c.emoji,
                                     1);  // long past on any clock
    EXPECT_EQ(ev.size(), c.ok ? 1u : 0u);
    // Checked next to the events, so a refused emoji must neither be announced nor stored.
    EXPECT_EQ(s.messages.list("c")[0].reactions.size(), c.ok ? 1u : 0u);
  }
}

// All calls but the carol one act on bob's single reaction, so each step depends on the time left
// by the one before: -10 is replaced by -5, and the removal at -7 comes too late.
TEST_F(Changes, NewestReactionWins) {
  const std::string bob = "bob@home.test";
  EXPECT_EQ(apply_reaction_payload({state, "c1", bob + "/phone", bob}, "m1", "\U0001F44D", kNow - 10).size(),
            1u);
  EXPECT_EQ(apply_reaction_payload({state, "c1", bob + "/phone", bob}, "m1", "\u2764", kNow - 5).size(), 1u);
  EXPECT_TRUE(apply_reaction_payload({state, "c1", bob + "/phone", bob}, "m1", std::nullopt, kNow - 7)
                  .empty());  // older removal
  // Still one entry, because reactions are kept by account and the second emoji replaced the
  // first.
  ASSERT_EQ(state.messages.find("c1", "m1")->reactions.size(), 1u);
  EXPECT_EQ(state.messages.find("c1", "m1")->reactions.at(bob), (Reaction{"\u2764", kNow - 5}));
  // A time ahead of this clock is kept as written up to the lead, beyond it dropped; so a change
  // this clock would call newer is still older than the one held. An equal time applies.
  EXPECT_TRUE(apply_reaction_payload({state, "c1", bob + "/phone", bob}, "m1", "\U0001F600",
                                     kNow + max_stamp_lead_ms + 1)
                  .empty());
  // Exactly at the lead is still accepted; one millisecond more was refused above.
  EXPECT_EQ(
      apply_reaction_payload({state, "c1", bob + "/phone", bob}, "m1", "\U0001F600", kNow + max_stamp_lead_ms)
          .size(),
      1u);
  EXPECT_EQ(state.messages.find("c1", "m1")->reactions.at(bob),
            (Reaction{"\U0001F600", kNow + max_stamp_lead_ms}));
  // Ahead of this clock and within the lead, but older than the stamp now held, so the removal is
  // dropped.
  EXPECT_TRUE(
      apply_reaction_payload({state, "c1", bob + "/phone", bob}, "m1", std::nullopt, kNow + 99999).empty());
  // Carries the same time as the reaction held and still applies, so ties go to the change that
  // arrives last.
  EXPECT_EQ(
      apply_reaction_payload({state, "c1", bob + "/phone", bob}, "m1", std::nullopt, kNow + max_stamp_lead_ms)
          .size(),
      1u);
  EXPECT_TRUE(state.messages.find("c1", "m1")->reactions.empty());
  // Removing what is not there still answers; an unknown message does not.
  EXPECT_EQ(apply_reaction_payload({state, "c1", "carol@home.test/phone", "carol@home.test"}, "m1",
                                   std::nullopt, kNow)
                .size(),
            1u);
  EXPECT_TRUE(apply_reaction_payload({state, "c1", bob + "/phone", bob}, "nope", "\U0001F600", kNow).empty());
}

TEST_F(Changes, TimerLines) {
  struct Case {
    std::string from;
    std::optional<std::uint64_t> ttl;
    std::uint64_t ts;
    std::optional<std::string> line;
  };
  // The rows run in order against one conversation, so each is judged by what the earlier ones
  // left. The third fails because -200 is older than the -100 of the first, and the fourth passes
  // as the newest so far. Moving a row changes the expected lines.
  const Case cases[] = {
      {"bob@home.test/phone", 86400, kNow - 100, "bob@home.test set disappearing messages to 1 day"},
      {"bob@home.test/phone", 86400, kNow - 90, std::nullopt},  // same value: no line
      {"bob@home.test/phone", 7200, kNow - 200, std::nullopt},  // older than the one in force
      {"bob@home.test/phone", 7200, kNow - 80, "bob@home.test set disappearing messages to 7200 seconds"},
      {"me@home.test/laptop", 3600, kNow - 70, "You (on laptop) set disappearing messages to 1 hour"},
      {"bob@home.test/phone", 0, kNow - 60, "bob@home.test set disappearing messages to off"},
      {"bob@home.test/phone", 31536001, kNow - 50, std::nullopt},  // off to off
      {"bob@home.test/phone", 300, kNow + 5000, "bob@home.test set disappearing messages to 5 minutes"},
      {"bob@home.test/phone", 3600, kNow + 1000, std::nullopt},  // ahead of this clock, older than held
      {"bob@home.test/phone", 3600, kNow + max_stamp_lead_ms + 1, std::nullopt},  // beyond the lead
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.value_or("no line"));
    const auto before = lines().size();
    // The sender's account is derived from the full address, as the device part matters only for
    // the text of a line.
    auto ev = apply_timer({state, "c1", c.from, zolt_client::user_id_or_empty(c.from)}, c.ttl, c.ts);
    // Stops the test on a mismatch, since the check of the last line below would otherwise read
    // the wrong one, or none at all.
    ASSERT_EQ(lines().size(), before + (c.line ? 1 : 0));
    EXPECT_EQ(ev.size(), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_EQ(*lines().back()->system, *c.line);
    }
  }
  // Left by the 300 second row. The two rows after it must not have changed the value or its time:
  // one is older than kNow + 5000, the other lies beyond the lead.
  EXPECT_EQ(state.conversations["c1"].ttl, 300u);
  EXPECT_EQ(state.conversations["c1"].ttl_set_at, kNow + 5000);
  EXPECT_EQ(lines().back()->ts, kNow) << "a line shows no later than this clock";
  // A conversation that is not held gets no timer and no event.
  EXPECT_TRUE(apply_timer({state, "unknown", "bob@home.test/phone", "bob@home.test"}, 300, kNow).empty());
}

// Only exact values get a named unit: 2419200 is four times 604800 and reads as weeks, while 7200
// has no name of its own and falls back to plain seconds. That fallback has no singular, hence "1
// seconds".
TEST_F(Changes, DurationTexts) {
  const std::pair<std::optional<std::uint64_t>, std::string> cases[] = {
      {std::nullopt, "off"}, {300, "5 minutes"},   {3600, "1 hour"},       {86400, "1 day"},
      {604800, "1 week"},    {2419200, "4 weeks"}, {7200, "7200 seconds"}, {1, "1 seconds"}};
  for (const auto& [secs, want] : cases) EXPECT_EQ(duration_text(secs), want);
}

TEST_F(Changes, SystemLinesAreFreshAndNeverMine) {
  auto a = push_system_line(state, "c1", "x joined", 5);
  // Nothing was stored under "new" before, so this also shows that a line can start a
  // conversation's message list.
  auto b = push_system_line(state, "new", "y joined", 6);
  EXPECT_NE(a.id, b.id);
  for (const auto& l : {a, b}) {
    // Ids are 16 lowercase hex digits, and the two must differ although they were made one right
    // after the other.
    EXPECT_EQ(l.id.size(), 16u);
    EXPECT_EQ(l.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A system line has no sender and no body; its text is in system alone.
    EXPECT_TRUE(l.from.empty());
    EXPECT_TRUE(l.body.empty());
    EXPECT_FALSE(l.mine);
  }
  EXPECT_EQ(state.messages.list("new").back(), b);
  EXPECT_EQ(*state.messages.list("c1").back().system, "x joined");
}

TEST_F(Changes, AnnouncementChannelTimerNeedsPosters) {
  announcement_channel();
  // Bob has written in the channel before, yet his timer change is ignored because he may not post
  // there now.
  EXPECT_TRUE(apply_timer({state, "chan", "bob@home.test/phone", "bob@home.test"}, 3600, kNow).empty());
  EXPECT_FALSE(state.conversations["chan"].ttl);
  EXPECT_EQ(apply_timer({state, "chan", "boss@home.test/pc", "boss@home.test"}, 3600, kNow).size(), 1u);
  EXPECT_EQ(state.conversations["chan"].ttl, 3600u);
}

TEST_F(Changes, Edits) {
  auto reply = msg("r1", "carol@home.test/x", "answer");
  // Quotes "m1", so the checks further down can follow how the preview changes with edits and
  // deletion of the original.
  reply.reply = ReplyRef{"m1", "bob@home.test", "hello"};
  add("c1", reply);
  const std::string bob = "bob@home.test";
  struct Case {
    const char* name;
    std::string editor, id, body;
    std::uint64_t ts;
    bool applied;
  };
  const std::string long_body(61, 'y');
  // Run in order on the same message. Times must rise for an edit to apply: after -500 is taken,
  // an equal -500 and the older -600 both fail. The equal case differs from reactions, timers and
  // pins, where a tie applies. The blank row shows that whitespace alone is refused, while the
  // padded row shows that accepted text keeps its spaces. A body of 16384 characters is the
  // longest that passes.
  const Case cases[] = {
      {"blank", bob, "m1", " \n\t ", kNow, false},
      {"bad id", bob, "m/1", "new", kNow, false},
      {"before the message", bob, "m1", "new", kNow - 2000, false},
      {"not the author", "carol@home.test", "m1", "new", kNow, false},
      {"author", bob, "m1", "  padded  ", kNow - 500, true},
      {"same time again", bob, "m1", "again", kNow - 500, false},
      {"older", bob, "m1", "older", kNow - 600, false},
      {"longest body", bob, "m1", std::string(16384, 'z'), kNow - 400, true},
      {"too long", bob, "m1", std::string(16385, 'z'), kNow - 300, false},
      {"newer", bob, "m1", long_body, kNow - 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before each call, so a refused edit is compared with the text the earlier rows left,
    // not with the original one.
    const std::string before = state.messages.find("c1", "m1")->body;
    auto ev = apply_edit({state, "c1", std::string(c.editor) + "/phone", c.editor}, c.id, c.body, c.ts);
    EXPECT_EQ(ev.size(), c.applied ? 1u : 0u);
    EXPECT_EQ(state.messages.find("c1", "m1")->body, c.applied ? c.body : before);
  }
  // The time of the last applied row, untouched by the refused ones.
  EXPECT_EQ(state.messages.find("c1", "m1")->edited, kNow - 200);
  // The body has 61 characters, one more than a preview holds, so the quote is cut to 60 and gets
  // an ellipsis.
  EXPECT_EQ(state.messages.find("c1", "r1")->reply->preview, std::string(60, 'y') + "\u2026");
  // Ahead of this clock: kept as written up to the lead, beyond it dropped.
  EXPECT_TRUE(
      apply_edit({state, "c1", bob + "/phone", bob}, "m1", "far", kNow + max_stamp_lead_ms + 1).empty());
  EXPECT_EQ(apply_edit({state, "c1", bob + "/phone", bob}, "m1", "ahead", kNow + max_stamp_lead_ms).size(),
            1u);
  EXPECT_EQ(state.messages.find("c1", "m1")->edited, kNow + max_stamp_lead_ms);
  // Later than this clock, yet older than the edit held at the lead, so it must lose.
  EXPECT_TRUE(apply_edit({state, "c1", bob + "/phone", bob}, "m1", "older", kNow + 1000).empty());
  EXPECT_EQ(state.messages.find("c1", "m1")->body, "ahead");
  // Deletion is final: the edit that follows finds the message but may not bring text back, and
  // the reply's quote of it is emptied too.
  apply_delete({state, "c1", bob + "/phone", bob}, "m1");
  EXPECT_TRUE(apply_edit({state, "c1", bob + "/phone", bob}, "m1", "revived", kNow).empty());
  EXPECT_EQ(state.messages.find("c1", "r1")->reply->preview, "");
}

// Editing is stricter than deleting: not even a workspace owner may rewrite someone else's words.
TEST_F(Changes, EditOfAnotherAccountsMessageByWorkspaceOwner) {
  announcement_channel();
  state.teams.log.logs["ws1"].state.roles["owner@home.test"] = TeamRole::owner;
  EXPECT_TRUE(apply_edit({state, "chan", "owner@home.test/phone", "owner@home.test"}, "b1", "rewritten", kNow)
                  .empty());
  auto bad_author = msg("x1", "no identity", "text");
  add("c1", bad_author);
  // The sender's account is empty here, and the author's address holds no usable account either.
  // Two missing identities must not count as the same person.
  EXPECT_TRUE(apply_edit({state, "c1", "/phone", ""}, "x1", "rewritten", kNow).empty());
}

TEST_F(Changes, ReportsOfOneAuthorAreLimitedPerMinute) {
  announcement_channel();
  const auto report = [&](const char* who) {
    return zolt_client::state_ops::report_unauthorised(state, "ws1", "chan", who,
                                                       "creating a channel without permission");
  };
  // The first five reports in a minute are let through, each giving two events.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(report("carol@home.test").size(), 2u) << i;
  const auto lines_before = lines("chan").size();
  const auto audit_before = state.teams.log.audit["ws1"].size();

  // The sixth within the minute writes and tells nothing; another author is still reported.
  EXPECT_TRUE(report("carol@home.test").empty());
  EXPECT_EQ(lines("chan").size(), lines_before);
  EXPECT_EQ(state.teams.log.audit["ws1"].size(), audit_before);
  // The limit is counted by author, so carol's reports do not use up dan's.
  EXPECT_EQ(report("dan@home.test").size(), 2u);

  // One millisecond short of a minute after carol's five reports they still count; at exactly
  // 60'000 they no longer do and she is reported again.
  set_now(kNow + 59'999);
  EXPECT_TRUE(report("carol@home.test").empty());
  set_now(kNow + 60'000);
  EXPECT_EQ(report("carol@home.test").size(), 2u);
  // Entries stamped after now (the clock set back) still count as recent.
  set_now(kNow + 3'600'000);
  // Four reports are stamped almost an hour later than the clock set next. They still count after
  // it goes back, so the fifth report passes and the sixth is refused.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(report("erin@home.test").size(), 2u);
  set_now(kNow + 60'000);
  EXPECT_EQ(report("erin@home.test").size(), 2u);
  EXPECT_TRUE(report("erin@home.test").empty());
}

TEST_F(Changes, DeletionRules) {
  announcement_channel();
  // Fills the fields that a deletion has to clear, which the checks on the deleted copy then find
  // empty.
  state.messages.update("chan", "b1", [](Message& m) {
    m.reactions["x@home.test"] = Reaction{"\U0001F600", 1};
    m.mentions = {"*"};
    m.mentions_me = true;
  });

  // A plain member of the channel: reported, the message stays.
  auto ev = apply_delete({state, "chan", "carol@home.test/phone", "carol@home.test"}, "b1");
  // Stops here on a mismatch, because the next lines index into the events.
  ASSERT_EQ(ev.size(), 2u);
  auto alert = std::get<ClientEvent::Alert>(ev[0].value);
  EXPECT_EQ(alert.detail, "carol@home.test tried an unauthorised change: deleting someone else's message");
  EXPECT_EQ(alert.account, "carol@home.test");
  EXPECT_EQ(alert.code, "unauthorised");
  EXPECT_EQ(std::get<ClientEvent::Settings>(ev[1].value).conversation, "chan");
  // The line written to the channel and the alert carry the same text.
  EXPECT_EQ(*lines("chan").back()->system, alert.detail);
  EXPECT_EQ(state.teams.log.audit["ws1"].back().action, "unauthorised");
  EXPECT_FALSE(state.messages.find("chan", "b1")->deleted);

  // A channel admin: deleted and audited.
  ev = apply_delete({state, "chan", "chanadmin@home.test/phone", "chanadmin@home.test"}, "b1");
  ASSERT_EQ(ev.size(), 1u);
  // A copy of the stored message as the deletion left it.
  const Message gone = *state.messages.find("chan", "b1");
  EXPECT_TRUE(gone.deleted);
  EXPECT_EQ(gone.deleted_by, "chanadmin@home.test");
  EXPECT_TRUE(gone.body.empty() && gone.reactions.empty() && gone.mentions.empty() && !gone.mentions_me);
  // The author stays on record, as the audit entry names the account whose message was deleted.
  EXPECT_EQ(gone.from, "bob@home.test/phone");
  const auto& entry = state.teams.log.audit["ws1"].back();
  EXPECT_EQ(entry.action, "message_deleted");
  EXPECT_EQ(entry.detail, "deleted a message by bob@home.test");
  EXPECT_EQ(entry.by, "chanadmin@home.test");
  EXPECT_TRUE(apply_delete({state, "chan", "chanadmin@home.test/phone", "chanadmin@home.test"}, "b1")
                  .empty());  // already deleted

  // Outside workspace channels only the author deletes.
  EXPECT_TRUE(apply_delete({state, "c1", "carol@home.test/phone", "carol@home.test"}, "m1").empty());
  EXPECT_FALSE(state.messages.find("c1", "m1")->deleted);
  EXPECT_EQ(apply_delete({state, "c1", "bob@home.test/phone", "bob@home.test"}, "m1").size(), 1u);
  // Set only when someone else deletes; an author's own deletion leaves it empty.
  EXPECT_FALSE(state.messages.find("c1", "m1")->deleted_by);
}

TEST_F(Changes, DeletionQueuesOwnBlobsAndRemovesUnusedFiles) {
  const std::string file_a(64, 'a'), file_b(64, 'b');
  const auto store = attachments::attachments_dir(state);
  fs::create_directories(store);
  // Each temporary stream closes at the end of its statement, so the files are written before
  // anything checks them.
  for (const auto& f : {file_a, file_b}) std::ofstream(store / f) << "sealed";
  // The attachment id doubles as the name of the file in the store. The owner flag decides whether
  // a deletion also queues the uploaded blob for removal.
  auto with = [&](std::string id, std::string file, bool owner) {
    auto m = msg(std::move(id), "me@home.test/laptop", "photo");
    m.att = Attachment{};
    m.att->id = std::move(file);
    m.att->owner = owner;
    return m;
  };
  add("c1", with("p1", file_a, true));
  add("c1", with("p2", file_a, true));
  add("c1", with("p3", file_b, false));
  const std::string me(kMe);
  apply_delete({state, "c1", me + "/phone", me}, "p1");
  // The blob is queued on the first deletion, although the local file has to stay for "p2".
  EXPECT_EQ(state.rich.blob_deletes, std::vector<std::string>{file_a});
  EXPECT_TRUE(fs::exists(store / file_a));  // p2 still shows it
  apply_delete({state, "c1", me + "/phone", me}, "p2");
  // Deleting the second message with the same file must not queue it twice. With no message left
  // that shows the file, the local copy goes.
  EXPECT_EQ(state.rich.blob_deletes, std::vector<std::string>{file_a});
  EXPECT_FALSE(fs::exists(store / file_a));
  // The saved item carries its own copy of the message, which still needs the file after "p3" is
  // gone.
  state.rich.saved["p3"] = SavedItem{"c1", "", 1, *state.messages.find("c1", "p3")};
  apply_delete({state, "c1", me + "/phone", me}, "p3");
  EXPECT_EQ(state.rich.blob_deletes.size(), 1u);  // uploaded by another device
  EXPECT_TRUE(fs::exists(store / file_b));        // a saved copy keeps it
}

TEST_F(Changes, PinsNewestWinsAndLines) {
  const std::string bob = "bob@home.test";
  // The first pin gives two events, one for the pin list and one for the system line.
  auto ev = apply_pin({state, "c1", "bob@home.test/phone", bob}, "m1", true, kNow - 100);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ClientEvent::Pins>(ev[0].value));
  EXPECT_TRUE(std::holds_alternative<ClientEvent::Settings>(ev[1].value));
  EXPECT_EQ(*lines().back()->system, "bob@home.test pinned a message: \u201Chello\u201D");
  EXPECT_EQ(state.conversations["c1"].pins, std::vector<std::string>{"m1"});

  EXPECT_TRUE(
      apply_pin({state, "c1", "bob@home.test/phone", bob}, "m1", false, kNow - 200).empty());  // older
  // Pinning again changes nothing visible, so there are no events, but the stamp still moves from
  // -100 to -50.
  EXPECT_TRUE(
      apply_pin({state, "c1", "bob@home.test/phone", bob}, "m1", true, kNow - 50).empty());  // already
  EXPECT_EQ(state.conversations["c1"].meta_ts["pin:m1"], kNow - 50);
  // Newer than the first pin but older than the repeated one, so it fails only because the stamp
  // moved.
  EXPECT_TRUE(
      apply_pin({state, "c1", "bob@home.test/phone", bob}, "m1", false, kNow - 60).empty());  // now older
  // Applies on an equal time, and from a different account, since pins are settled by time and not
  // by who made them.
  ev =
      apply_pin({state, "c1", "me@home.test/laptop", std::string(kMe)}, "m1", false, kNow - 50);  // same time
  EXPECT_EQ(ev.size(), 2u);
  EXPECT_EQ(*lines().back()->system, "You (on laptop) unpinned a message: \u201Chello\u201D");
  EXPECT_TRUE(state.conversations["c1"].pins.empty());

  // An id never stored pins without a preview; so does an empty body.
  apply_pin({state, "c1", "bob@home.test/phone", bob}, "ghost", true, kNow);
  EXPECT_EQ(*lines().back()->system, "bob@home.test pinned a message");
  add("c1", msg("empty", "bob@home.test/phone", ""));
  apply_pin({state, "c1", "bob@home.test/phone", bob}, "empty", true, kNow);
  EXPECT_EQ(*lines().back()->system, "bob@home.test pinned a message");
  // The space makes the id invalid, unlike "ghost", which is well formed and merely unknown.
  EXPECT_TRUE(apply_pin({state, "c1", "bob@home.test/phone", bob}, "bad id", true, kNow).empty());

  // Ahead of this clock: kept as written up to the lead, beyond it dropped; the line shows now.
  EXPECT_TRUE(
      apply_pin({state, "c1", "bob@home.test/phone", bob}, "m1", true, kNow + max_stamp_lead_ms + 1).empty());
  // The refused pin left the list as it was, in the order the pins were made.
  EXPECT_EQ(state.conversations["c1"].pins, (std::vector<std::string>{"ghost", "empty"}));
  EXPECT_EQ(apply_pin({state, "c1", "bob@home.test/phone", bob}, "m1", true, kNow + max_stamp_lead_ms).size(),
            2u);
  EXPECT_EQ(state.conversations["c1"].meta_ts["pin:m1"], kNow + max_stamp_lead_ms);
  // The change keeps its written time in meta_ts, but the line it writes is held back to this
  // clock.
  EXPECT_EQ(lines().back()->ts, kNow);
  EXPECT_TRUE(apply_pin({state, "c1", "bob@home.test/phone", bob}, "m1", false, kNow + 1000).empty());
  EXPECT_EQ(state.conversations["c1"].pins, (std::vector<std::string>{"ghost", "empty", "m1"}));
}

// Two changes one millisecond apart, from two devices of one account, settle on the later one on
// every receiver whose clock is off by less than the lead, whichever arrives first. A receiver
// whose clock is behind must not bring the two to one stamp (the one applied last would win) nor
// push an edit before the message's own time.
TEST_F(Changes, EveryClockKeepsTheNewestChange) {
  constexpr std::uint64_t kMinute = 60'000;
  const std::string bob = "bob@home.test";
  const std::uint64_t first = kNow, second = kNow + 1;
  // Receivers four minutes behind and ahead, one just behind and one exact. For the slowest, the
  // second change lies 240'001 ms ahead and must still be within the lead.
  const std::uint64_t clocks[] = {kNow - 4 * kMinute, kNow - 1, kNow, kNow + 4 * kMinute};
  for (const std::uint64_t clock : clocks) {
    for (const bool in_order : {true, false}) {
      // The subtraction wraps for clocks behind kNow; the cast turns it back into a negative
      // number, such as -240000.
      SCOPED_TRACE(std::to_string(static_cast<std::int64_t>(clock - kNow)) +
                   (in_order ? " in order" : " reversed"));
      // Everything the four changes touch is reset for each run. A stamp left from the run before
      // would equal the new ones or beat them and hide a wrong result.
      state.messages.set("c1", {});
      add("c1", msg("m1"));
      auto& c = state.conversations["c1"];
      c.ttl.reset();
      c.ttl_set_at = 0;
      c.pins.clear();
      c.meta_ts.clear();
      set_now(clock);
      const auto change = [&](bool later) {
        const std::uint64_t ts = later ? second : first;
        apply_reaction_payload({state, "c1", bob + "/phone", bob}, "m1", later ? "\u2764" : "\U0001F44D", ts);
        apply_timer({state, "c1", "bob@home.test/phone", bob}, later ? 86400 : 3600, ts);
        apply_edit({state, "c1", bob + "/phone", bob}, "m1", later ? "second" : "first", ts);
        // The earlier change pins and the later one unpins, so an empty list is right in both
        // orders. When reversed, the unpin comes first and has to leave its stamp behind, or the
        // older pin would then apply.
        apply_pin({state, "c1", "bob@home.test/tablet", bob}, "m1", !later, ts);
      };
      // In order, this sends the earlier change and the next line the later one; reversed, the
      // other way round.
      change(!in_order);
      change(in_order);
      const auto m = state.messages.find("c1", "m1");
      ASSERT_TRUE(m);
      EXPECT_EQ(m->reactions.at(bob), (Reaction{"\u2764", second}));
      EXPECT_EQ(c.ttl, 86400u);
      EXPECT_EQ(c.ttl_set_at, second);
      EXPECT_EQ(m->body, "second");
      EXPECT_EQ(m->edited, second);
      EXPECT_TRUE(c.pins.empty());
      EXPECT_EQ(c.meta_ts["pin:m1"], second);
      // However far ahead the changes are stamped, no line may show a time later than the
      // receiver's own clock.
      for (const auto& line : lines()) EXPECT_LE(line->ts, clock);
    }
  }
}

TEST_F(Changes, PinCapAndPruning) {
  auto& c = state.conversations["c1"];
  // Fills the conversation to its limit of 100 pins, all stamped 1000.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pin_keys(state, "c1", "p" + std::to_string(i), true, 1000));
  EXPECT_FALSE(pin_keys(state, "c1", "late", true, 2000));  // the 101st
  // A pin refused for lack of room must leave no stamp. Had 2000 been kept, the pin at 1200 below
  // would count as older and fail.
  EXPECT_FALSE(c.meta_ts.contains("pin:late"));
  ASSERT_TRUE(pin_keys(state, "c1", "p0", false, 1500));
  EXPECT_TRUE(pin_keys(state, "c1", "late", true, 1200));  // room made; its older time still applies

  // 520 "pin:" stamps, 20 of pinned ids; the next change drops the 100 oldest of the other 500.
  state.conversations["c2"].id = "c2";
  auto& d = state.conversations["c2"];
  for (int i = 0; i < 20; ++i) {
    d.pins.push_back("k" + std::to_string(i));
    d.meta_ts["pin:k" + std::to_string(i)] = 1;
  }
  // The stamps run from 100 to 349, each used twice. The 100 oldest are therefore those from 100
  // to 149, which leaves 150 as the lowest.
  for (int i = 0; i < 500; ++i)
    d.meta_ts["pin:u" + std::to_string(i)] = 100 + static_cast<std::uint64_t>(i % 250);
  // The oldest stamp of all, but not a pin's, so pruning must pass over it.
  d.meta_ts["title"] = 0;
  // The change that sets off the pruning; its own stamp of 5000 makes "k0" the last candidate to
  // go.
  ASSERT_TRUE(pin_keys(state, "c2", "k0", false, 5000));
  std::size_t pin_keys_left = 0;
  for (const auto& [k, ts] : d.meta_ts)
    if (k.starts_with("pin:")) {
      ++pin_keys_left;
      if (k.starts_with("pin:u")) {
        EXPECT_GE(ts, 150u) << k;
      }
    }
  EXPECT_EQ(pin_keys_left, 420u);  // k0, now unpinned, is a candidate but the newest
  EXPECT_TRUE(d.meta_ts.contains("title"));
  // Their stamp of 1 is older than any that was dropped; they stay only because they are still
  // pinned.
  for (int i = 1; i < 20; ++i) EXPECT_TRUE(d.meta_ts.contains("pin:k" + std::to_string(i)));
}

TEST_F(Changes, AnnouncementChannelPinsNeedPosters) {
  announcement_channel();
  EXPECT_TRUE(apply_pin({state, "chan", "bob@home.test/phone", "bob@home.test"}, "b1", true, kNow).empty());
  // A refused pin leaves no stamp, so the pin by boss at the same time starts from nothing.
  EXPECT_FALSE(state.conversations["chan"].meta_ts.contains("pin:b1"));
  EXPECT_EQ(apply_pin({state, "chan", "boss@home.test/pc", "boss@home.test"}, "b1", true, kNow).size(), 2u);
}

}  // namespace
}  // namespace ops_test
