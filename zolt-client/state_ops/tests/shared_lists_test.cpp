// Merging received bookmark lists and applying received profile pictures.

#include "zolt_client/state_ops/shared_lists.hpp"

#include "fixture.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_proto/encoding.hpp"

namespace ops_test {
namespace {

// Checks how lists and pictures received from other members are merged into the local state. Both
// follow the time stamped by the sender: a stamp too far ahead of the local clock is dropped, an
// older one loses, and an accepted one is stored unchanged. They differ on equal times, where a
// bookmark keeps what is stored and a picture takes the newcomer. The helpers here build raw items
// and encoded pictures, and the tests count the returned events to see whether anything was
// applied.
nlohmann::json bookmark(std::string id, std::uint64_t ts, bool on = true, std::string title = "Docs") {
  return {{"id", id},
          {"title", title},
          {"url", "https://docs.example/" + id},
          {"message", nullptr},
          {"on", on},
          {"by", "claimed@else.test"},
          {"ts", ts}};
}

class Bookmarks : public OpsTest {
 protected:
  Bookmarks() { conv("c1"); }
  // Returns the number of events, not of bookmarks: a call that stores several items still answers
  // 1, and one that changes nothing answers 0.
  std::size_t apply(std::vector<nlohmann::json> items, const std::string& sender = "bob@home.test",
                    const std::string& c = "c1") {
    return zolt_client::state_ops::apply_bookmarks({state, c, sender + "/phone", sender}, items).size();
  }
  // Looking up a conversation without bookmarks creates an empty map for it, so tests can read or
  // clear it without a check.
  Bookmark::Map& stored(const std::string& c = "c1") { return state.teams.find.bookmarks[c]; }
};

TEST_F(Bookmarks, NewestChangeWinsAndTheSenderIsTheAuthor) {
  EXPECT_EQ(apply({bookmark("b1", kNow - 100)}), 1u);
  EXPECT_EQ(stored().at("b1").by, "bob@home.test");                         // not what the item claims
  EXPECT_EQ(apply({bookmark("b1", kNow - 100, true, "Other title")}), 0u);  // equal time keeps what is stored
  EXPECT_EQ(apply({bookmark("b1", kNow - 200)}), 0u);
  // A removal is stored as an entry with on unset instead of being erased, so its time stays to
  // hold back older changes.
  EXPECT_EQ(apply({bookmark("b1", kNow - 50, false)}), 1u);
  EXPECT_FALSE(stored().at("b1").on);
  // A time ahead of this clock is kept as written up to the lead, so an older change that this
  // clock would call newer still loses; a time beyond the lead is dropped.
  EXPECT_EQ(apply({bookmark("b2", kNow + max_stamp_lead_ms + 1)}), 0u);
  EXPECT_FALSE(stored().contains("b2"));
  EXPECT_EQ(apply({bookmark("b2", kNow + max_stamp_lead_ms)}), 1u);
  EXPECT_EQ(stored().at("b2").ts, kNow + max_stamp_lead_ms);
  set_now(kNow + 1000);
  // This stamp equals the clock now but is still older than the stored one. Had the stored time
  // been cut to the clock on arrival, kNow, this change would wrongly win.
  EXPECT_EQ(apply({bookmark("b2", kNow + 1000, true, "Older")}), 0u);
  EXPECT_EQ(stored().at("b2").title, "Docs");
  // The same stamp was refused when the clock stood at kNow. One second later it lies within the
  // lead, and it is one millisecond newer than the stored one, so it wins.
  EXPECT_EQ(apply({bookmark("b2", kNow + max_stamp_lead_ms + 1, true, "Fixed")}), 1u);
  EXPECT_EQ(stored().at("b2").title, "Fixed");
}

// Members whose clocks differ by less than the lead settle on the same bookmark, whatever the
// order the two changes reach them in.
TEST_F(Bookmarks, EveryClockKeepsTheSameWinner) {
  constexpr std::uint64_t kMinute = 60'000;
  const std::uint64_t first = kNow, second = kNow + 1;  // two authors, one millisecond apart
  // The clocks run from four minutes slow to four minutes fast. If a slow clock cut both stamps
  // down to its own time they would tie, and whichever arrived first would stay.
  const std::uint64_t clocks[] = {kNow - 4 * kMinute, kNow - 1, kNow, kNow + 4 * kMinute};
  for (const std::uint64_t clock : clocks) {
    for (const bool in_order : {true, false}) {
      SCOPED_TRACE(std::to_string(clock) + (in_order ? " in order" : " reversed"));
      // Without this the winner of the round before would still be stored, and the check would
      // pass whatever the two calls did.
      stored().clear();
      set_now(clock);
      const auto a = bookmark("b1", first, true, "First");
      const auto b = bookmark("b1", second, true, "Second");
      apply({in_order ? a : b});
      apply({in_order ? b : a});
      EXPECT_EQ(stored().at("b1").title, "Second");
      EXPECT_EQ(stored().at("b1").ts, second);
    }
  }
}

TEST_F(Bookmarks, ItemsAreCheckedOneByOne) {
  auto both = bookmark("x1", 1);
  // An item must carry exactly one target, a url or a message: this one has both and the next has
  // neither.
  both["message"] = "m1";
  auto neither = bookmark("x2", 1);
  neither["url"] = nullptr;
  auto blank_title = bookmark("x3", 1, true, "   ");
  auto long_title = bookmark("x4", 1, true, std::string(81, 't'));
  auto scheme = bookmark("x5", 1);
  scheme["url"] = "ftp://files.example/";
  auto space = bookmark("x6", 1);
  space["url"] = "https://a.example/x y";
  // The no-break space is two bytes in UTF-8, so a check for the ASCII space alone would let it
  // through.
  auto nbsp = bookmark("x7", 1);
  nbsp["url"] = "https://a.example/x\u00a0y";
  auto prefix_only = bookmark("ok1", 1);
  prefix_only["url"] = "http://";
  auto longest_title = bookmark("ok2", 1, true, std::string(80, 't'));
  auto message_link = bookmark("ok3", 1);
  message_link["url"] = nullptr;
  message_link["message"] = "m-1";
  // Nine of the twelve entries are dropped, among them two that are not objects, and the three
  // good ones are still stored. One bad item does not spoil its list.
  EXPECT_EQ(apply({both, neither, blank_title, long_title, scheme, space, nbsp, 42, "text", prefix_only,
                   longest_title, message_link}),
            1u);
  std::vector<std::string> ids;
  for (const auto& [id, _] : stored()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ok1", "ok2", "ok3"}));
}

TEST_F(Bookmarks, Limits) {
  std::vector<nlohmann::json> many;
  for (int i = 0; i < 101; ++i) many.push_back(bookmark("n" + std::to_string(i), 1));
  // One item over the limit of 100 refuses the whole list instead of reading its first 100.
  EXPECT_EQ(apply(many), 0u);
  EXPECT_TRUE(stored().empty());
  many.pop_back();
  EXPECT_EQ(apply(many), 1u);  // 100 items are read, but only 50 present ones fit
  std::size_t present = 0;
  for (const auto& [_, b] : stored()) present += b.on;
  EXPECT_EQ(present, 50u);
  // Only present bookmarks count towards the 50. The removed "late-off" takes no place and
  // renaming n0 leaves 50, but removing n1 makes 49, so "late" fits at the second attempt.
  EXPECT_EQ(apply({bookmark("late", 5)}), 0u);                 // a new present one is dropped
  EXPECT_EQ(apply({bookmark("late-off", 5, false)}), 1u);      // a removed one is recorded
  EXPECT_EQ(apply({bookmark("n0", 9, true, "Renamed")}), 1u);  // an update of an existing id applies
  EXPECT_EQ(apply({bookmark("n1", 9, false)}), 1u);
  EXPECT_EQ(apply({bookmark("late", 10)}), 1u);  // room again
  EXPECT_EQ(apply({bookmark("z", 1)}, "bob@home.test", "unknown"), 0u);
}

TEST_F(Bookmarks, AnnouncementChannelNeedsPosters) {
  conv("chan", ConvKind::channel).team = "ws1";
  auto& rules = workspace("ws1");
  rules.channels["chan"] = ChannelRules{false, false, Allowed::admins, {}, ""};
  rules.roles["boss@home.test"] = TeamRole::admin;
  // Bob has no role in the workspace and the channel lists no admins of its own, so his change is
  // dropped. The same item from a workspace admin is stored.
  EXPECT_EQ(apply({bookmark("b1", 1)}, "bob@home.test", "chan"), 0u);
  EXPECT_EQ(apply({bookmark("b1", 1)}, "boss@home.test", "chan"), 1u);
}

// Encodes size bytes that start with head and are zero after it. The size must be at least the
// length of head, or the copy would run past the buffer.
std::string picture(std::initializer_list<std::uint8_t> head, std::size_t size) {
  crypto::Bytes b(size, 0);
  std::copy(head.begin(), head.end(), b.begin());
  return zolt_proto::b64_encode(b);
}

TEST_F(OpsTest, ProfilePictureChecks) {
  const std::string jpeg = picture({0xFF, 0xD8, 0xFF}, 100);
  struct Case {
    const char* name;
    std::optional<std::string> avatar;
    bool applied;
  };
  // The type is told by the leading bytes, each near miss being wrong in one of them. WebP needs
  // 12 bytes, of which the four after RIFF may hold anything. The limit is 49152 bytes, which is
  // 65536 characters in base64.
  const Case cases[] = {
      {"jpeg at the limit", picture({0xFF, 0xD8, 0xFF}, 49152), true},
      {"one byte over", picture({0xFF, 0xD8, 0xFF}, 49153), false},
      {"png", picture({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 64), true},
      {"png near miss", picture({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0B}, 64), false},
      {"webp", picture({'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P'}, 12), true},
      {"webp too short", picture({'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B'}, 11), false},
      {"jpeg near miss", picture({0xFF, 0xD8, 0xFE}, 10), false},
      {"gif", picture({'G', 'I', 'F', '8', '9', 'a'}, 64), false},
      {"two bytes", picture({0xFF, 0xD8}, 2), false},
      {"not base64", std::string("not*base64"), false},
      {"removal", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.rich.profile.others.clear();
    // The stored picture has time 1, far older than the stamp sent below, so a refusal can only
    // come from the picture's content.
    state.rich.profile.others["bob@home.test"] = Avatar{jpeg, 1};
    auto ev = apply_profile({state, "", "bob@home.test/phone", "bob@home.test"}, c.avatar, kNow - 5);
    EXPECT_EQ(ev.size(), c.applied ? 1u : 0u);
    if (!c.applied) {
      EXPECT_EQ(state.rich.profile.others.at("bob@home.test"), (Avatar{jpeg, 1}));
    } else if (c.avatar) {
      EXPECT_EQ(state.rich.profile.others.at("bob@home.test"), (Avatar{*c.avatar, kNow - 5}));
    } else {
      EXPECT_FALSE(state.rich.profile.others.contains("bob@home.test"));
    }
  }
}

TEST_F(OpsTest, ProfilePictureTimes) {
  const std::string jpeg = picture({0xFF, 0xD8, 0xFF}, 10);
  auto& p = state.rich.profile;
  // Another account: a stamp is kept as written up to the lead ahead of this clock, beyond it
  // dropped; older stamps lose, equal ones win.
  EXPECT_TRUE(
      apply_profile({state, "", "bob@home.test/phone", "bob@home.test"}, jpeg, kNow + max_stamp_lead_ms + 1)
          .empty());
  EXPECT_FALSE(p.others.contains("bob@home.test"));
  ASSERT_EQ(apply_profile({state, "", "bob@home.test/phone", "bob@home.test"}, jpeg, kNow + 9999).size(), 1u);
  EXPECT_EQ(p.others.at("bob@home.test").ts, kNow + 9999);
  EXPECT_TRUE(apply_profile({state, "", "bob@home.test/phone", "bob@home.test"}, std::nullopt, kNow).empty());
  EXPECT_EQ(
      apply_profile({state, "", "bob@home.test/phone", "bob@home.test"}, std::nullopt, kNow + 9999).size(),
      1u);
  EXPECT_FALSE(p.others.contains("bob@home.test"));
  // Removing another account's picture leaves no time behind, so a picture older than that removal
  // is accepted again. The own account differs, as removed_at below shows.
  ASSERT_EQ(apply_profile({state, "", "bob@home.test/phone", "bob@home.test"}, jpeg, kNow - 1).size(),
            1u);  // nothing held now
  EXPECT_EQ(apply_profile({state, "", "carol@home.test/phone", "carol@home.test"}, std::nullopt, 1).size(),
            1u);  // nothing stored: still told
  EXPECT_EQ(std::get<ClientEvent::Profile>(
                apply_profile({state, "", "carol@home.test/phone", "carol@home.test"}, jpeg, 2)[0].value)
                .account,
            "carol@home.test");

  // The own account from another device: removal at T holds back older pictures.
  ASSERT_EQ(apply_profile({state, "", std::string(std::string(kMe)) + "/phone", std::string(kMe)},
                          std::nullopt, kNow - 100)
                .size(),
            1u);
  // The own removal keeps its time, so a picture one millisecond older is refused while one of the
  // same time is taken.
  EXPECT_EQ(p.removed_at, kNow - 100);
  EXPECT_TRUE(
      apply_profile({state, "", std::string(std::string(kMe)) + "/phone", std::string(kMe)}, jpeg, kNow - 101)
          .empty());
  ASSERT_EQ(
      apply_profile({state, "", std::string(std::string(kMe)) + "/phone", std::string(kMe)}, jpeg, kNow - 100)
          .size(),
      1u);
  EXPECT_EQ(p.mine, (Avatar{jpeg, kNow - 100}));
  // Accepting a picture clears the removal time; from here on the picture's own stamp holds back
  // older ones.
  EXPECT_EQ(p.removed_at, 0u);
  EXPECT_TRUE(
      apply_profile({state, "", std::string(std::string(kMe)) + "/phone", std::string(kMe)}, jpeg, kNow - 150)
          .empty());
  // The own picture alike: beyond the lead dropped, within it kept as written.
  EXPECT_TRUE(apply_profile({state, "", std::string(std::string(kMe)) + "/phone", std::string(kMe)},
                            std::nullopt, kNow + max_stamp_lead_ms + 1)
                  .empty());
  EXPECT_EQ(p.mine, (Avatar{jpeg, kNow - 100}));
  ASSERT_EQ(apply_profile({state, "", std::string(std::string(kMe)) + "/phone", std::string(kMe)},
                          std::nullopt, kNow + max_stamp_lead_ms)
                .size(),
            1u);
  // The removal is kept at its time ahead of the clock, so the picture stamped kNow + 1000 below
  // still counts as older and is refused.
  EXPECT_EQ(p.removed_at, kNow + max_stamp_lead_ms);
  EXPECT_TRUE(apply_profile({state, "", std::string(std::string(kMe)) + "/phone", std::string(kMe)}, jpeg,
                            kNow + 1000)
                  .empty());
}

}  // namespace
}  // namespace ops_test
