// Conversation details under field stamps: the stamp rule and its ties, the cleaning of received
// values, the lines, the log's authority over governed conversations, local changes and the
// re-announcement after roster changes.

#include "zolt_client/team/meta.hpp"

#include "support.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/maker.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/view.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace team_test {
namespace {

namespace workspace_mode = zolt_client::team::workspace_mode;

payload::Meta meta(std::string title, std::optional<std::uint64_t> ts, std::vector<std::string> set = {}) {
  payload::Meta m;
  m.title = std::move(title);
  m.ts = ts;
  m.set = std::move(set);
  return m;
}

class Meta : public TeamTest {
 protected:
  void SetUp() override {
    with_group(kConv, ConvKind::group, {std::string(kMyDevice), std::string(kBobPhone)});
  }
  std::vector<ClientEvent> from_bob(const payload::Meta& m) {
    return workspace_mode::apply_meta({state, kConv, std::string(kBobPhone), std::string(kBob)}, m);
  }
  ConversationInfo& c() { return state.conversations[kConv]; }
};

TEST_F(Meta, EqualStampsSettleOnTheGreaterValueInAnyOrder) {
  // Two renames with one stamp, in both orders, on two devices: both keep "beta".
  for (const bool beta_first : {false, true}) {
    c().meta_ts.clear();
    c().title = "";
    const auto a = meta("alpha", kNow - 10), b = meta("beta", kNow - 10);
    from_bob(beta_first ? b : a);
    from_bob(beta_first ? a : b);
    EXPECT_EQ(c().title, "beta") << beta_first;
    EXPECT_EQ(c().meta_ts["title"], kNow - 10);
  }
  // The smaller title with the same stamp is ignored and writes no line.
  add(kConv, msg("0000000000000001"));
  const auto before = lines(kConv).size();
  from_bob(meta("alpha", kNow - 10));
  EXPECT_EQ(c().title, "beta");
  EXPECT_EQ(lines(kConv).size(), before);
  // A newer stamp wins whatever the value; an older one never does.
  from_bob(meta("aaa", kNow - 5));
  EXPECT_EQ(c().title, "aaa");
  from_bob(meta("zzz", kNow - 6));
  EXPECT_EQ(c().title, "aaa");
}

TEST_F(Meta, StampsAreKeptAsSentUpToTheLeadAndDroppedBeyondIt) {
  // This device's clock runs behind the sender's: a stamp ahead of it by up to the lead is stored
  // exactly as sent, so this device decides later ties as every other device does.
  add(kConv, msg("0000000000000001"));
  from_bob(meta("first", kNow - 5));
  struct Case {
    std::string title;
    std::uint64_t ts;
    std::string held;
    std::uint64_t stamp;
  };
  const std::vector<Case> cases = {
      {"an hour ahead", kNow + 3'600'000, "first", kNow - 5},
      {"just past the lead", kNow + max_stamp_lead_ms + 1, "first", kNow - 5},
      {"at the lead", kNow + max_stamp_lead_ms, "at the lead", kNow + max_stamp_lead_ms},
      // Its stamp is below the one just kept: a receiver that had cut that one to its clock
      // would take this older rename.
      {"older", kNow + 1000, "at the lead", kNow + max_stamp_lead_ms},
  };
  for (const auto& k : cases) {
    const auto before = lines(kConv).size();
    from_bob(meta(k.title, k.ts));
    EXPECT_EQ(c().title, k.held) << k.title;
    EXPECT_EQ(c().meta_ts["title"], k.stamp) << k.title;
    EXPECT_EQ(lines(kConv).size(), before + (k.held == k.title ? 1 : 0)) << k.title;
  }
  // The rename line itself shows no later than this device's clock.
  EXPECT_EQ(state.messages.list(kConv).back().ts, kNow);
}

TEST_F(Meta, ReceivedValuesAreCleanedFieldByField) {
  struct Case {
    std::string name;
    payload::Meta in;
    std::string title, topic;
    std::optional<std::string> team;
    bool public_;
  };
  auto with = [](payload::Meta m, auto f) {
    f(m);
    return m;
  };
  const std::string hundred = std::string(50, 'x') + "\x01" + std::string(50, 'y');
  const std::vector<Case> cases = {
      {"long title cut to 80 after controls go", meta(hundred, kNow - 1),
       std::string(50, 'x') + std::string(30, 'y'), "", std::nullopt, false},
      {"title of spaces ignored", meta("   ", kNow - 1), "old", "", std::nullopt, false},
      {"topic of 251 ignored", with(meta("old", kNow - 1), [](auto& m) { m.topic = std::string(251, 't'); }),
       "old", "", std::nullopt, false},
      {"topic with a tab ignored", with(meta("old", kNow - 1), [](auto& m) { m.topic = "a\tb"; }), "old", "",
       std::nullopt, false},
      {"no set: title and topic, never team or public",
       with(meta("new", kNow - 1),
            [](auto& m) {
              m.topic = "t";
              m.team = kTeam;
              m.public_ = true;
            }),
       "new", "t", std::nullopt, false},
      {"team and public when named",
       with(meta("x", kNow - 1, {"team", "public"}),
            [](auto& m) {
              m.team = kTeam;
              m.public_ = true;
            }),
       "old", "", kTeam, true},
      {"a team that is not an id is dropped",
       with(meta("x", kNow - 1, {"team"}), [](auto& m) { m.team = "ABC"; }), "old", "", std::nullopt, false},
  };
  for (const auto& k : cases) {
    c() = ConversationInfo{};
    c().id = kConv;
    c().active = true;
    c().title = "old";
    c().members = {std::string(kBob), std::string(kMe)};
    from_bob(k.in);
    EXPECT_EQ(c().title, k.title) << k.name;
    EXPECT_EQ(c().topic, k.topic) << k.name;
    EXPECT_EQ(c().team, k.team) << k.name;
    EXPECT_EQ(c().public_, k.public_) << k.name;
  }
  // A named empty team takes the conversation out of its workspace.
  c().team = kTeam;
  auto leave = meta("x", kNow, {"team"});
  leave.team = "";
  from_bob(leave);
  EXPECT_FALSE(c().team.has_value());
}

TEST_F(Meta, LinesNeedALabelAndAnEarlierStampOrARealMessage) {
  // The first title of an empty conversation writes no line.
  auto events = from_bob(meta("Plans", kNow - 100));
  EXPECT_EQ(c().title, "Plans");
  EXPECT_TRUE(lines(kConv).empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ClientEvent::Conversation>(events[0].value));
  // A stamped title writes one; a first topic or archiving only once a real message is held.
  auto m = meta("Roadmap", kNow - 50);
  m.topic = "";
  m.archived = true;
  c().topic = "old";
  from_bob(m);
  EXPECT_EQ(lines(kConv), (std::vector<std::string>{"bob@home.test renamed the conversation to Roadmap"}));
  state.messages.clear();
  c().meta_ts.erase("topic");
  c().meta_ts.erase("archived");
  c().topic = "old";
  c().archived = false;
  add(kConv, msg("0000000000000001"));
  m.title = "Roadmap 2";
  m.ts = kNow - 45;
  events = from_bob(m);
  EXPECT_EQ(lines(kConv), (std::vector<std::string>{"bob@home.test renamed the conversation to Roadmap 2",
                                                    "bob@home.test cleared the topic",
                                                    "bob@home.test archived the conversation"}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ClientEvent::Settings>(events[1].value));
  // Another device of this account is named as such.
  auto mine = meta("Q3", kNow - 40);
  mine.topic = "goals";
  workspace_mode::apply_meta({state, kConv, "me@home.test/phone", std::string(kMe)}, mine);
  EXPECT_EQ(lines(kConv).back(), "You (on phone) set the topic: goals");
  // "direct" on a conversation of three accounts changes nothing, not even the stamp.
  c().members = {"bob@home.test", "carol@home.test", "me@home.test"};
  auto direct = meta("Q3", kNow - 30, {"kind"});
  direct.kind = ConvKind::direct;
  from_bob(direct);
  EXPECT_EQ(c().kind, ConvKind::group);
  EXPECT_FALSE(c().meta_ts.contains("kind"));
}

class Governed : public Meta {
 protected:
  void SetUp() override {
    Meta::SetUp();
    with_group(kTeam, ConvKind::team, {std::string(kMyDevice), std::string(kBobPhone)}).title = "Acme";
    auto& ch = with_group(kChan, ConvKind::channel, {std::string(kMyDevice), std::string(kBobPhone)});
    ch.team = kTeam;
    ch.title = "news";
    LogState& st = workspace(kTeam);
    st.name = "Acme";
    st.roles["me@home.test"] = TeamRole::owner;
    st.channels[kChan] = ChannelRules{};
    st.channels[kChan].public_ = true;
    ch.public_ = true;
  }
  std::vector<ClientEvent> bob_in(const std::string& conv, const payload::Meta& m) {
    return workspace_mode::apply_meta({state, conv, std::string(kBobPhone), std::string(kBob)}, m);
  }
};

TEST_F(Governed, AMemberRenamingTheWorkspaceIsReportedAndUndone) {
  add(kTeam, msg("0000000000000001"));
  auto events = bob_in(kTeam, meta("Evil", kNow - 10));
  EXPECT_EQ(lines(kTeam),
            (std::vector<std::string>{
                "bob@home.test renamed the workspace to Evil",
                "bob@home.test tried an unauthorised change: renaming the workspace (admins only)"}));
  EXPECT_EQ(state.conversations[kTeam].title, "Acme");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<ClientEvent::Alert>(events[2].value));
  // From another device of this account: not reported, still undone.
  workspace_mode::apply_meta({state, kTeam, "me@home.test/phone", std::string(kMe)}, meta("Mine", kNow - 5));
  EXPECT_EQ(lines(kTeam).size(), 3u);
  EXPECT_EQ(state.conversations[kTeam].title, "Acme");
  // An admin's rename of the group is not reported (the log's name still holds).
  workspace(kTeam).roles["bob@home.test"] = TeamRole::admin;
  EXPECT_EQ(bob_in(kTeam, meta("Other", kNow - 1)).size(), 2u);
}

TEST_F(Governed, ChannelFlagsNeedAChannelAdmin) {
  auto m = meta("news", kNow - 10);
  m.archived = true;
  auto events = bob_in(kChan, m);
  EXPECT_FALSE(state.conversations[kChan].archived) << "the log's flag imposed again";
  EXPECT_EQ(events_of<ClientEvent::Alert>(events).size(), 1u);
  EXPECT_EQ(
      lines(kChan).back(),
      "bob@home.test tried an unauthorised change: archiving or converting a channel (channel or workspace "
      "admins only)");
  // A channel's own title and topic are not the log's: anyone may change them.
  auto rename = meta("updates", kNow - 5);
  rename.topic = "what is new";
  EXPECT_TRUE(events_of<ClientEvent::Alert>(bob_in(kChan, rename)).empty());
  EXPECT_EQ(state.conversations[kChan].title, "updates");
  EXPECT_EQ(state.conversations[kChan].topic, "what is new");
}

TEST_F(Governed, AWorkspaceOrKindChangeWithoutTheRightIsIgnored) {
  // A member detaching the channel from its workspace, or turning it into a group: ignored
  // without a stamp, so the channel stays under the log.
  auto detach = meta("news", kNow - 10, {"team", "kind"});
  detach.team = "";
  detach.kind = ConvKind::group;
  bob_in(kChan, detach);
  auto& ch = state.conversations[kChan];
  EXPECT_EQ(ch.team, kTeam);
  EXPECT_EQ(ch.kind, ConvKind::channel);
  EXPECT_FALSE(ch.meta_ts.contains("team"));
  EXPECT_FALSE(ch.meta_ts.contains("kind"));
  // The workspace group itself neither.
  auto regroup = meta("Acme", kNow - 10, {"kind"});
  regroup.kind = ConvKind::group;
  bob_in(kTeam, regroup);
  EXPECT_EQ(state.conversations[kTeam].kind, ConvKind::team);
  EXPECT_FALSE(state.conversations[kTeam].meta_ts.contains("kind"));
  // A channel admin may.
  workspace(kTeam).channels[kChan].admins = {"bob@home.test"};
  bob_in(kChan, detach);
  EXPECT_FALSE(ch.team.has_value());
}

// Details from a peer, as raw payloads, that would re-kind a conversation: into a channel, into
// a workspace, into another workspace, or flip its public flag. Only in a conversation a
// workspace's log governs, from someone whose role there permits it, does any of it take; in a
// direct conversation or a group, nothing does, whoever sends it.
TEST_F(Governed, DetailsFromAPeerReKindOnlyWhereTheLogLetsThem) {
  const std::string made_up = hex_id('f');
  struct Field {
    const char* name;
    std::string json;  // the payload's fields after "title"
  };
  const std::string ts = std::to_string(kNow - 10);
  const Field fields[] = {
      {"kind channel", R"("kind":"channel","ts":)" + ts + R"(,"set":["title","kind"])"},
      {"kind team", R"("kind":"team","ts":)" + ts + R"(,"set":["title","kind"])"},
      {"team", R"("ts":)" + ts + R"(,"set":["team"],"team":")" + made_up + "\""},
      {"public off", R"("ts":)" + ts + R"(,"set":["public"],"public":false)"},
  };
  enum class Where { direct, group, channel };
  enum class Who { member, admin, outsider };
  const std::pair<Where, const char*> wheres[] = {
      {Where::direct, "a 1:1"}, {Where::group, "a group"}, {Where::channel, "a workspace channel"}};
  const std::pair<Who, std::string> whos[] = {
      {Who::member, "bob@home.test"}, {Who::admin, "bob@home.test"}, {Who::outsider, "zed@home.test"}};
  for (const auto& f : fields)
    for (const auto& [where, where_name] : wheres)
      for (const auto& [who, account] : whos) {
        SCOPED_TRACE(std::string(f.name) + " in " + where_name + " from " +
                     (who == Who::member  ? "a member"
                      : who == Who::admin ? "an admin"
                                          : "an outsider"));
        workspace(kTeam).roles.erase("bob@home.test");
        if (who == Who::admin) workspace(kTeam).roles["bob@home.test"] = TeamRole::admin;
        const std::string device = account + "/phone";
        std::string id = hex_id('d');
        if (where == Where::direct) {
          with_group(id, ConvKind::direct, {std::string(kMyDevice), device});
        } else if (where == Where::group) {
          with_group(id, ConvKind::group, {std::string(kMyDevice), device, "carol@home.test/desk"});
        } else {
          id = kChan;
          auto& ch = with_group(id, ConvKind::channel, {std::string(kMyDevice), device});
          ch.team = kTeam;
          ch.public_ = true;
          ch.meta_ts.clear();
        }
        add(id, msg("0000000000000001", device));
        const ConversationInfo before = state.conversations.at(id);
        auto read = Payload::from_str(R"({"t":"meta","v":1,"title":"announcements",)" + f.json + "}");
        ASSERT_TRUE(read) << read.error().text();
        workspace_mode::apply_meta({state, id, device, account}, std::get<payload::Meta>(read->value));
        const ConversationInfo& after = state.conversations.at(id);
        // The one change the log lets through: an admin of the workspace takes its channel elsewhere.
        const bool moves = where == Where::channel && who == Who::admin && std::string(f.name) == "team";
        EXPECT_EQ(after.kind, before.kind);
        EXPECT_EQ(after.team, moves ? std::optional<std::string>(made_up) : before.team);
        EXPECT_EQ(after.public_, before.public_);
        EXPECT_FALSE(team::team_info(state, id).has_value()) << "listed as a workspace";
        EXPECT_FALSE(team::team_info(state, made_up).has_value());
        state.conversations.erase(hex_id('d'));
        state.messages.clear();
      }
}

// At the start of a conversation (nobody wrote in it or named its kind yet) the details say what
// it was made as: a channel outside workspaces, of a group or of two, or the channel of the
// workspace whose log registers it. Once the one naming it wrote in it, a conversation of two
// stays direct.
TEST_F(Governed, ANewConversationTakesTheKindItWasMadeAs) {
  const std::string ts = std::to_string(kNow - 10);
  const auto details = [&](const std::string& team) {
    std::string json = R"({"t":"meta","v":1,"title":"launch","kind":"channel","ts":)" + ts +
                       R"(,"set":["title","kind")" + (team.empty() ? "" : R"(,"team","public")") + "]";
    if (!team.empty()) json += R"(,"team":")" + team + R"(","public":true)";
    auto read = Payload::from_str(json + "}");
    EXPECT_TRUE(read) << read.error().text();
    return std::get<payload::Meta>(read->value);
  };
  const std::string g = hex_id('d'), pair = hex_id('e'), chan = hex_id('1');
  with_group(g, ConvKind::group, {std::string(kMyDevice), std::string(kBobPhone), "carol@home.test/desk"});
  workspace_mode::apply_meta({state, g, std::string(kBobPhone), std::string(kBob)}, details(""));
  EXPECT_EQ(state.conversations[g].kind, ConvKind::channel);
  with_group(pair, ConvKind::direct, {std::string(kMyDevice), std::string(kBobPhone)});
  add(pair, msg("0000000000000001"));
  workspace_mode::apply_meta({state, pair, std::string(kBobPhone), std::string(kBob)}, details(""));
  EXPECT_EQ(state.conversations[pair].kind, ConvKind::direct) << "written in: no longer its start";
  state.messages.remove_list(pair);
  workspace_mode::apply_meta({state, pair, std::string(kBobPhone), std::string(kBob)}, details(""));
  EXPECT_EQ(state.conversations[pair].kind, ConvKind::channel);
  // Of two, made as the workspace's channel: the log registers it.
  workspace(kTeam).channels[chan] = ChannelRules{};
  workspace(kTeam).channels[chan].public_ = true;
  with_group(chan, ConvKind::direct, {std::string(kMyDevice), std::string(kBobPhone)});
  workspace_mode::apply_meta({state, chan, std::string(kBobPhone), std::string(kBob)}, details(kTeam));
  EXPECT_EQ(state.conversations[chan].kind, ConvKind::channel);
  EXPECT_EQ(state.conversations[chan].team, kTeam);
  EXPECT_EQ(zolt_client::state::team_of_conversation(state, chan).kind,
            zolt_client::state::Governed::Kind::channel);
}

// A workspace's channel joined by a Welcome: its maker's details (kind, workspace, public flag)
// reach this device only after the commit, so a newcomer may write first. Whoever wrote, the first
// details from a sender who has not written still say what the channel is; later details, or
// first details from someone who wrote in it, name nothing new.
TEST_F(Governed, AChannelsFirstDetailsHoldWhenANewcomerWroteFirst) {
  const std::string ts = std::to_string(kNow - 10);
  const std::string ch = hex_id('2');
  const std::string ann = "ann@home.test", ann_desk = "ann@home.test/desk";
  const std::string carol_desk = "carol@home.test/desk";
  const auto details = [&](const std::string& json) {
    auto read = Payload::from_str(R"({"t":"meta","v":1,"title":"plans",)" + json + "}");
    EXPECT_TRUE(read) << read.error().text();
    return std::get<payload::Meta>(read->value);
  };
  const payload::Meta announced =
      details(R"("kind":"channel","ts":)" + ts + R"(,"set":["title","kind","team","public"],"team":")" +
              kTeam + R"(","public":false)");
  struct Case {
    const char* name;
    std::vector<std::string> writers;  // devices that wrote before the details landed
    bool titled_before;                // an earlier meta already named the title here
    std::size_t people;                // accounts in the channel: 2 is made as direct
    bool takes;
  };
  const Case cases[] = {
      {"this device wrote first", {std::string(kMyDevice)}, false, 3, true},
      {"this device wrote first, of two", {std::string(kMyDevice)}, false, 2, true},
      {"another newcomer wrote first", {carol_desk}, false, 3, true},
      {"both newcomers wrote first", {std::string(kMyDevice), carol_desk}, false, 3, true},
      {"nobody wrote", {}, false, 3, true},
      {"its sender wrote first", {ann_desk}, false, 3, false},
      {"details came before, then someone wrote", {carol_desk}, true, 3, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    workspace(kTeam).channels[ch] = ChannelRules{};
    std::vector<std::string> devices = {std::string(kMyDevice), ann_desk};
    if (k.people == 3) devices.push_back(carol_desk);
    auto& c = with_group(ch, k.people == 3 ? ConvKind::group : ConvKind::direct, devices);
    c.meta_ts.clear();
    if (k.titled_before) c.meta_ts["title"] = kNow - 20;
    int n = 0;
    for (const auto& w : k.writers) add(ch, msg("000000000000000" + std::to_string(++n), w));
    workspace_mode::apply_meta({state, ch, ann_desk, ann}, announced);
    const ConversationInfo& after = state.conversations.at(ch);
    if (k.takes) {
      EXPECT_EQ(after.kind, ConvKind::channel);
      EXPECT_EQ(after.team, kTeam);
      EXPECT_FALSE(after.public_);
      EXPECT_EQ(zolt_client::state::team_of_conversation(state, ch).kind,
                zolt_client::state::Governed::Kind::channel);
    } else {
      EXPECT_EQ(after.kind, k.people == 3 ? ConvKind::group : ConvKind::direct);
      EXPECT_FALSE(after.team.has_value());
    }
    state.conversations.erase(ch);
    state.messages.clear();
  }
}

// Who made a conversation decides what it is. A conversation made on this device takes its kind,
// workspace and public flag from nobody's details; one joined as it was made takes them from the
// account that made it, at its start; with its maker unknown here, the first details of someone
// who has not written still do.
TEST_F(Governed, OnlyTheMakersDetailsAtItsStartSayWhatAConversationIs) {
  const std::string ts = std::to_string(kNow - 10);
  const std::string carol = "carol@home.test", carol_desk = "carol@home.test/desk";
  auto read = Payload::from_str(R"({"t":"meta","v":1,"title":"announcements","kind":"channel","ts":)" + ts +
                                R"(,"set":["title","kind","public"],"public":true})");
  ASSERT_TRUE(read) << read.error().text();
  const auto& details = std::get<payload::Meta>(read->value);
  struct Case {
    const char* name;
    std::optional<std::string> maker;
    std::string from;    // the sender's device
    bool written;        // a text of this device came first
    std::size_t people;  // 2: made as a direct chat
    bool takes;
  };
  const std::string me = zolt_client::user_id_or_empty(std::string(kMyDevice));
  const Case cases[] = {
      {"made here, the peer's first details", me, carol_desk, false, 2, false},
      {"made here, the peer's first details after a text", me, carol_desk, true, 2, false},
      {"made here, a group", me, carol_desk, false, 3, false},
      {"joined as made by bob, carol's details", std::string(kBob), carol_desk, false, 3, false},
      {"joined as made by bob, bob's details", std::string(kBob), std::string(kBobPhone), false, 3, true},
      {"joined as made by bob, his details after this device wrote", std::string(kBob),
       std::string(kBobPhone), true, 2, true},
      {"its maker unknown here", std::nullopt, carol_desk, false, 3, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string id = hex_id('7');
    std::vector<std::string> devices = {std::string(kMyDevice), carol_desk};
    if (k.people == 3) devices.push_back(std::string(kBobPhone));
    if (k.people == 2 && k.from == kBobPhone) devices[1] = std::string(kBobPhone);
    const ConvKind made_as = k.people == 3 ? ConvKind::group : ConvKind::direct;
    with_group(id, made_as, devices).meta_ts.clear();
    if (k.maker) zolt_client::note_maker(state, id, *k.maker);
    if (k.written) add(id, msg("0000000000000001", std::string(kMyDevice)));
    workspace_mode::apply_meta({state, id, k.from, zolt_client::user_id_or_empty(k.from)}, details);
    const ConversationInfo& after = state.conversations.at(id);
    EXPECT_EQ(after.kind, k.takes ? ConvKind::channel : made_as);
    EXPECT_EQ(after.public_, k.takes);
    EXPECT_EQ(after.title, "announcements") << "a member may rename it";
    zolt_client::forget_maker(state, id);
    state.conversations.erase(id);
    state.messages.clear();
  }
}

TEST_F(Meta, LocalChangesAreSentFirstAndStampedPastStoredStamps) {
  c().meta_ts["title"] = kNow + 5000;  // set by a device whose clock runs ahead
  ConvDetails change;
  change.title = "Renamed";
  change.topic = "t";
  ASSERT_TRUE(workspace_mode::set_meta_field(state, api, kConv, change));
  const auto sent = posted("meta");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["ts"], kNow + 5001);
  EXPECT_EQ(sent[0].payload["set"], (nlohmann::json{"title", "topic"}));
  EXPECT_EQ(c().meta_ts["title"], kNow + 5001);
  EXPECT_EQ(c().meta_ts["topic"], kNow + 5001);
  // The title had a stamp; the topic had none and the conversation holds no real message.
  EXPECT_EQ(lines(kConv), (std::vector<std::string>{"You renamed the conversation to Renamed"}));

  // A stored stamp at the largest value: the next stays there rather than wrapping to 0.
  c().meta_ts["topic"] = UINT64_MAX;
  ConvDetails topic;
  topic.topic = "u";
  ASSERT_TRUE(workspace_mode::set_meta_field(state, api, kConv, topic));
  EXPECT_EQ(posted("meta").back().payload["ts"], UINT64_MAX);
  EXPECT_EQ(c().topic, "u");
  EXPECT_EQ(lines(kConv).back(), "You set the topic: u") << "the topic had a stamp";

  // A send that fails changes nothing here.
  mls->encrypt_fails = true;
  change.title = "Again";
  EXPECT_FALSE(workspace_mode::set_meta_field(state, api, kConv, change));
  EXPECT_EQ(c().title, "Renamed");
  EXPECT_EQ(lines(kConv).size(), 2u);
  // Unknown and left conversations.
  EXPECT_EQ(workspace_mode::set_meta_field(state, api, hex_id('9'), change).error().kind(),
            Error::Kind::NotFound);
  c().active = false;
  EXPECT_EQ(workspace_mode::set_meta_field(state, api, kConv, change).error().to_string(),
            "you are no longer in this conversation");
}

TEST_F(Meta, AnnouncingSendsStampedFieldsWithTheOldestStamp) {
  ASSERT_TRUE(workspace_mode::announce_meta(state, api, kConv));
  EXPECT_TRUE(posted("meta").empty()) << "nothing stamped, nothing sent";
  c().title = "T";
  c().topic = "about";
  c().team = kTeam;
  c().meta_ts = {{"title", kNow - 10}, {"topic", kNow - 20}, {"team", kNow - 15}, {"pin:x", 1}};
  ASSERT_TRUE(workspace_mode::announce_meta(state, api, kConv));
  const auto sent = posted("meta");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload,
            nlohmann::json::parse(R"({"t":"meta","v":1,"title":"T","topic":"about","ts":)" +
                                  std::to_string(kNow - 20) + R"(,"set":["title","topic","team"],"team":")" +
                                  kTeam + R"("})"));
  EXPECT_EQ(workspace_mode::announce_meta(state, api, hex_id('9')).error().kind(), Error::Kind::NotFound);
}

TEST_F(Meta, SettingsAreAnnouncedOncePerRosterByTheFirstMember) {
  auto gid = zolt_proto::hex_decode(kConv).value();
  mls->groups[gid].members = {std::string(kMyDevice), "zed@home.test/z"};
  std::vector<ClientEvent> events;
  workspace_mode::announce_settings(state, api, events);
  EXPECT_TRUE(posted("meta").empty()) << "a conversation without settings is never announced";
  EXPECT_FALSE(state.ws.meta_announced.contains(kConv));

  c().meta_ts["title"] = kNow - 1;
  workspace_mode::announce_settings(state, api, events);
  EXPECT_EQ(posted("meta").size(), 1u) << "this device sorts first";
  workspace_mode::announce_settings(state, api, events);
  EXPECT_EQ(posted("meta").size(), 1u) << "the same roster again: nothing";

  // A roster in which another device comes first: recorded, not sent.
  mls->groups[gid].members = {"ann@home.test/a", std::string(kBobPhone), std::string(kMyDevice)};
  workspace_mode::announce_settings(state, api, events);
  EXPECT_EQ(posted("meta").size(), 1u);
  workspace_mode::note_meta_announced(state, kConv);
  EXPECT_EQ(state.ws.meta_announced[kConv], team::roster_digest(*state.mls->conversation(gid).value()));

  // A failed send leaves the roster unrecorded, for the next round.
  mls->groups[gid].members = {std::string(kMyDevice)};
  mls->encrypt_fails = true;
  const auto before = state.ws.meta_announced[kConv];
  workspace_mode::announce_settings(state, api, events);
  EXPECT_EQ(state.ws.meta_announced[kConv], before);
}

}  // namespace
}  // namespace team_test

namespace team_test {
namespace {

TEST_F(Meta, ANewConversationsDetailsGoOutWithoutLinesAndItsRosterCountsAsTold) {
  const auto a = workspace_mode::announcer(api);
  a.mark_roster_sent(state, kConv);
  const auto gid = zolt_proto::hex_decode(kConv).value();
  EXPECT_EQ(state.ws.meta_announced[kConv], team::roster_digest(*state.mls->conversation(gid).value()));
  ConvDetails details;
  details.title = "Launch";
  details.topic = "dates";
  add(kConv, msg("0000000000000001"));
  auto group = state.mls->conversation(gid).value();
  ASSERT_TRUE(a.post_meta_line(details, state, kConv, *group, false));
  EXPECT_EQ(posted("meta").size(), 1u);
  EXPECT_EQ(c().title, "Launch");
  EXPECT_TRUE(lines(kConv).empty());
}

}  // namespace
}  // namespace team_test
