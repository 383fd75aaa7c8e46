// A conversation record from another device merged into the stored one, field by field by the
// change times both sides keep.

#include <gtest/gtest.h>

#include <cstdio>

#include "zolt_client/records/message/conversation.hpp"
#include "zolt_client/records/team/dir_entry.hpp"

namespace {

using zolt_client::ConversationInfo;
using zolt_client::ConvKind;

// Each test builds two records, e as the stored side and i as the incoming one, calls
// e.merge_from(i) and reads the result from e. Most fields are settled by comparing the times both
// sides keep in meta_ts under the field's name, or under "pin:" and the message id for a pin.
// Preferences and directory entries carry a time of their own. The other cases cover the limits on
// topic length, pins, stored times and directory size, and values that fail their check.
std::string hex32(char c) {
  return std::string(32, c);
}

TEST(ConversationMerge, StampedFieldsGoToTheStrictlyNewerSide) {
  struct Case {
    const char* what;
    std::uint64_t held, incoming;  // the stamps of the field on each side (0: absent)
    bool taken;
  } cases[] = {{"newer", 5, 6, true},
               {"equal", 5, 5, false},
               {"older", 6, 5, false},
               {"absent here", 0, 1, true},
               {"absent there", 1, 0, false}};
  for (const auto& c : cases) {
    ConversationInfo e, i;
    e.topic = "here";
    i.topic = "there";
    e.archived = true;
    i.archived = false;  // a newer un-archive counts as much as an archive
    e.public_ = false;
    i.public_ = true;
    e.kind = ConvKind::direct;
    i.kind = ConvKind::group;
    e.team = hex32('a');
    i.team = hex32('b');
    for (const char* key : {"topic", "archived", "public", "kind", "team"}) {
      // A stamp of 0 leaves the key out of the map altogether, which is how a field that was never
      // changed looks.
      if (c.held) e.meta_ts[key] = c.held;
      if (c.incoming) i.meta_ts[key] = c.incoming;
    }
    e.merge_from(i);
    EXPECT_EQ(e.topic, c.taken ? "there" : "here") << c.what;
    EXPECT_EQ(e.archived, !c.taken) << c.what;
    EXPECT_EQ(e.public_, c.taken) << c.what;
    EXPECT_EQ(e.kind, c.taken ? ConvKind::group : ConvKind::direct) << c.what;
    EXPECT_EQ(e.team, c.taken ? hex32('b') : hex32('a')) << c.what;
    // The time moves with the value: 5 against 6 gives 6, and 6 against 5 stays 6.
    EXPECT_EQ(e.meta_ts["topic"], std::max(c.held, c.incoming)) << c.what;
  }
}

TEST(ConversationMerge, AFieldWithoutATimeStays) {
  ConversationInfo e, i;
  // With no stamp on either side the incoming value is not newer, so the held one stays.
  i.archived = true;
  e.merge_from(i);
  EXPECT_FALSE(e.archived);
}

TEST(ConversationMerge, ATakenTopicIsCutAndABadTeamClearsIt) {
  ConversationInfo e;
  e.team = hex32('a');
  ConversationInfo i;
  i.topic = std::string(300, 'x');
  i.meta_ts["topic"] = 2;
  i.meta_ts["team"] = 2;
  // One character short, upper case, and none at all. The stamp of 2 is newer than the missing one
  // here, so each clears the held team instead of leaving it.
  for (std::optional<std::string> bad :
       {std::optional<std::string>(std::string(31, 'a')), std::optional<std::string>(std::string(32, 'A')),
        std::optional<std::string>()}) {
    // A fresh copy for each round, since the merge before it has already cleared the team and
    // stored the stamps.
    ConversationInfo held = e;
    i.team = bad;
    held.merge_from(i);
    EXPECT_EQ(held.topic, std::string(250, 'x'));
    EXPECT_FALSE(held.team) << bad.value_or("none");
  }
}

TEST(ConversationMerge, PinsFollowTheirTimes) {
  ConversationInfo e;
  e.pins = {"m1", "m2", "m3"};
  ConversationInfo i;
  i.pins = {"m1", "m9"};
  // An unpinning is a "pin:" time without the id in pins. m1 is taken out and added again at the
  // end, m2 goes, m9 is added, and m3 stays because 9 beats 8, which gives m3, m1, m9.
  i.meta_ts["pin:m1"] = 7;  // pinned there later: moves to the end
  i.meta_ts["pin:m2"] = 7;  // unpinned there later: goes
  i.meta_ts["pin:m9"] = 7;  // pinned there, new here
  e.meta_ts["pin:m3"] = 9;
  i.meta_ts["pin:m3"] = 8;  // older there: stays pinned
  e.merge_from(i);
  EXPECT_EQ(e.pins, (std::vector<std::string>{"m3", "m1", "m9"}));
  // The time outlives the pin, so a record that still has m2 pinned at 7 or earlier cannot bring
  // it back.
  EXPECT_EQ(e.meta_ts["pin:m2"], 7u);

  // with 100 pins held a new one is not added, but its time is stored
  ConversationInfo full;
  for (int n = 0; n < 100; ++n) full.pins.push_back("p" + std::to_string(n));
  ConversationInfo more;
  more.pins = {"new"};
  more.meta_ts["pin:new"] = 3;
  full.merge_from(more);
  EXPECT_EQ(full.pins.size(), 100u);
  EXPECT_EQ(full.meta_ts["pin:new"], 3u);
}

TEST(ConversationMerge, ATimeMapAtItsLimitTakesNoTimesButFieldsStillMove) {
  ConversationInfo e;
  for (int n = 0; n < 508; ++n) e.meta_ts["k" + std::to_string(n)] = 1;
  e.meta_ts["topic"] = 1;  // 509 now: over the limit too
  ConversationInfo i;
  i.topic = "new";
  i.pins = {"m"};
  i.meta_ts["topic"] = 5;
  i.meta_ts["pin:m"] = 5;
  e.merge_from(i);
  EXPECT_EQ(e.topic, "new");
  // The topic moved but its time did not, so the held topic still counts as changed at 1 and the
  // same record would win again.
  EXPECT_EQ(e.meta_ts["topic"], 1u);
  // A pin whose time cannot be stored is not added, even though a plain field is still taken.
  EXPECT_TRUE(e.pins.empty());
}

TEST(ConversationMerge, PreferencesByTheirUpdatedTime) {
  ConversationInfo e, i;
  // One time covers the preferences: a tie at 10 keeps the held ones, and 11 takes the incoming
  // ones.
  e.prefs.updated = 10;
  e.prefs.starred = false;
  i.prefs.updated = 10;
  i.prefs.starred = true;
  e.merge_from(i);
  EXPECT_FALSE(e.prefs.starred);
  i.prefs.updated = 11;
  e.merge_from(i);
  EXPECT_EQ(e.prefs.updated, 11u);
  EXPECT_TRUE(e.prefs.starred);
}

zolt_client::records::DirEntry channel(char c, std::uint64_t ts, std::string name = "general") {
  zolt_client::records::DirEntry e;
  e.id = hex32(c);
  e.name = std::move(name);
  e.public_ = true;
  e.ts = ts;
  return e;
}

TEST(ConversationMerge, TheDirectoryEntryByEntry) {
  ConversationInfo e, i;
  e.team_dir[hex32('1')] = channel('1', 10, "held");
  e.team_dir[hex32('2')] = channel('2', 10, "held");
  i.team_dir[hex32('1')] = channel('1', 11, "newer");
  i.team_dir[hex32('2')] = channel('2', 9, "older");
  i.team_dir[hex32('3')] = channel('3', 5, "new");
  // The entry's id is thirty-two 5s but its key is thirty-two 4s; an entry whose id and key differ
  // is dropped.
  i.team_dir[hex32('4')] = channel('5', 5, "under another key");
  i.team_dir[hex32('6')] = channel('6', 5, "");  // fails the entry check
  e.merge_from(i);
  EXPECT_EQ(e.team_dir.at(hex32('1')).name, "newer");
  EXPECT_EQ(e.team_dir.at(hex32('2')).name, "held");
  EXPECT_EQ(e.team_dir.at(hex32('3')).name, "new");
  EXPECT_FALSE(e.team_dir.contains(hex32('4')));
  EXPECT_FALSE(e.team_dir.contains(hex32('6')));

  // a full directory takes no new channel, but a newer copy of a held one
  ConversationInfo full;
  for (int n = 0; n < 500; ++n) {
    char id[33];
    // Pads the number to 32 hex digits, so 10 becomes thirty-one zeros and an a. The buffer's 33rd
    // byte holds the terminator.
    std::snprintf(id, sizeof id, "%032x", n);
    auto entry = channel('0', 1);
    entry.id = id;
    full.team_dir[id] = entry;
  }
  ConversationInfo more;
  char first[33];
  // The id of the entry made for n = 0. It is held with time 1, so the copy with time 2 replaces
  // it without adding to the size.
  std::snprintf(first, sizeof first, "%032x", 0);
  auto newer = channel('0', 2, "renamed");
  newer.id = first;
  more.team_dir[first] = newer;
  // The held ids end at 1f3, which is 499, so this one is new and finds no room.
  more.team_dir[hex32('f')] = channel('f', 2);
  full.merge_from(more);
  EXPECT_EQ(full.team_dir.size(), 500u);
  EXPECT_EQ(full.team_dir.at(first).name, "renamed");
  EXPECT_FALSE(full.team_dir.contains(hex32('f')));
}

TEST(ConversationMerge, ADirectConversationOfThreeBecomesAGroup) {
  for (std::size_t members : {2u, 3u}) {
    // Neither side sets a kind or a stamp, so the change comes from the member count alone.
    ConversationInfo e, i;
    for (std::size_t n = 0; n < members; ++n) e.members.push_back("u" + std::to_string(n) + "@zolt.test");
    e.merge_from(i);
    EXPECT_EQ(e.kind, members == 3 ? ConvKind::group : ConvKind::direct);
  }
}

}  // namespace
