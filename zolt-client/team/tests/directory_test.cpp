// The channel directory: own entries and their stamps, snapshot merges and their ties, the lines
// about who was added or removed, announcing, and the workspaces a round touched.

#include "zolt_client/team/directory.hpp"

#include "support.hpp"
#include "zolt_client/base/stamps.hpp"

namespace team_test {
namespace {

namespace team = zolt_client::team;

// Apart from id, name, stamp and visibility, every field is fixed, so two entries for one id
// differ just where a test wants them to and the stored name tells which of them won a merge.
nlohmann::json entry(const std::string& id, const std::string& name, std::uint64_t ts, bool public_ = true) {
  return {{"id", id},          {"name", name},     {"topic", ""},  {"public", public_},
          {"archived", false}, {"default", false}, {"members", 2}, {"ts", ts}};
}

// Pads the number to 32 hex digits, which with the terminator fills the 33-byte buffer. Counting
// from i + 1 avoids the all-zero id; nth_id(7) therefore ends in 8.
std::string nth_id(std::size_t i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032zx", i + 1);
  return buf;
}

class Directory : public TeamTest {
 protected:
  void SetUp() override {
    with_group(kTeam, ConvKind::team, {std::string(kMyDevice), std::string(kBobPhone)});
  }
  // Returns a reference into the state, so a test can clear the directory or rewrite a stored
  // stamp before the next call.
  zolt_client::records::DirEntry::Map& held() { return state.conversations[kTeam].team_dir; }
  // Builds the sender's device id from the account by adding "/phone", so the device and account
  // passed to apply_directory belong together.
  std::vector<ClientEvent> from(std::string_view sender, const std::vector<nlohmann::json>& channels,
                                const std::vector<std::string>& added = {},
                                const std::vector<std::string>& removed = {}) {
    const std::string account(sender);
    return team::apply_directory({state, kTeam, account + "/phone", account}, channels, added, removed);
  }
  // The link to the workspace is the team field alone; nothing is registered in the workspace's
  // rules here. The returned reference lets a test rename the channel later.
  ConversationInfo& channel(const std::string& id, const std::string& title, bool public_ = true) {
    auto& c = with_group(id, ConvKind::channel, {std::string(kMyDevice), std::string(kBobPhone)});
    c.team = kTeam;
    c.title = title;
    c.public_ = public_;
    return c;
  }
};

TEST_F(Directory, MergesKeepTheNewerEntryAndSettleTiesByText) {
  // Equal stamps, different content, both orders: the byte-wise greater text wins everywhere.
  for (const bool swap : {false, true}) {
    // Without this the second pass would start with "beta" already stored and would no longer test
    // the reversed order.
    held().clear();
    auto a = entry(kChan, "alpha", kNow - 10), b = entry(kChan, "beta", kNow - 10);
    from(kBob, {swap ? b : a});
    from(kBob, {swap ? a : b});
    EXPECT_EQ(held().at(kChan).name, "beta") << swap;
  }
  // Newer wins, older does not.
  from(kBob, {entry(kChan, "aaa", kNow - 5)});
  // "aaa" sorts before "beta", so text order would have kept the old name; only the newer stamp
  // explains this result.
  EXPECT_EQ(held().at(kChan).name, "aaa");
  // The reverse check: "zzz" is the greater text, but kNow - 6 is older than the stored kNow - 5,
  // so the text is not compared.
  EXPECT_TRUE(from(kBob, {entry(kChan, "zzz", kNow - 6)}).empty()) << "nothing stored, nobody named";
  // Stamps as sent: ahead of this clock by more than the lead, dropped; by the lead at most,
  // stored as they are, so an entry stamped between this clock and the kept one stays older.
  struct Case {
    std::string name;
    std::uint64_t ts;
    // The name and stamp expected in the directory after the entry was sent, whether it was stored
    // or refused.
    std::string held;
    std::uint64_t stamp;
  };
  // The rows share one directory and must stay in this order. The third row stores kNow +
  // max_stamp_lead_ms, and only because of that is kNow + 1000 in the fourth row an older stamp.
  const std::vector<Case> cases = {
      {"a day ahead", kNow + 86'400'000, "aaa", kNow - 5},
      {"just past the lead", kNow + max_stamp_lead_ms + 1, "aaa", kNow - 5},
      {"at the lead", kNow + max_stamp_lead_ms, "at the lead", kNow + max_stamp_lead_ms},
      {"older", kNow + 1000, "at the lead", kNow + max_stamp_lead_ms},
  };
  for (const auto& k : cases) {
    from(kBob, {entry(kChan, k.name, k.ts)});
    EXPECT_EQ(held().at(kChan).name, k.held) << k.name;
    EXPECT_EQ(held().at(kChan).ts, k.stamp) << k.name;
  }
  // Entries that break a rule, and the workspace's own id, are skipped one by one.
  const std::string c2 = hex_id('d');
  // Four of the five entries are refused: a private channel, a malformed id, a blank name and the
  // workspace's own id. The good one comes last, which shows that a refusal does not end the loop.
  auto events =
      from(kBob, {entry(hex_id('e'), "private", kNow, false), entry("ABC", "bad id", kNow),
                  entry(hex_id('f'), "  ", kNow), entry(kTeam, "itself", kNow), entry(c2, "ok", kNow)});
  // The two are kChan, left from the steps above, and c2.
  EXPECT_EQ(held().size(), 2u);
  EXPECT_TRUE(held().contains(c2));
  // The event stands for the whole snapshot, not for each entry in it.
  EXPECT_EQ(events_of<ClientEvent::Team>(events).size(), 1u);
}

TEST_F(Directory, SnapshotsFromOutsidersOrOverTheLimitChangeNothing) {
  // The added list names this account, yet no invitation line may appear, because the sender is
  // checked before the lists have an effect.
  EXPECT_TRUE(from("eve@home.test", {entry(kChan, "x", kNow)}, {"me@home.test"}).empty());
  std::vector<nlohmann::json> many;
  // One entry over the limit of 500. The snapshot is refused whole rather than cut to 500, and its
  // added list is dropped with it.
  for (std::size_t i = 0; i < 501; ++i) many.push_back(entry(nth_id(i), "c", kNow));
  EXPECT_TRUE(from(kBob, many, {"carol@home.test"}).empty());
  EXPECT_TRUE(held().empty());
  EXPECT_TRUE(lines(kTeam).empty());
  // From here Bob's device is still in the group, so the inactive conversation alone makes the
  // snapshot count for nothing.
  state.conversations[kTeam].active = false;
  EXPECT_TRUE(from(kBob, {entry(kChan, "x", kNow)}).empty());
}

TEST_F(Directory, AFullDirectoryTakesChangesButNoNewChannels) {
  std::vector<nlohmann::json> full;
  // Stamped 100 ms back so that the rename at kNow below is newer and can replace its entry.
  for (std::size_t i = 0; i < 500; ++i) full.push_back(entry(nth_id(i), "c", kNow - 100));
  from(kBob, full);
  ASSERT_EQ(held().size(), 500u);
  // The new channel is put before the rename on purpose: being refused for lack of room must not
  // stop the later change to a channel already held.
  from(kBob, {entry(hex_id('e'), "new", kNow), entry(nth_id(7), "renamed", kNow)});
  EXPECT_EQ(held().size(), 500u);
  EXPECT_FALSE(held().contains(hex_id('e')));
  EXPECT_EQ(held().at(nth_id(7)).name, "renamed");
}

TEST_F(Directory, LinesNameWhoWasAddedOrRemoved) {
  struct Case {
    std::string name;
    std::string sender;
    std::vector<std::string> added, removed;
    std::vector<std::string> lines;
  };
  // One account more than the 100 a list may name. The addresses are well formed and distinct, so
  // only the count can rule them out.
  std::vector<std::string> hundred_one;
  for (int i = 0; i < 101; ++i) hundred_one.push_back("u" + std::to_string(i) + "@home.test");
  const std::vector<Case> cases = {
      {"this account invited among others",
       std::string(kBob),
       {"carol@home.test", " Me@Home.test"},
       {},
       {"Invited by bob@home.test"}},
      {"others added and removed, cleaned and sorted",
       std::string(kBob),
       {"dan@home.test", "Carol@home.test", "not an account", "dan@home.test"},
       {"eve@home.test"},
       {"bob@home.test added carol@home.test, dan@home.test", "bob@home.test removed eve@home.test"}},
      {"more than 100 count as none", std::string(kBob), hundred_one, {}, {}},
      {"another own device writes no lines", std::string(kMe), {"carol@home.test"}, {"eve@home.test"}, {}},
  };
  for (const auto& k : cases) {
    // Lines pile up in the stored messages, so each row has to start from none.
    state.messages.clear();
    auto events = from(k.sender, {}, k.added, k.removed);
    EXPECT_EQ(lines(kTeam), k.lines) << k.name;
    // One event covers a call however many lines it wrote; the second row writes two.
    EXPECT_EQ(events.size(), k.lines.empty() ? 0u : 1u) << k.name;
  }
  // Entries are merged even when the lists are dropped.
  EXPECT_EQ(from(kBob, {entry(kChan, "x", kNow)}, hundred_one).size(), 1u);
  EXPECT_TRUE(held().contains(kChan));
}

TEST_F(Directory, OwnEntriesMoveTheirStampOnlyWhenTheyChange) {
  auto& ch = channel(kChan, "general");
  channel(hex_id('d'), "secret", false);
  // directory_entries does two things: it brings the stored entries up to date with the
  // conversations and returns a digest of them.
  const std::string digest = team::directory_entries(state, kTeam);
  ASSERT_EQ(held().size(), 1u) << "private channels have no entry";
  EXPECT_EQ(held().at(kChan).ts, kNow);
  EXPECT_EQ(held().at(kChan).members, 2u);

  // Nothing changed: the same stamp and digest, even later.
  set_now(kNow + 1000);
  EXPECT_EQ(team::directory_entries(state, kTeam), digest);
  EXPECT_EQ(held().at(kChan).ts, kNow);

  // A rename with the clock behind the stored stamp still moves it forward.
  held().at(kChan).ts = kNow + 50'000;
  held().at(kChan).default_ = true;
  ch.title = "town square";
  EXPECT_NE(team::directory_entries(state, kTeam), digest);
  EXPECT_EQ(held().at(kChan).ts, kNow + 50'001);
  EXPECT_TRUE(held().at(kChan).default_) << "the default flag is the directory's own";
  // An unknown workspace gives an empty digest rather than an error.
  EXPECT_EQ(team::directory_entries(state, hex_id('9')), "");
}

TEST_F(Directory, AnnouncingRecordsWhatWasSentAndToWhichRoster) {
  channel(kChan, "general");
  // The first member records the roster too; a failure records nothing.
  mls->encrypt_fails = true;
  EXPECT_FALSE(team::announce_directory(state, api, kTeam, {}, {}));
  // A digest stored here says that the list went out, so it may be written only after the post
  // succeeded.
  EXPECT_TRUE(state.teams.sent_own.empty());
  mls->encrypt_fails = false;
  auto gid = zolt_proto::hex_decode(kTeam).value();
  // This device is placed first in the roster, which is the position the check of sent_roster
  // below depends on.
  mls->groups[gid].members = {std::string(kMyDevice), "zed@home.test/z"};
  ASSERT_TRUE(team::announce_directory(state, api, kTeam, {"carol@home.test"}, {}));
  const auto sent = posted("team_dir");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["channels"].size(), 1u);
  EXPECT_EQ(sent[0].payload["added"], nlohmann::json({"carol@home.test"}));
  // An empty list is left out of the payload instead of being sent as an empty array.
  EXPECT_FALSE(sent[0].payload.contains("removed"));
  // Recomputing the digest gives the recorded value because an unchanged entry keeps its stamp.
  EXPECT_EQ(state.teams.sent_own[kTeam], team::directory_entries(state, kTeam));
  EXPECT_EQ(state.teams.sent_roster[kTeam], team::roster_digest(*state.mls->conversation(gid).value()));
  EXPECT_EQ(team::announce_directory(state, api, "xyz", {}, {}).error().kind(), Error::Kind::NotFound);
}

TEST_F(Directory, ARoundTouchesTheWorkspacesItsEventsName) {
  channel(kChan, "general");
  auto& stray = channel(hex_id('d'), "unregistered");
  workspace(kTeam).channels[kChan] = ChannelRules{};  // governed: only kChan is registered
  (void)stray;
  conv(hex_id('e'), ConvKind::group);
  // A channel's event leads to its workspace through the channel's team, while the plain group and
  // the unregistered channel lead nowhere.
  const std::vector<ClientEvent> events = {
      ClientEvent{ClientEvent::Message{hex_id('d'), {}}},
      ClientEvent{ClientEvent::Settings{kChan}},
      ClientEvent{ClientEvent::Members{kTeam, {}}},
      ClientEvent{ClientEvent::Conversation{hex_id('e')}},
      ClientEvent{ClientEvent::Team{kTeam}},
  };
  const auto touched = team::teams_touched(state, events);
  // Several of the events point to kTeam, but it is listed once.
  ASSERT_EQ(touched.size(), 1u);
  EXPECT_EQ(std::get<ClientEvent::Team>(touched[0].value).team, kTeam);
  EXPECT_TRUE(team::teams_touched(state, {ClientEvent{ClientEvent::Message{hex_id('d'), {}}}}).empty());
  EXPECT_EQ(team::team_groups(state), (std::vector<std::string>{kTeam}));
  // Two conversations name kTeam as their team; only the registered one counts.
  EXPECT_EQ(team::channels_of(state, kTeam).size(), 1u);
}

}  // namespace
}  // namespace team_test
