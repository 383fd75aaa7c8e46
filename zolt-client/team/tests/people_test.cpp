// Workspace profiles and presence: the profile limits, stamps that never move back, the roster
// the page is shown, and the people step of the round.

#include "support.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/team_people.hpp"

namespace team_test {
namespace {

namespace tp = zolt_client::team::team_people;

// Runs the team_people calls against one workspace and checks both what they store and what they
// post. Received and published values share the maps in state.teams.people, keyed by workspace and
// then account, so tests seed those maps directly or read them back after a call. The stamp held
// beside a value decides whether another may replace it. Steps within a test build on each other:
// stamps, post counts, the clock and the failing-send flag carry over, so reordering lines changes
// the results.
class People : public TeamTest {
 protected:
  void SetUp() override {
    // These three accounts are the whole membership: the roster test expects exactly their rows,
    // and an account outside them has its profile refused.
    with_group(kTeam, ConvKind::team, {std::string(kMyDevice), std::string(kBobPhone), "carol@home.test/c"});
  }
  PeopleState& people() { return state.teams.people; }
};

// Each case gives the exact error text, or nullopt for a valid profile. The lengths sit one past a
// limit, except the 80-character name, which sits on it and passes.
TEST(ProfileCheck, FirstBrokenFieldNamesItsLimit) {
  struct Case {
    std::string name;
    MemberProfile p;
    std::optional<std::string> error;
  };
  auto with = [](auto f) {
    MemberProfile p;
    f(p);
    return p;
  };
  const std::string tz_error = "the time zone is an IANA name like Europe/Berlin";
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"81 characters", with([](auto& p) { p.display_name = std::string(81, 'n'); }),
       "the display name is at most 80 characters, one line"},
      {"80 characters of two bytes", with([](auto& p) {
         // Each round adds one character of two bytes, so the name is 160 bytes long but 80
         // characters. It passes only because the limit counts characters; a byte count would
         // refuse it.
         for (int i = 0; i < 80; ++i) p.display_name += "\xc3\xa9";
       }),
       std::nullopt},
      {"status with a line break", with([](auto& p) { p.status_text = "a\nb"; }),
       "the status is at most 100 characters, one line"},
      {"both: the display name wins", with([](auto& p) {
         p.display_name = std::string(81, 'n');
         p.status_text = "a\nb";
       }),
       "the display name is at most 80 characters, one line"},
      {"pronouns", with([](auto& p) { p.pronouns = std::string(41, 'p'); }),
       "pronouns is at most 40 characters, one line"},
      {"emoji", with([](auto& p) { p.status_emoji = std::string(17, 'e'); }),
       "the status emoji is at most 16 characters, one line"},
      {"title", with([](auto& p) { p.title = std::string(101, 't'); }),
       "the title is at most 100 characters, one line"},
      {"nested zone", with([](auto& p) { p.time_zone = "America/Argentina/Buenos_Aires"; }), std::nullopt},
      {"offset zone", with([](auto& p) { p.time_zone = "Etc/GMT+3"; }), std::nullopt},
      {"zone with a space", with([](auto& p) { p.time_zone = "Europe Berlin"; }), tz_error},
      {"zone of 65 bytes", with([](auto& p) { p.time_zone = std::string(65, 'a'); }), tz_error},
  };
  for (const auto& k : cases) EXPECT_EQ(tp::validate_profile(k.p), k.error) << k.name;
}

TEST_F(People, PublishingStampsPastTheStoredProfileAndKeepsItWhenThePostFails) {
  MemberProfile p;
  p.display_name = "Me";
  ASSERT_TRUE(tp::publish_profile(state, api, kTeam, p));
  // Nothing moves the clock between the two calls, so the second must step past the stamp the
  // first one stored. With equal stamps, receivers would ignore the second profile.
  ASSERT_TRUE(tp::publish_profile(state, api, kTeam, p));
  const auto sent = posted("team_profile");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload["ts"], kNow);
  EXPECT_EQ(sent[1].payload["ts"], kNow + 1) << "the same millisecond: one higher";
  EXPECT_EQ(sent[1].payload["profile"]["display_name"], "Me");

  // Tried while sending still works, so the refusal can only come from the limit check.
  p.display_name = std::string(81, 'x');
  EXPECT_EQ(tp::publish_profile(state, api, kTeam, p).error().kind(), Error::Kind::Invalid);
  p.display_name = "Later";
  mls->encrypt_fails = true;
  EXPECT_FALSE(tp::publish_profile(state, api, kTeam, p));
  // The new profile is stored even though the send failed. This differs from
  // workspace_mode::set_meta_field, where a failed send leaves the local value as it was.
  EXPECT_EQ(people().profiles[kTeam]["me@home.test"].v.display_name, "Later");
  // The profile is valid and sending still fails here, so NotFound shows that the unknown
  // workspace is reported ahead of the send error.
  EXPECT_EQ(tp::publish_profile(state, api, hex_id('9'), p).error().kind(), Error::Kind::NotFound);
}

TEST_F(People, ReceivedValuesOnlyMoveForward) {
  MemberProfile p;
  p.display_name = "Bob";
  // The returned events tell whether something visible changed: one event for a stored profile,
  // none for an ignored one.
  EXPECT_EQ(tp::apply_profile({state, kTeam, std::string(kBobPhone), std::string(kBob)}, p, kNow - 10).size(),
            1u);
  EXPECT_TRUE(
      tp::apply_profile({state, kTeam, std::string(kBobPhone), std::string(kBob)}, p, kNow - 10).empty())
      << "an equal stamp";
  // The profile is valid and the stamp is newer than Bob's, which leaves membership as the reason
  // for the refusal.
  EXPECT_TRUE(tp::apply_profile({state, kTeam, "eve@home.test/phone", "eve@home.test"}, p, kNow).empty())
      << "not a member";
  p.title = std::string(101, 't');
  EXPECT_TRUE(tp::apply_profile({state, kTeam, std::string(kBobPhone), std::string(kBob)}, p, kNow).empty())
      << "breaks a limit";
  // Stamps as sent: one further ahead of this clock than the lead is dropped, one at the lead is
  // stored as it is (this clock runs behind the sender's), and then an older one loses.
  p.title = "ok";
  EXPECT_TRUE(tp::apply_profile({state, kTeam, std::string(kBobPhone), std::string(kBob)}, p,
                                kNow + max_stamp_lead_ms + 1)
                  .empty());
  EXPECT_EQ(people().profiles[kTeam]["bob@home.test"].ts, kNow - 10);
  EXPECT_EQ(tp::apply_profile({state, kTeam, std::string(kBobPhone), std::string(kBob)}, p,
                              kNow + max_stamp_lead_ms)
                .size(),
            1u);
  EXPECT_EQ(people().profiles[kTeam]["bob@home.test"].ts, kNow + max_stamp_lead_ms);
  p.title = "older";
  // Had the stored stamp been cut to this clock, kNow, then kNow + 1000 would beat it and the
  // title would become "older".
  EXPECT_TRUE(
      tp::apply_profile({state, kTeam, std::string(kBobPhone), std::string(kBob)}, p, kNow + 1000).empty());
  EXPECT_EQ(people().profiles[kTeam]["bob@home.test"].v.title, "ok");

  EXPECT_EQ(
      tp::apply_presence({state, kTeam, std::string(kBobPhone), std::string(kBob)}, Presence::away, kNow)
          .size(),
      1u);
  EXPECT_TRUE(
      tp::apply_presence({state, kTeam, std::string(kBobPhone), std::string(kBob)}, Presence::away, kNow + 1)
          .empty())
      << "same value, newer";
  // The stamp advances although no event is returned. The roster judges presence by the age of
  // this stamp, so a member who stays away must keep refreshing it or would be shown as offline.
  EXPECT_EQ(people().presence[kTeam]["bob@home.test"].ts, kNow + 1);
  EXPECT_TRUE(
      tp::apply_presence({state, kTeam, std::string(kBobPhone), std::string(kBob)}, Presence::dnd, kNow)
          .empty())
      << "older";
  EXPECT_EQ(
      tp::apply_presence({state, kTeam, std::string(kBobPhone), std::string(kBob)}, Presence::dnd, kNow + 2)
          .size(),
      1u);
  // Dropped for its stamp alone: the held value is dnd, so away would otherwise be a change, as
  // the next call shows with a stamp one lower.
  EXPECT_TRUE(tp::apply_presence({state, kTeam, std::string(kBobPhone), std::string(kBob)}, Presence::away,
                                 kNow + max_stamp_lead_ms + 1)
                  .empty());
  EXPECT_EQ(tp::apply_presence({state, kTeam, std::string(kBobPhone), std::string(kBob)}, Presence::away,
                               kNow + max_stamp_lead_ms)
                .size(),
            1u);
  EXPECT_EQ(people().presence[kTeam]["bob@home.test"].ts, kNow + max_stamp_lead_ms);
}

TEST_F(People, TheRosterShowsRolesFreshPresenceAndCurrentStatuses) {
  workspace(kTeam).roles["bob@home.test"] = TeamRole::admin;
  MemberProfile ended;
  ended.status_emoji = "x";
  ended.status_text = "away";
  // The status ended one millisecond ago, so the row must come back with neither its text nor its
  // end time.
  ended.status_until = kNow - 1;
  people().profiles[kTeam]["bob@home.test"] = {ended, kNow - 100};
  // Presence counts while it is less than 600000 ms old: Bob's, at 599999, still shows, and
  // Carol's, at exactly 600000, does not.
  people().presence[kTeam]["bob@home.test"] = {Presence::active, kNow - 599'999};
  people().presence[kTeam]["carol@home.test"] = {Presence::dnd, kNow - 600'000};
  // This stamp is ahead of the clock. An unsigned "now minus stamp" would wrap to a huge age and
  // turn the row offline, so the order has to be checked before subtracting.
  people().presence[kTeam]["me@home.test"] = {Presence::away, kNow + 50'000};
  const auto rows = tp::roster(state, kTeam);
  ASSERT_EQ(rows.size(), 3u);
  // Rows are read by index below, which relies on their order by account: bob, carol, me.
  EXPECT_EQ(rows[0].account, "bob@home.test");
  EXPECT_EQ(rows[0].role, TeamRole::admin);
  EXPECT_EQ(rows[0].presence, Presence::active) << "599999 ms old still counts";
  EXPECT_EQ(rows[0].profile.status_text, "");
  EXPECT_FALSE(rows[0].profile.status_until);
  EXPECT_EQ(rows[1].presence, Presence::offline) << "600000 ms old";
  // Carol has no entry in the log's roles, and a missing entry reads as a plain member.
  EXPECT_EQ(rows[1].role, TeamRole::member);
  EXPECT_EQ(rows[2].presence, Presence::away) << "a future stamp counts as fresh";
  EXPECT_TRUE(tp::roster(state, hex_id('9')).empty());
}

TEST_F(People, PresenceIsStampedPastTheHeldOwnStamp) {
  // Another device of this account, its clock ahead, set the held value: this one's still wins.
  people().presence[kTeam]["me@home.test"] = {Presence::away, kNow + 5000};
  tp::publish_presence(state, api, Presence::dnd);
  const auto sent = posted("presence");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["ts"], kNow + 5001);
  EXPECT_EQ(people().presence[kTeam]["me@home.test"], (Stamped<Presence>{Presence::dnd, kNow + 5001}));
  // The send time is the plain clock, not the raised stamp. The four-minute interval is measured
  // from it, so kNow + 5001 here would delay the next send by about five seconds.
  EXPECT_EQ(people().presence_sent, kNow);
}

TEST_F(People, ThePeopleStepSendsTheProfileOncePerRosterAndPresenceEveryFourMinutes) {
  MemberProfile me;
  me.display_name = "Me";
  // The step sends the profile already stored for this account, so one is seeded first.
  people().profiles[kTeam]["me@home.test"] = {me, kNow - 100};
  tp::people_step(state, api);
  EXPECT_EQ(posted("team_profile").size(), 1u);
  EXPECT_TRUE(posted("presence").empty()) << "offline is not sent";
  tp::people_step(state, api);
  EXPECT_EQ(posted("team_profile").size(), 1u) << "the same roster";

  people().my_presence = Presence::active;
  tp::people_step(state, api);
  EXPECT_EQ(posted("presence").size(), 1u);
  EXPECT_EQ(people().presence_sent, kNow);
  // The last send was at kNow, so 239999 ms is one short of the interval, and 240000 below is the
  // first moment that sends again.
  set_now(kNow + 239'999);
  tp::people_step(state, api);
  EXPECT_EQ(posted("presence").size(), 1u);
  set_now(kNow + 240'000);
  tp::people_step(state, api);
  EXPECT_EQ(posted("presence").size(), 2u);
  people().share_presence = false;
  // 360000 ms have passed since the last send, well over the interval, so only the sharing switch
  // keeps presence back.
  set_now(kNow + 600'000);
  tp::people_step(state, api);
  EXPECT_EQ(posted("presence").size(), 2u);

  // Another device of this account comes first: it sends, this one only records the roster.
  auto gid = zolt_proto::hex_decode(kTeam).value();
  mls->groups[gid].members = {"me@home.test/aaa", std::string(kMyDevice)};
  tp::people_step(state, api);
  EXPECT_EQ(posted("team_profile").size(), 1u);
  // Recording the digest without sending settles this roster here, so later rounds with the same
  // members have nothing left to do for the profile.
  EXPECT_EQ(people().profile_sent_roster[kTeam], team::roster_digest(*state.mls->conversation(gid).value()));
}

}  // namespace
}  // namespace team_test
