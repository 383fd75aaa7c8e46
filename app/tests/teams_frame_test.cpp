// The workspace commands' frame: decoding by key (enumerated words and records included), the
// checks that need no session, "not signed in", and the checks before the network; on a device
// without a server.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/lib/catalogue.hpp"
#include "app/workspaces/accounts.hpp"
#include "local_support.hpp"
#include "zolt_client/records/team/roles.hpp"
#include "zolt_client/records/team/settings.hpp"
#include "zolt_client/team/team_people.hpp"

namespace {

using app_test::bad;

// A record argument with a reader of its own.
struct Pair {
  // Has no default, so a record without it is refused with "missing field `a`"; b may be left out
  // and is then 0.
  std::string a;
  std::uint64_t b = 0;
  static constexpr auto json_table() {
    using jsonrec::field;
    // The name given here and the number of fields show up in refusals ("expected struct Pair with
    // 2 elements"), so changing either changes the texts expected below.
    return jsonrec::record<Pair>("Pair", field("a", &Pair::a), field("b", &Pair::b).or_default());
  }
  JSONREC_METHODS(Pair)
};

// A record of every kind the workspace commands read, answered back as JSON.
struct Everything {
  // The team and role keys must be present. The three optional members take a missing key and a
  // null alike, and both leave them empty.
  std::string team;
  // The initial value is no fallback for callers: a call without the key is refused, not read as
  // member.
  zolt_client::TeamRole role = zolt_client::TeamRole::member;
  std::optional<zolt_client::Allowed> posting;
  std::optional<std::uint64_t> ttl;
  std::optional<Pair> settings;
  static constexpr auto keys() {
    // The order of this tuple is the order of reading, and reading stops at the first failure.
    // With team first, a call that lacks it is told about team whatever else it holds.
    return std::tuple{app::key("team", &Everything::team), app::key("role", &Everything::role),
                      app::key("posting", &Everything::posting), app::key("ttl", &Everything::ttl),
                      app::key("settings", &Everything::settings)};
  }
};

app::Result<std::string> echo(const app::Call&, Everything& a) {
  // Each value goes back through its own JSON form, so the answer shows what was decoded and not
  // what was passed in. Empty optionals are written as null, which keeps the same five keys in
  // every answer.
  nlohmann::json out = {{"team", a.team}, {"role", jsonrec::to_value(a.role)}};
  out["posting"] = a.posting ? jsonrec::to_value(*a.posting) : nlohmann::json();
  out["ttl"] = a.ttl ? nlohmann::json(*a.ttl) : nlohmann::json();
  out["settings"] = a.settings ? jsonrec::to_value(*a.settings) : nlohmann::json();
  return out.dump();
}

// Declared from the function itself: its second parameter is the record whose keys() the arguments
// are decoded into. The name given here is the one the refusals repeat as "for command `echo`".
constexpr app::Declared kEcho[] = {app::declare<&echo>("echo")};
const app::Command kEchoCommands[] = {kEcho[0].command};

// The echo answers its JSON as a text.
app::Answer unwrap(app::Answer a) {
  // Refusals pass through untouched, so a case can compare their exact text.
  if (!a) return a;
  // The command returns text that is itself JSON, and the dispatcher encodes it once more as a
  // JSON string. One parse takes off the outer layer and leaves what echo built.
  return nlohmann::json::parse(*a).get<std::string>();
}

// The arguments stay raw text and are not built as JSON values, so the spelling of a number
// reaches the decoder exactly as written.
struct Case {
  const char* args;
  app::Answer answer;
};

// Runs the echo command through a real dispatcher and compares whole answers, error texts
// included, so a changed wording fails here as much as a changed rule.
TEST(TeamFrame, DecodesWordsRecordsAndUnsignedNumbersStrictly) {
  auto answered = [](const char* role, const char* posting, const char* ttl) {
    // Comparing dumped text works because nlohmann::json keeps object keys sorted: the order in
    // which keys are set here and in echo does not matter.
    nlohmann::json out = {
        {"team", "t"}, {"role", role}, {"posting", nullptr}, {"ttl", nullptr}, {"settings", nullptr}};
    if (posting) out["posting"] = posting;
    // Parsed from text so that the largest value, 18446744073709551615, stays an unsigned integer
    // and does not pass through a signed or floating type.
    if (ttl) out["ttl"] = nlohmann::json::parse(ttl);
    return out.dump();
  };
  // Words must match exactly, including case: "Admin" is unknown. A null role is refused as a
  // wrong type, while a missing one is reported as a missing key. For ttl, 18446744073709551615 is
  // the largest u64 and passes; 18446744073709552000 is beyond it, so JSON parsing turns it into a
  // floating point number and the refusal names that type. A record may also come as a list read
  // by position, and the empty one fails on its length.
  const Case cases[] = {
      {R"({"team":"t","role":"admin"})", answered("admin", nullptr, nullptr)},
      {R"({"team":"t","role":"guest","posting":"admins"})", answered("guest", "admins", nullptr)},
      {R"({"team":"t","role":"owner","posting":null,"ttl":null})", answered("owner", nullptr, nullptr)},
      {R"({"team":"t","role":"member","ttl":18446744073709551615})",
       answered("member", nullptr, "18446744073709551615")},
      // the first missing key ends the call, in reading order
      {R"({"role":"admin"})",
       bad("invalid args `team` for command `echo`: command echo missing required key team")},
      {R"({"team":"t"})",
       bad("invalid args `role` for command `echo`: command echo missing required key role")},
      {R"({"team":"t","role":null})",
       bad("invalid args `role` for command `echo`: invalid type: null, expected string or map")},
      {R"({"team":"t","role":"boss"})", bad("invalid args `role` for command `echo`: unknown variant `boss`, "
                                            "expected one of `owner`, `admin`, "
                                            "`member`, `guest`")},
      {R"({"team":"t","role":"Admin"})", bad("invalid args `role` for command `echo`: unknown variant "
                                             "`Admin`, expected one of `owner`, `admin`, "
                                             "`member`, `guest`")},
      {R"({"team":"t","role":"admin","posting":"all"})",
       bad("invalid args `posting` for command `echo`: unknown variant `all`, expected `admins` or "
           "`everyone`")},
      // unsigned numbers: negative or not whole fail in decoding
      {R"({"team":"t","role":"admin","ttl":-1})",
       bad("invalid args `ttl` for command `echo`: invalid value: integer `-1`, expected u64")},
      {R"({"team":"t","role":"admin","ttl":2.5})",
       bad("invalid args `ttl` for command `echo`: invalid type: floating point `2.5`, expected u64")},
      {R"({"team":"t","role":"admin","ttl":18446744073709552000})",
       bad("invalid args `ttl` for command `echo`: invalid type: floating point `1.8446744073709552e19`, "
           "expected u64")},
      // a record: its own reader, its own shape
      {R"({"team":"t","role":"admin","settings":[]})",
       bad("invalid args `settings` for command `echo`: invalid length 0, expected struct Pair with 2 "
           "elements")},
      {R"({"team":"t","role":"admin","settings":{"b":1}})",
       bad("invalid args `settings` for command `echo`: missing field `a`")},
  };
  // Nobody is signed in on this host. The echo command needs no session, so decoding is the one
  // thing that can refuse here.
  app_test::TestHost host;
  app::App backend(host);
  // This dispatcher is given the table with echo in it; the signed-out test builds one without a
  // table and gets the app's own commands.
  app::Dispatcher dispatcher(backend, {kEchoCommands});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(unwrap(app_test::call(dispatcher, "echo", c.args)), c.answer);
  }
  // Leaves out b to show that a default inside a nested record is filled in and then written back
  // as 0.
  auto with_record =
      unwrap(app_test::call(dispatcher, "echo", R"({"team":"t","role":"admin","settings":{"a":"Ann"}})"));
  // Stops the test on a refusal, since the next line reads the answer's value.
  ASSERT_TRUE(with_record) << with_record.error();
  EXPECT_EQ(nlohmann::json::parse(*with_record)["settings"], nlohmann::json({{"a", "Ann"}, {"b", 0}}));
}

// Signed out: decoding first, then the checks that need no session, then "not signed in".
TEST(TeamFrame, SignedOutOrderOfRefusals) {
  const std::string png(1, '\x89');
  // Each case pairs a command and its arguments with the full answer. Where the answer is "not
  // signed in", the earlier checks have passed. Accounts that are blank after trimming count as
  // nobody, and a name of "#" signs and spaces counts as empty. Picture data must be strict base64
  // apart from spaces around it: "QQ" lacks its padding, and "QR==" has leftover bits that are not
  // zero. " QQ== " passes although its single byte is no picture, because the format is looked at
  // after the session check.
  const std::pair<std::pair<const char*, nlohmann::json>, app::Answer> cases[] = {
      {{"team", nlohmann::json::object()},
       bad("invalid args `team` for command `team`: command team missing required key team")},
      {{"teams", nlohmann::json::object()}, bad("not signed in")},
      {{"team", {{"team", "ab"}}}, bad("not signed in")},
      {{"team_invite", {{"team", "ab"}, {"accounts", nlohmann::json::array()}}},
       bad("add at least one person")},
      {{"team_invite", {{"team", "ab"}, {"accounts", {" ", "\t"}}}}, bad("add at least one person")},
      {{"team_invite", {{"team", "ab"}, {"accounts", {"a@h.x"}}}}, bad("not signed in")},
      {{"team_invite_as", {{"team", "ab"}, {"accounts", nlohmann::json::array()}, {"role", "admin"}}},
       bad("add at least one person")},
      {{"team_invite_as", {{"team", "ab"}, {"accounts", {"a@h.x"}}, {"role", "chief"}}},
       bad("invalid args `role` for command `team_invite_as`: unknown variant `chief`, expected one of "
           "`owner`, "
           "`admin`, `member`, `guest`")},
      {{"team_remove", {{"team", "ab"}, {"accounts", {""}}}}, bad("choose someone to remove")},
      {{"team_create", {{"name", " ## "}, {"topic", ""}, {"accounts", nlohmann::json::array()}}},
       bad("give the workspace a name")},
      {{"team_create", {{"name", "#"}, {"topic", ""}, {"accounts", nlohmann::json::array()}}},
       bad("give the workspace a name")},
      {{"team_create", {{"name", "Ops"}, {"topic", ""}}},
       bad("invalid args `accounts` for command `team_create`: command team_create missing required key "
           "accounts")},
      {{"team_rename", {{"team", "ab"}, {"name", "#"}}}, bad("give the workspace a name")},
      {{"team_channel_create",
        {{"team", "ab"},
         {"name", "# "},
         {"topic", ""},
         {"public", true},
         {"accounts", nlohmann::json::array()}}},
       bad("give the channel a name")},
      {{"team_set_icon", {{"team", "ab"}, {"data", "QR=="}}}, bad("that picture could not be read")},
      {{"team_set_icon", {{"team", "ab"}, {"data", "QQ"}}}, bad("that picture could not be read")},
      {{"team_set_icon", {{"team", "ab"}, {"data", "not base64!"}}}, bad("that picture could not be read")},
      {{"team_set_icon", {{"team", "ab"}, {"data", " QQ== "}}}, bad("not signed in")},
      {{"team_set_icon", {{"team", "ab"}, {"data", nullptr}}}, bad("not signed in")},
      {{"team_set_icon", {{"team", "ab"}}}, bad("not signed in")},
      {{"channel_set_posting", {{"channel", "ab"}, {"posting", "owners"}}},
       bad("invalid args `posting` for command `channel_set_posting`: unknown variant `owners`, expected "
           "`admins` "
           "or `everyone`")},
      // the settings record is read strictly, before the session
      {{"team_set_settings", {{"team", "ab"}, {"settings", nlohmann::json::array()}}},
       bad("invalid args `settings` for command `team_set_settings`: invalid length 3, expected struct "
           "TeamSettings "
           "with 6 elements")},
      {{"team_set_settings", {{"team", "ab"}, {"settings", {{"invite", "all"}}}}},
       bad("invalid args `settings` for command `team_set_settings`: unknown variant `all`, expected "
           "`admins` or "
           "`everyone`")},
      {{"team_set_settings", {{"team", "ab"}, {"settings", {{"default_ttl", -1}}}}},
       bad("invalid args `settings` for command `team_set_settings`: invalid value: integer `-1`, expected "
           "u64")},
      {{"team_set_settings", {{"team", "ab"}, {"settings", {{"default_ttl", 2.5}}}}},
       bad("invalid args `settings` for command `team_set_settings`: invalid type: floating point `2.5`, "
           "expected "
           "u64")},
      {{"team_set_settings", {{"team", "ab"}, {"settings", {{"default_channels", "ab"}}}}},
       bad(R"(invalid args `settings` for command `team_set_settings`: invalid type: string "ab", expected a )"
           "sequence")},
      {{"team_set_settings",
        {{"team", "ab"}, {"settings", {{"invite", "admins"}, {"default_ttl", nullptr}}}}},
       bad("not signed in")},
      {{"team_set_profile", {{"team", "ab"}, {"profile", {{"title", 5}}}}},
       bad("invalid args `profile` for command `team_set_profile`: invalid type: integer `5`, expected a "
           "string")},
      {{"team_set_profile", {{"team", "ab"}, {"profile", {{"status_until", -5}}}}},
       bad("invalid args `profile` for command `team_set_profile`: invalid value: integer `-5`, expected "
           "u64")},
      {{"team_set_profile", {{"team", "ab"}, {"profile", nlohmann::json::object()}}}, bad("not signed in")},
      {{"team_set_status", {{"team", "ab"}, {"emoji", ""}, {"text", ""}, {"until", 1.5}}},
       bad("invalid args `until` for command `team_set_status`: invalid type: floating point `1.5`, expected "
           "u64")},
      {{"team_members", {{"team", "ab"}, {"role", "boss"}}},
       bad("invalid args `role` for command `team_members`: unknown variant `boss`, expected one of `owner`, "
           "`admin`, `member`, `guest`")},
      {{"team_members", {{"team", "ab"}, {"query", 5}}},
       bad("invalid args `query` for command `team_members`: invalid type: integer `5`, expected a string")},
      {{"presence_set", {{"state", "busy"}}},
       bad("invalid args `state` for command `presence_set`: unknown variant `busy`, expected one of "
           "`active`, "
           "`away`, `dnd`, `offline`")},
      {{"presence_sharing", nlohmann::json::object()}, bad("not signed in")},
      {{"team_leave", {{"team", "ab"}}},
       bad("invalid args `leaveChannels` for command `team_leave`: command team_leave missing required key "
           "leaveChannels")},
  };
  // One host and dispatcher serve the whole table, and nobody signs in between cases, so their
  // order does not matter.
  app_test::TestHost host;
  app::App backend(host);
  // Without a table argument the dispatcher offers the app's real commands, which ties these cases
  // to the real declarations and their key names.
  app::Dispatcher dispatcher(backend);
  for (const auto& [call, want] : cases) {
    // Names the command and its arguments on failure, as many cases share the same expected
    // answer.
    SCOPED_TRACE(std::string(call.first) + " " + call.second.dump());
    EXPECT_EQ(app_test::call(dispatcher, call.first, call.second.dump()), want);
  }
  (void)png;
}

TEST(TeamFrame, NamesAndAccountsAreTidiedBeforeUse) {
  // Trimming comes first, then one run of "#" goes, then the rest is trimmed again. " # # x"
  // therefore keeps its second sign and gives "# x", and a "#" inside a name stays. The last case
  // shows that the ideographic space and the no-break space are trimmed like plain ones.
  const std::pair<const char*, const char*> names[] = {{" ## Ops ", "Ops"}, {"#general", "general"},
                                                       {"#", ""},           {" # # x", "# x"},
                                                       {"a#b", "a#b"},      {"\u3000#\u00a0", ""}};
  for (const auto& [in, out] : names) EXPECT_EQ(app::workspaces::strip_channel_hash(in), out) << in;
  EXPECT_EQ(
      app::workspaces::collect_accounts({" Bob@H.X ", "bob@h.x", "", " ", "ÄNN@h.x", "cy@h.x", "BOB@h.x"}),
      (std::vector<std::string>{"bob@h.x", "änn@h.x", "cy@h.x"}));
}

// Signed in without a server: the checks that come before any network step.
TEST(TeamFrame, ChecksBeforeTheNetworkRefuseAndChangeNothing) {
  // Signed in but with an empty state, so a call that passes its checks fails at the lookup of
  // workspace "ab" or channel "cd" with "not found".
  app_test::LocalDevice ann;
  // Names and topics exactly at their limit and one character past it.
  const std::string n80(80, 'n'), n81(81, 'n'), t250(250, 't'), t251(251, 't');
  // A case at the limit passes on to the next check: a name of 80 or a topic of 250 characters
  // ends in "not found" or in a complaint about an account. "#" with 81 letters is still refused
  // because 81 remain once the sign is gone. team_create reports "Bob" as "bob", having
  // lower-cased its list, while team_set_role reports it trimmed but otherwise as typed. Empty
  // icon data is refused as a picture, whereas null goes on to the lookup. The two reading
  // commands at the end answer null and an empty list, not an error.
  const std::pair<std::pair<const char*, nlohmann::json>, app::Answer> cases[] = {
      {{"team_create", {{"name", n81}, {"topic", ""}, {"accounts", nlohmann::json::array()}}},
       bad("names are 1..80 characters")},
      {{"team_create", {{"name", "#" + n81}, {"topic", ""}, {"accounts", nlohmann::json::array()}}},
       bad("names are 1..80 characters")},
      {{"team_create", {{"name", "Ops\x01"}, {"topic", ""}, {"accounts", nlohmann::json::array()}}},
       bad("names are 1..80 characters")},
      {{"team_create", {{"name", n80}, {"topic", t251}, {"accounts", nlohmann::json::array()}}},
       bad("topics are at most 250 characters")},
      {{"team_create", {{"name", "Ops"}, {"topic", "a\nb"}, {"accounts", nlohmann::json::array()}}},
       bad("topics are at most 250 characters")},
      {{"team_create", {{"name", "Ops"}, {"topic", t250}, {"accounts", {"Bob"}}}},
       bad("bob is not user@home")},
      {{"team_create", {{"name", "Ops"}, {"topic", ""}, {"accounts", {"bob@h.x", "nobody"}}}},
       bad("nobody is not user@home")},
      {{"team_rename", {{"team", "ab"}, {"name", n81}}}, bad("names are 1..80 characters")},
      {{"team_rename", {{"team", "ab"}, {"name", n80}, {"topic", t251}}},
       bad("topics are at most 250 characters")},
      {{"team_rename", {{"team", "ab"}, {"name", n80}, {"topic", t250}}}, bad("not found")},
      {{"team_rename", {{"team", "ab"}, {"name", n80}}}, bad("not found")},
      {{"team_leave", {{"team", "ab"}, {"leaveChannels", true}}}, bad("not found")},
      {{"team_channel_create",
        {{"team", "ab"},
         {"name", n81},
         {"topic", ""},
         {"public", true},
         {"accounts", nlohmann::json::array()}}},
       bad("names are 1..80 characters")},
      {{"team_channel_create",
        {{"team", "ab"},
         {"name", "x"},
         {"topic", t251},
         {"public", true},
         {"accounts", nlohmann::json::array()}}},
       bad("topics are at most 250 characters")},
      {{"team_channel_create",
        {{"team", "ab"}, {"name", "x"}, {"topic", ""}, {"public", true}, {"accounts", {"x"}}}},
       bad("x is not user@home")},
      {{"team_channel_create",
        {{"team", "ab"},
         {"name", n80},
         {"topic", t250},
         {"public", true},
         {"accounts", nlohmann::json::array()}}},
       bad("not found")},
      {{"team_channel_join", {{"team", "ab"}, {"channel", "cd"}}}, bad("not found")},
      {{"team_set_role", {{"team", "ab"}, {"account", " Bob "}, {"role", "admin"}}},
       bad("Bob is not user@home")},
      {{"team_set_role", {{"team", "ab"}, {"account", " Bob@H.X "}, {"role", "admin"}}}, bad("not found")},
      {{"team_transfer", {{"team", "ab"}, {"account", "bob@h.x"}}}, bad("bob@h.x is not in this workspace")},
      {{"team_ban", {{"team", "ab"}, {"account", "nohome"}, {"on", true}}}, bad("nohome is not user@home")},
      {{"team_ban", {{"team", "ab"}, {"account", "bob@h.x"}, {"on", true}}}, bad("not found")},
      {{"team_set_settings", {{"team", "ab"}, {"settings", nlohmann::json::object()}}}, bad("not found")},
      {{"team_set_icon", {{"team", "ab"}, {"data", "R0lGODlh"}}},  // a GIF
       bad("the icon must be a JPEG, PNG or WebP of at most 48 KiB")},
      {{"team_set_icon", {{"team", "ab"}, {"data", ""}}},
       bad("the icon must be a JPEG, PNG or WebP of at most 48 KiB")},
      {{"team_set_icon", {{"team", "ab"}, {"data", nullptr}}}, bad("not found")},
      {{"channel_set_public", {{"channel", "ab"}, {"public", true}}}, bad("not found")},
      {{"channel_set_posting", {{"channel", "ab"}, {"posting", "admins"}}}, bad("not found")},
      {{"channel_set_admin", {{"channel", "ab"}, {"account", "x"}, {"on", true}}}, bad("x is not user@home")},
      {{"channel_set_admin", {{"channel", "ab"}, {"account", "x@h.x"}, {"on", true}}}, bad("not found")},
      {{"team_audit", {{"team", "ab"}}}, bad("not found")},
      {{"team", {{"team", "ab"}}}, "null"},
      {{"teams", nlohmann::json::object()}, "[]"},
  };
  // The cases share one device, so a trace left by one of them would show in the checks after the
  // loop.
  for (const auto& [call, want] : cases) {
    // Cut to 120 characters, since the arguments can hold a topic of 251.
    SCOPED_TRACE(std::string(call.first) + " " + call.second.dump().substr(0, 120));
    EXPECT_EQ(ann.call(call.first, call.second), want);
  }
  // No refused call left a half-made workspace or channel, began a log or caused a save.
  EXPECT_TRUE(ann.state().conversations.empty());
  EXPECT_TRUE(ann.state().teams.log.logs.empty());
  EXPECT_FALSE(ann.saved());
}

}  // namespace

namespace {

// Every zone and link name of the system's time zone database passes the profile's check; the
// names that break its form do not.
TEST(TeamProfile, EveryTzdataNameIsATimeZone) {
  // The compact text form of the time zone database, one record on each line, read from the system
  // on which the test runs.
  std::ifstream zi("/usr/share/zoneinfo/tzdata.zi");
  // Without the file the loop below would find no names and check nothing, so its absence fails
  // the test at once.
  ASSERT_TRUE(zi) << "the tzdata package is missing";
  std::vector<std::string> names;
  for (std::string line; std::getline(zi, line);) {
    std::istringstream words(line);
    std::string kind, a, b;
    words >> kind >> a >> b;
    // A zone line is "Z name ...", with the name as its second word. A link line is "L target
    // name", where the second word is the existing zone and the third is the new name. Lines of
    // other kinds are passed over.
    if (kind == "Z") names.push_back(a);
    if (kind == "L") names.push_back(b);
  }
  // Guards against a file that opens but yields few names, for example after a change of its
  // format, which would let the loop pass almost unused.
  ASSERT_GT(names.size(), 400u);
  for (const auto& name : names) {
    // A fresh profile with nothing but the time zone set, so a refusal can come from no other
    // field. An empty optional means that the profile is accepted.
    zolt_client::MemberProfile p;
    p.time_zone = name;
    EXPECT_EQ(zolt_client::team::team_people::validate_profile(p), std::nullopt) << name;
  }
  // One fault in each: a space, a line break at the end, a letter outside ASCII, a length of 65,
  // and a punctuation mark.
  for (const std::string& bad_zone :
       std::vector<std::string>{"Europe Berlin", "Europe/Berlin\n", "Zürich", std::string(65, 'a'), "UTC;"}) {
    zolt_client::MemberProfile p;
    p.time_zone = bad_zone;
    EXPECT_EQ(zolt_client::team::team_people::validate_profile(p),
              "the time zone is an IANA name like Europe/Berlin")
        << bad_zone;
  }
}

// The profile's limits, at and past each, checked before the workspace is looked up.
TEST(TeamProfile, LimitsAtAndPastEachField) {
  app_test::LocalDevice ann;
  // The device does not know this workspace, so "not found" below means that the profile passed
  // its checks and the lookup came after them.
  const std::string team(32, 'a');
  // The JSON key of a field, the words the refusal uses for it, and its limit in characters.
  struct Limit {
    const char* field;
    const char* name;
    std::size_t max;
  };
  const Limit limits[] = {{"display_name", "the display name", 80},
                          {"title", "the title", 100},
                          {"pronouns", "pronouns", 40},
                          {"status_emoji", "the status emoji", 16},
                          {"status_text", "the status", 100}};
  for (const auto& l : limits) {
    SCOPED_TRACE(l.field);
    std::string at, past;
    // "é" takes two bytes in UTF-8, so 80 of them are 160 bytes and must still pass as a display
    // name. A limit counted in bytes would refuse this value.
    for (std::size_t i = 0; i < l.max; ++i) at += "é";
    past = at + "é";
    EXPECT_EQ(ann.call("team_set_profile", {{"team", team}, {"profile", {{l.field, at}}}}), bad("not found"));
    EXPECT_EQ(ann.call("team_set_profile", {{"team", team}, {"profile", {{l.field, past}}}}),
              bad(std::string(l.name) + " is at most " + std::to_string(l.max) + " characters, one line"));
    // Three characters are within each limit, so it is the line break that is refused here, with
    // the same text as an excess of length.
    EXPECT_EQ(ann.call("team_set_profile", {{"team", team}, {"profile", {{l.field, "a\nb"}}}}),
              bad(std::string(l.name) + " is at most " + std::to_string(l.max) + " characters, one line"));
  }
  // The status command sets the same field as the profile does and must keep the same limit and
  // wording. The key until is left out, which decoding accepts.
  EXPECT_EQ(ann.call("team_set_status", {{"team", team}, {"emoji", ""}, {"text", std::string(100, 's')}}),
            bad("not found"));
  EXPECT_EQ(ann.call("team_set_status", {{"team", team}, {"emoji", ""}, {"text", std::string(101, 's')}}),
            bad("the status is at most 100 characters, one line"));
  // The status is trimmed before it is measured.
  EXPECT_EQ(ann.call("team_set_status",
                     {{"team", team}, {"emoji", ""}, {"text", " " + std::string(100, 's') + " "}}),
            bad("not found"));
  // Nothing was saved, as each call ended in a refusal.
  EXPECT_FALSE(ann.saved());
}

TEST(TeamPresence, WithoutWorkspacesEverythingSucceedsAndSendsNothing) {
  app_test::LocalDevice ann;
  // Sharing is on before anyone has chosen, and the first answer shows that default.
  EXPECT_EQ(ann.call("presence_sharing"), "true");
  // There is no workspace to tell, yet the choice is kept and saved on the device, as the next two
  // checks show.
  EXPECT_EQ(ann.call("presence_set", {{"state", "away"}}), "null");
  EXPECT_EQ(ann.state().teams.people.my_presence, zolt_client::Presence::away);
  EXPECT_TRUE(ann.saved());
  // The same value again still saves.
  ann.forget_saves();
  EXPECT_EQ(ann.call("presence_set", {{"state", "away"}}), "null");
  EXPECT_TRUE(ann.saved());
  // Switched off here so that the repeat below meets a value that is already set.
  EXPECT_EQ(ann.call("presence_set_sharing", {{"on", false}}), "null");
  EXPECT_EQ(ann.call("presence_sharing"), "false");
  // Switching to what it already is saves nothing.
  ann.forget_saves();
  // Differs from presence_set above, which saves even when the value stays the same.
  EXPECT_EQ(ann.call("presence_set_sharing", {{"on", false}}), "null");
  EXPECT_FALSE(ann.saved());
  // An unknown workspace gives an empty roster and not an error.
  EXPECT_EQ(ann.call("team_members", {{"team", std::string(32, 'a')}}), "[]");
}

}  // namespace

namespace {

// The roster searched and filtered: without a query or role it comes in member-list order; with
// one, the kept rows are sorted by display name (else account).
TEST(TeamMembers, SearchAndRoleFilter) {
  // The roster is read from local state alone, so the test writes the members and profiles there
  // and needs no server.
  app_test::LocalDevice ann;
  const std::string team(32, 'a');
  // A workspace is kept as a conversation of kind team, stored under the workspace's id. No log is
  // written for it, and each of the four then counts as a plain member, ann included.
  zolt_client::ConversationInfo w;
  w.id = team;
  w.kind = zolt_client::ConvKind::team;
  w.active = true;
  w.members = {"ann@h.x", "bob@h.x", "cy@h.x", "dee@h.x"};
  ann.state().conversations[team] = w;
  // Stores a profile directly under workspace and account, past the checks a command would make.
  auto profile = [&](const std::string& account, std::string name, std::string title) {
    zolt_client::MemberProfile p;
    p.display_name = std::move(name);
    p.title = std::move(title);
    ann.state().teams.people.profiles[team][account] = {p, 1};
  };
  // The profiles cover the sorting cases: bob and cy have a display name, dee has a title but an
  // empty name, and ann has no profile at all. dee and ann therefore sort by account.
  profile("bob@h.x", "Zed", "Ops lead");
  profile("cy@h.x", "Ärger", "");
  profile("dee@h.x", "", "OPS");
  // Reduces the rows to their accounts, in the order answered, so that each check covers both who
  // was kept and how they were sorted.
  auto accounts = [&](nlohmann::json args) {
    args["team"] = team;
    std::vector<std::string> out;
    for (const auto& row : ann.ok("team_members", args)) out.push_back(row["account"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(accounts({}), (V{"ann@h.x", "bob@h.x", "cy@h.x", "dee@h.x"}));
  // A null filter is the same as one left out.
  EXPECT_EQ(accounts({{"query", nullptr}, {"role", nullptr}}),
            (V{"ann@h.x", "bob@h.x", "cy@h.x", "dee@h.x"}));
  // The query is trimmed first, so spaces alone are no query and the member order stays.
  EXPECT_EQ(accounts({{"query", "   "}}), (V{"ann@h.x", "bob@h.x", "cy@h.x", "dee@h.x"}));
  // Everyone matches "h": sorted by lower-cased display name, else account.
  EXPECT_EQ(accounts({{"query", "h"}}), (V{"ann@h.x", "dee@h.x", "bob@h.x", "cy@h.x"}));
  EXPECT_EQ(accounts({{"query", " OPS "}}), (V{"dee@h.x", "bob@h.x"}));
  // Lower-casing covers letters outside ASCII, so "ÄRG" finds the display name "Ärger".
  EXPECT_EQ(accounts({{"query", "ÄRG"}}), (V{"cy@h.x"}));
  EXPECT_EQ(accounts({{"query", "BOB"}}), (V{"bob@h.x"}));  // the account holds the lower-cased query
  // A role alone also switches to the sorted order. cy comes last because "ärger" begins with a
  // letter outside ASCII, which sorts after "zed".
  EXPECT_EQ(accounts({{"role", "member"}}), (V{"ann@h.x", "dee@h.x", "bob@h.x", "cy@h.x"}));
  EXPECT_EQ(accounts({{"role", "admin"}}), V{});
  // "zed" appears in bob's display name but not in his account, so this row is found through the
  // profile.
  const nlohmann::json row = ann.ok("team_members", {{"team", team}, {"query", "zed"}})[0];
  EXPECT_EQ(row["role"], "member");
  // No presence was put into the state for bob, and the row then says offline.
  EXPECT_EQ(row["presence"], "offline");
  EXPECT_EQ(row["profile"]["title"], "Ops lead");
}

}  // namespace
