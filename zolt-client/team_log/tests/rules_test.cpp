/*
 * Checks the rules that decide who may change a workspace and what each change does to its
 * `LogState`. `validate` looks at a state, an author and an op and returns a refusal text, or
 * nothing when the change is allowed; `apply` then alters the state, and the tests call it
 * directly, without validating first. The queries for roles, inviting, posting and channel rights
 * read the same state, and the input checks clean up or refuse typed names, topics, accounts and
 * icons. Most tests start from `base()`, so changing its roles or its channel shifts many expected
 * results.
 */
#include "zolt_client/team_log/rules.hpp"

#include <gtest/gtest.h>

#include <zolt_proto/encoding.hpp>

#include "harness.hpp"

using namespace team_log_test;

namespace {

// All are lower case with a home part, the form account checks accept. M has no entry in `roles`
// below and so counts as a member.
const std::string O = "o@home.example", O2 = "o2@home.example", A = "a@home.example", A2 = "a2@home.example",
                  M = "m@home.example", G = "g@home.example", B = "b@home.example";
// C is registered in `base()` and C2 is not, so C2 serves both as a new channel and as an unknown
// one.
const std::string C = std::string(32, 'c'), C2 = std::string(32, 'd');

// Two owners, two admins, a guest, a banned account, and one channel whose admin is M.
zc::LogState base() {
  zc::LogState st;
  st.name = "Acme";
  st.roles = {{O, zc::TeamRole::owner},
              {O2, zc::TeamRole::owner},
              {A, zc::TeamRole::admin},
              {A2, zc::TeamRole::admin},
              {G, zc::TeamRole::guest}};
  st.bans = {B};
  // In order: public, not archived, only admins may post, M as the one channel admin, and M as the
  // account that registered it.
  st.channels[C] = zc::ChannelRules{true, false, zc::Allowed::admins, {M}, M};
  return st;
}

// Fields that `change` leaves alone keep their defaults, so a case tests one setting at a time.
zc::TeamSettings settings_with(auto change) {
  zc::TeamSettings s;
  change(s);
  return s;
}

std::string b64(std::vector<std::uint8_t> bytes) {
  return zolt_proto::b64_encode(bytes);
}

}  // namespace

// Each case expects the first refusal that applies, so moving a check inside `validate` can change
// the text even when the outcome stays the same.
TEST(Validate, RefusalsInOrder) {
  using R = zc::Op::Role;
  using Ch = zc::Op::Channel;
  auto set_settings = [](auto change) { return op_of(zc::Op::Set{{}, {}, settings_with(change)}); };
  std::map<std::string, std::vector<std::string>> full_groups;
  struct Case {
    std::string author;
    zc::Op op;
    std::string refusal;  // empty: allowed
    bool full_groups = false;
  };
  // Some pairs mark where a rule stops. An admin may keep or lower their own role but not grant
  // admin to M, while an owner may demote another owner. Lifting the ban of a fellow admin is
  // allowed although banning one is not. Default channels are counted with repeats: 20 copies of C
  // pass and 21 do not. An account in capitals is refused here, not lowered.
  const std::vector<Case> cases = {
      {O, genesis_op(std::string(32, 'a')), "a second genesis"},
      // The author first: a banned account or an identity without an account changes nothing.
      {B, op_of(R{M, zc::TeamRole::guest}), "a change by a banned account"},
      {B, op_of(Ch{C2, true}), "a change by a banned account"},
      {"", op_of(Ch{C2, true}), "a change by an unknown author"},
      // role
      {O, op_of(R{"M@home.example", zc::TeamRole::guest}), "an invalid account"},
      {O, op_of(R{" m@home.example", zc::TeamRole::guest}), "an invalid account"},
      {M, op_of(R{G, zc::TeamRole::member}), "a role change (admins only)"},
      {O, op_of(R{O, zc::TeamRole::owner}), "an owner dropping their own role (transfer ownership instead)"},
      {O, op_of(R{O, zc::TeamRole::admin}), "an owner dropping their own role (transfer ownership instead)"},
      {A, op_of(R{M, zc::TeamRole::owner}), "making an owner (owners only)"},
      {A, op_of(R{A, zc::TeamRole::owner}), "making an owner (owners only)"},
      {A, op_of(R{A2, zc::TeamRole::member}), "changing the role of someone at or above their own"},
      {A, op_of(R{O, zc::TeamRole::member}), "changing the role of someone at or above their own"},
      {A, op_of(R{M, zc::TeamRole::admin}), "granting a role at or above their own"},
      {A, op_of(R{G, zc::TeamRole::member}), ""},
      {A, op_of(R{A, zc::TeamRole::admin}), ""},
      {A, op_of(R{A, zc::TeamRole::guest}), ""},
      {O, op_of(R{O2, zc::TeamRole::member}), ""},
      {O, op_of(R{M, zc::TeamRole::owner}), ""},
      // transfer
      {O, op_of(zc::Op::Transfer{O}), "an invalid ownership transfer"},
      {O, op_of(zc::Op::Transfer{"nobody"}), "an invalid ownership transfer"},
      {A, op_of(zc::Op::Transfer{M}), "an ownership transfer (owners only)"},
      {O, op_of(zc::Op::Transfer{B}), "transferring ownership to a banned account"},
      {O, op_of(zc::Op::Transfer{M}), ""},
      // set
      {M, op_of(zc::Op::Set{"New", {}, {}}), "a workspace settings change (admins only)"},
      {A, op_of(zc::Op::Set{" \t ", {}, {}}), "an invalid name"},
      {A, op_of(zc::Op::Set{std::string(81, 'n'), {}, {}}), "an invalid name"},
      {A, op_of(zc::Op::Set{std::string(80, 'n'), {}, {}}), ""},
      {A, op_of(zc::Op::Set{{}, "two\nlines", {}}), "an invalid description"},
      {A, op_of(zc::Op::Set{{}, std::string(251, 't'), {}}), "an invalid description"},
      {A, set_settings([](auto& s) { s.default_channels = {C2}; }), "invalid default channels"},
      {A, set_settings([](auto& s) { s.default_channels = std::vector<std::string>(21, C); }),
       "invalid default channels"},
      {A, set_settings([](auto& s) { s.default_channels = std::vector<std::string>(20, C); }), ""},
      {A, set_settings([](auto& s) {
         s.icon = b64({'G', 'I', 'F', '8', '9', 'a'});
       }),
       "an invalid icon"},
      {A, set_settings([](auto& s) { s.default_ttl = 0; }), "an invalid timer"},
      {A, set_settings([](auto& s) { s.default_ttl = 31536001; }), "an invalid timer"},
      {A, set_settings([](auto& s) { s.default_ttl = 31536000; }), ""},
      // ban
      {A, op_of(zc::Op::Ban{A, true}), "an invalid ban"},
      {A, op_of(zc::Op::Ban{"M@home.example", true}), "an invalid ban"},
      {M, op_of(zc::Op::Ban{G, true}), "a ban (admins only)"},
      {A, op_of(zc::Op::Ban{A2, true}), "banning someone at or above their own role"},
      {A, op_of(zc::Op::Ban{A2, false}), ""},
      {O, op_of(zc::Op::Ban{A, true}), ""},
      // channel
      {O, op_of(Ch{"C", true}), "an invalid channel"},
      {O, op_of(Ch{C, true}), "registering a channel twice"},
      {G, op_of(Ch{C, false, {}, true}), "a channel settings change (channel or workspace admins only)"},
      {M, op_of(Ch{C, false, {}, true}), ""},
      {O, op_of(Ch{C2, false, {}, true}), "changing an unknown channel"},
      {G, op_of(Ch{C2, true}), "creating a channel without permission"},
      {M, op_of(Ch{C2, true}), ""},
      // channel_admin
      {O, op_of(zc::Op::ChannelAdmin{C2, G, true}), "an invalid channel admin change"},
      {O, op_of(zc::Op::ChannelAdmin{C, "G", true}), "an invalid channel admin change"},
      {A2, op_of(zc::Op::ChannelAdmin{C, A, false}), ""},
      {G, op_of(zc::Op::ChannelAdmin{C, M, false}),
       "a channel admin change (channel or workspace admins only)"},
      {M, op_of(zc::Op::ChannelAdmin{C, G, false}), "making a guest a channel admin"},
      {M, op_of(zc::Op::ChannelAdmin{C, O, true}), ""},
      // group
      {A, op_of(zc::Op::Group{"Team", {M}}), "an invalid user group"},
      {A, op_of(zc::Op::Group{std::string(33, 'h'), {M}}), "an invalid user group"},
      {A, op_of(zc::Op::Group{"ok", std::vector<std::string>(2001, M)}), "an invalid user group"},
      {A, op_of(zc::Op::Group{"ok", {M, "X@home.example"}}), "an invalid user group member"},
      {M, op_of(zc::Op::Group{"ok", {M}}), "a user group change (admins only)"},
      {A, op_of(zc::Op::Group{"new", {M}}), "too many user groups", true},
      {A, op_of(zc::Op::Group{"new", {}}), "", true},
      {A, op_of(zc::Op::Group{"g0", {M}}), "", true},
      {A, op_of(zc::Op::Group{"a.b_c-9", std::vector<std::string>(2000, M)}), ""},
  };
  for (const auto& c : cases) {
    zc::LogState st = base();
    // Fills the state with 200 groups, g0 to g199. A new group with members is then one too many,
    // but changing g0 or sending an empty member list adds none and stays allowed.
    if (c.full_groups)
      for (int i = 0; i < 200; ++i) st.groups["g" + std::to_string(i)] = {M};
    // `validate` returns nothing for an allowed change, so the empty string stands for that in the
    // table.
    const auto got = tl::validate(st, c.author, c.op);
    EXPECT_EQ(got.value_or(""), c.refusal) << c.author << " " << c.op.to_value().dump();
  }
}

TEST(Validate, SettingsGateChannelsByVisibility) {
  zc::LogState st = base();
  st.settings.create_public = zc::Allowed::admins;
  // No `public` counts as a public channel, in the check and when applied.
  EXPECT_EQ(tl::validate(st, M, op_of(zc::Op::Channel{C2, true})).value_or(""),
            "creating a channel without permission");
  // `create_private` still has its default here, which lets members create private channels, so
  // limiting public ones must not affect this op.
  EXPECT_FALSE(tl::validate(st, M, op_of(zc::Op::Channel{C2, true, false})));
  st.settings.create_private = zc::Allowed::admins;
  EXPECT_TRUE(tl::validate(st, M, op_of(zc::Op::Channel{C2, true, false})));
  EXPECT_FALSE(tl::validate(st, A, op_of(zc::Op::Channel{C2, true, false})));
}

// The steps share one state and build on each other, so their order matters.
TEST(Apply, EachOperation) {
  zc::LogState st;
  tl::apply(st, O, genesis_op("n", "Acme", "Things"));
  EXPECT_EQ(st.name, "Acme");
  EXPECT_EQ(st.topic, "Things");
  EXPECT_EQ(tl::role_of(st, O), zc::TeamRole::owner);

  // The op asks for an archived channel, yet the result is unarchived: creating ignores that
  // field. Visibility and posting were left out and take their defaults.
  tl::apply(st, O, op_of(zc::Op::Channel{C, true, std::nullopt, true, std::nullopt}));
  ASSERT_TRUE(st.channels.contains(C));
  EXPECT_EQ(st.channels[C], (zc::ChannelRules{true, false, zc::Allowed::everyone, {O}, O}))
      << "registered public, unarchived, everyone posts, the author its admin";
  tl::apply(st, O, op_of(zc::Op::ChannelAdmin{C, M, true}));
  // O is already an admin. The list goes from {O, M} to {M, O}, because adding removes the old
  // entry before appending.
  tl::apply(st, O, op_of(zc::Op::ChannelAdmin{C, O, true}));
  EXPECT_EQ(st.channels[C].admins, (std::vector<std::string>{M, O})) << "re-added at the end, once";
  // An update overwrites the fields it carries and keeps the admin list and the registering
  // account.
  tl::apply(st, O, op_of(zc::Op::Channel{C, false, false, true, zc::Allowed::admins}));
  EXPECT_EQ(st.channels[C], (zc::ChannelRules{false, true, zc::Allowed::admins, {M, O}, O}));
  // Without the create flag an unknown channel is ignored; `apply` must not add an entry for it.
  tl::apply(st, O, op_of(zc::Op::Channel{C2, false, true, {}, {}}));
  EXPECT_FALSE(st.channels.contains(C2));

  // Making M a guest also takes M out of the channel's admin list, {M, O} to {O}, since guests may
  // not hold that right.
  tl::apply(st, O, op_of(zc::Op::Role{M, zc::TeamRole::guest}));
  EXPECT_EQ(st.channels[C].admins, (std::vector<std::string>{O})) << "a guest administers no channel";
  // Member is the default role, so it is stored by erasing the entry. Code that reads `roles`
  // directly has to treat a missing account as a member.
  tl::apply(st, O, op_of(zc::Op::Role{M, zc::TeamRole::member}));
  EXPECT_FALSE(st.roles.contains(M));

  tl::apply(st, O, op_of(zc::Op::Ban{M, true}));
  EXPECT_TRUE(st.bans.contains(M));
  // One op changes three things: M becomes owner, O drops to admin and M's ban is lifted.
  // `validate` refuses a transfer to a banned account, so this state is reached only because the
  // test skips it.
  tl::apply(st, O, op_of(zc::Op::Transfer{M}));
  EXPECT_EQ(tl::role_of(st, M), zc::TeamRole::owner);
  EXPECT_EQ(tl::role_of(st, O), zc::TeamRole::admin);
  EXPECT_FALSE(st.bans.contains(M)) << "a new owner is not banned";

  zc::TeamSettings s;
  s.invite = zc::Allowed::admins;
  // An absent name leaves the old one, while an empty topic is a value and clears it. The settings
  // are replaced as a whole.
  tl::apply(st, O, op_of(zc::Op::Set{std::nullopt, "", s}));
  EXPECT_EQ(st.name, "Acme");
  EXPECT_EQ(st.topic, "");
  EXPECT_EQ(st.settings, s);

  // Members are stored sorted and without repeats, so {M, A, M} becomes {A, M}.
  tl::apply(st, O, op_of(zc::Op::Group{"devs", {M, A, M}}));
  EXPECT_EQ(st.groups["devs"], (std::vector<std::string>{A, M}));
  // An empty member list deletes the group instead of keeping an empty one.
  tl::apply(st, O, op_of(zc::Op::Group{"devs", {}}));
  EXPECT_FALSE(st.groups.contains("devs"));
}

TEST(Queries, RolesAndPermissions) {
  // With no roles stored everyone is a member, including O, so nobody outranks anyone.
  zc::LogState st;
  EXPECT_EQ(tl::role_of(st, M), zc::TeamRole::member);
  EXPECT_FALSE(tl::is_admin(st, M));
  EXPECT_TRUE(tl::may_invite(st, M));
  EXPECT_FALSE(tl::outranks(st, O, M)) << "nobody outranks anybody without roles";
  st = base();
  // Guests are shut out even though the default settings let members invite.
  EXPECT_FALSE(tl::may_invite(st, G));
  EXPECT_FALSE(tl::may_create_channel(st, G, true));
  EXPECT_FALSE(tl::may_create_channel(st, G, false));
  st.settings.invite = zc::Allowed::admins;
  EXPECT_FALSE(tl::may_invite(st, M));
  EXPECT_TRUE(tl::may_invite(st, A));
  EXPECT_TRUE(tl::may_invite(st, O));
  // Owners outrank each other but admins do not, and a member does not outrank even a guest.
  EXPECT_TRUE(tl::outranks(st, O, O2));
  EXPECT_FALSE(tl::outranks(st, A, A2));
  EXPECT_TRUE(tl::outranks(st, A, M));
  EXPECT_FALSE(tl::outranks(st, M, G));
  EXPECT_EQ(tl::owner_count(st), 2u);
  EXPECT_TRUE(tl::is_channel_admin(st, C, M));
  EXPECT_FALSE(tl::is_channel_admin(st, C2, M));
  // A workspace admin counts as admin of every channel, even one that was never registered.
  EXPECT_TRUE(tl::is_channel_admin(st, C2, A));
  // Posting limits come only from a channel's registered rules. Without an entry even a guest may
  // post, which is why clearing `channels` below lets G post in C again.
  EXPECT_TRUE(tl::may_post(st, C2, G)) << "an unregistered channel";
  EXPECT_FALSE(tl::may_post(st, C, G));
  EXPECT_TRUE(tl::may_post(st, C, M));
  EXPECT_TRUE(tl::may_post(st, C, A));
  st.channels.clear();
  EXPECT_TRUE(tl::may_post(st, C, G));
}

TEST(InputChecks, NamesTopicsAccounts) {
  EXPECT_EQ(tl::normalize_name("  ## General ").value_or("?"), "General");
  // The third name has 40 + 1 + 39 = 80 characters, within the limit, so only the tab inside it
  // can be the reason for refusal.
  for (std::string bad : std::vector<std::string>{
           "## ", "", std::string(40, 'x') + "\t" + std::string(39, 'x'), std::string(81, 'x')})
    EXPECT_EQ(tl::normalize_name(bad).error().to_string(), "names are 1..80 characters") << bad;
  // Spaces are trimmed before the length is counted, so 82 typed characters still fit.
  EXPECT_EQ(tl::normalize_name(std::string(80, 'x') + "  ").value_or("?"), std::string(80, 'x'));
  // The first character takes two bytes in UTF-8, which makes 80 characters in 81 bytes.
  EXPECT_EQ(tl::normalize_name("\xC3\xA9" + std::string(79, 'x')).value_or("?").size(), 81u)
      << "characters, not bytes";
  EXPECT_EQ(tl::check_topic("  t  ").value_or("?"), "t");
  EXPECT_EQ(tl::check_topic("").value_or("?"), "");
  EXPECT_EQ(tl::check_topic(std::string(251, 't')).error().to_string(), "topics are at most 250 characters");
  EXPECT_EQ(tl::normalize_account("  Alice@Home.Example ").value_or("?"), "alice@home.example");
  EXPECT_FALSE(tl::normalize_account("alice"));
  // Accounts are lowered before repeats are dropped, so "B@" and "b@" become one entry, and the
  // result is sorted.
  auto list = tl::normalize_accounts({"B@home.example", "a@home.example", "b@home.example"});
  EXPECT_EQ(list.value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"a@home.example", "b@home.example"}));
  // One bad entry refuses the whole list, and the message quotes it after trimming.
  EXPECT_EQ(tl::normalize_accounts({"a@home.example", "  nope "}).error().to_string(),
            "nope is not user@home");
}

TEST(InputChecks, Icons) {
  std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  // One byte over the limit; `max` below drops the last byte to give 49152, the largest size
  // accepted.
  std::vector<std::uint8_t> big(49153, 0);
  big[0] = 0xFF, big[1] = 0xD8, big[2] = 0xFF;
  std::vector<std::uint8_t> max = big;
  max.pop_back();
  struct Case {
    std::string icon;
    bool ok;
  };
  // None of the accepted samples is a complete image, so the check goes by the leading bytes and
  // the size and does not decode a picture. The newline case shows that the base64 must be exact,
  // with nothing after it.
  const std::vector<Case> cases = {
      {b64({0xFF, 0xD8, 0xFF}), true},
      {b64({0xFF, 0xD8}), false},
      {b64(png), true},
      {b64(webp), true},
      {b64({'G', 'I', 'F', '8'}), false},
      {b64(big), false},
      {b64(max), true},
      {"not base64!", false},
      {b64({0xFF, 0xD8, 0xFF}) + "\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tl::icon_ok(c.icon), c.ok) << c.icon.substr(0, 40);
}
