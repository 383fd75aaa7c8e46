// Workspaces through the page's commands alone, against the test server, with every device's
// background sync loop running: creation, joining a public channel, roles, settings and the icon,
// channel rules, the audit trail and a ban.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include "server_support.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

using app_test::bad;
using app_test::Device;
using app_test::ok;
using app_test::ServerTest;
using app_test::soon;

// Null JSON stands both for a failed call and for a workspace this device is not in. The result is
// not const, so indexing a null one yields null again, and a poll such as view(...)["role"] ==
// "member" is simply false until the workspace arrives.
nlohmann::json view(Device& d, const std::string& team) {
  auto a = d.call("team", {{"team", team}});
  return a ? nlohmann::json::parse(*a) : nlohmann::json();
}

// Answers the first channel of that name, or null JSON when the view is no object or has no such
// channel. Callers can therefore index the result straight away while polling: a missing channel
// compares unequal to true instead of throwing.
nlohmann::json channel_named(const nlohmann::json& v, const std::string& name) {
  if (v.is_object())
    for (const auto& c : v["channels"])
      if (c["name"] == name) return c;
  return nullptr;
}

// A picture of `size` bytes whose first bytes say PNG, as base64.
std::string png_b64(std::size_t size) {
  // The size must be at least 8, because the copy below writes the eight signature bytes whatever
  // the size is. The remaining bytes stay zero.
  crypto::Bytes bytes(size, 0);
  const std::uint8_t sig[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  std::copy(std::begin(sig), std::end(sig), bytes.begin());
  return zolt_proto::b64_encode(bytes);
}

// A new account with one signed-in device of its own. Members are initialised in the order they
// are declared, so the name must stay ahead of the id and the device, which are both built from
// it. A failed sign-in is recorded as a test failure but does not stop the constructor.
struct Member {
  Member(app_test::Server& server, const std::filesystem::path& dir, const std::string& prefix)
      : name(server.new_account(prefix)), id(name + "@zolt.test"), device(server, dir / name, nullptr, true) {
    EXPECT_EQ(device.sign_in(name), "null");
  }
  std::string name, id;
  Device device;
};

// Until the server holds nothing for the member's device: its sync loop has taken, applied and
// acknowledged whatever was sent to it before.
bool server_holds_nothing_for(app_test::Server& server, Member& m) {
  const std::string device = m.device.status()["device"];
  return soon([&] { return server.admin("GET", "/inbox?device=" + device)["items"].empty(); });
}

// One long story in which later steps lean on earlier ones: the settings that limit invitations to
// admins decide what bob may do with join requests much later, and the channel made here is the
// one alice keeps at the end. Changes are made on one device, and soon() waits for them on another
// before anything there depends on them.
TEST_F(ServerTest, AWorkspaceFromCreationToABan) {
  Member alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
      carol(*server, dir.path(), "carol");

  // Created with bob given twice, once padded and in capitals; the name loses its "#" and spaces.
  std::string loud = " " + bob.id + " ";
  // The cast to unsigned char keeps toupper within the range it is defined for; a negative char
  // would be undefined behaviour.
  for (char& c : loud) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const nlohmann::json made =
      ok(alice.device, "team_create",
         {{"name", " ## Ops "}, {"topic", " the ops room "}, {"accounts", {bob.id, loud}}});
  ASSERT_TRUE(made.is_object());
  const std::string team = made["id"];
  EXPECT_EQ(team.size(), 32u);
  EXPECT_EQ(made["name"], "Ops");
  EXPECT_EQ(made["topic"], "the ops room");
  // Three names go in, counting alice, and two come out: the padded capitals are trimmed and
  // lowered to bob's id, which is then a duplicate.
  EXPECT_EQ(made["members"], nlohmann::json({alice.id, bob.id}));
  EXPECT_EQ(made["enforced"], true);
  EXPECT_EQ(made["role"], "owner");
  const nlohmann::json general = channel_named(made, "general");
  ASSERT_TRUE(general.is_object()) << made.dump();
  EXPECT_EQ(general["default"], true);
  EXPECT_EQ(general["joined"], true);
  EXPECT_EQ(general["public"], true);
  EXPECT_EQ(made["settings"]["default_channels"], nlohmann::json::array({general["id"]}));
  // The creation answers the same JSON as the list does, so the page need not ask again after
  // creating.
  EXPECT_EQ(ok(alice.device, "teams"), nlohmann::json::array({made}));

  // bob gets the workspace with its log (roles apply) and "general".
  ASSERT_TRUE(soon([&] {
    // The order of the tests matters: v is const, and indexing a const value by key needs an
    // object that has the key, so is_object() must come first. Waiting for the view alone would be
    // too little, as the log and the channel are checked for separately.
    const auto v = view(bob.device, team);
    return v.is_object() && v["enforced"] == true && channel_named(v, "general").is_object() &&
           channel_named(v, "general")["joined"] == true;
  })) << view(bob.device, team).dump();
  EXPECT_EQ(view(bob.device, team)["role"], "member");
  EXPECT_EQ(view(bob.device, team)["name"], "Ops");

  // A public channel bob is not in: he asks, alice's device lets him in.
  const nlohmann::json random = ok(alice.device, "team_channel_create",
                                   {{"team", team},
                                    {"name", "#random"},
                                    {"topic", ""},
                                    {"public", true},
                                    {"accounts", nlohmann::json::array()}});
  ASSERT_TRUE(random.is_string());
  const std::string channel = random;
  // An id of the same form that is never this channel's (its first character changed).
  const std::string other_channel = (channel[0] == '0' ? "1" : "0") + channel.substr(1);
  ASSERT_NE(other_channel, channel);
  // bob must know of the channel before he can ask for it; until then his request would be
  // answered like the one for the made-up id.
  ASSERT_TRUE(soon([&] { return channel_named(view(bob.device, team), "random").is_object(); }));
  EXPECT_EQ(bob.device.call("team_channel_join", {{"team", team}, {"channel", other_channel}}),
            bad("that is not a public channel of this workspace"));
  ASSERT_EQ(bob.device.call("team_channel_join", {{"team", team}, {"channel", channel}}), "null");
  EXPECT_EQ(channel_named(view(bob.device, team), "random")["pending"], true);
  ASSERT_TRUE(soon([&] { return channel_named(view(bob.device, team), "random")["joined"] == true; }));
  // Joining again once in sends nothing and answers null.
  EXPECT_EQ(bob.device.call("team_channel_join", {{"team", team}, {"channel", channel}}), "null");

  // Roles: bob made an admin and back; an owner cannot drop their own role.
  ASSERT_EQ(
      alice.device.call("team_set_role", {{"team", team}, {"account", " " + loud + " "}, {"role", "admin"}}),
      "null");
  EXPECT_EQ(view(alice.device, team)["roles"], nlohmann::json({{alice.id, "owner"}, {bob.id, "admin"}}));
  // Waits for the promotion to arrive before alice takes it back, so that bob's device is seen
  // going through both states.
  ASSERT_TRUE(soon([&] { return view(bob.device, team)["role"] == "admin"; }));
  // The role asked for is the one alice already holds, and the change is still refused: an owner's
  // own entry is not theirs to set through this command.
  EXPECT_EQ(alice.device.call("team_set_role", {{"team", team}, {"account", alice.id}, {"role", "owner"}}),
            bad("security: not allowed: an owner dropping their own role (transfer ownership instead)"));
  ASSERT_EQ(alice.device.call("team_set_role", {{"team", team}, {"account", bob.id}, {"role", "member"}}),
            "null");
  // A plain member has no entry at all. Setting the role "member" removes bob from the map instead
  // of storing the word.
  EXPECT_EQ(view(alice.device, team)["roles"], nlohmann::json({{alice.id, "owner"}}));
  ASSERT_TRUE(soon([&] { return view(bob.device, team)["role"] == "member"; }));
  EXPECT_EQ(bob.device.call("team_set_role", {{"team", team}, {"account", bob.id}, {"role", "admin"}}),
            bad("security: not allowed: a role change (admins only)"));
  EXPECT_EQ(alice.device.call("team_transfer", {{"team", team}, {"account", carol.id}}),
            bad(carol.id + " is not in this workspace"));

  // Settings: only what is given, the rest back to defaults, the icon kept; the icon's limit.
  ASSERT_EQ(alice.device.call("team_set_icon", {{"team", team}, {"data", " " + png_b64(49152) + " "}}),
            "null");
  // 49152 bytes is exactly 48 KiB and is accepted, with the spaces around the base64 trimmed. One
  // byte more is refused below.
  EXPECT_EQ(view(alice.device, team)["settings"]["icon"], png_b64(49152));
  EXPECT_EQ(alice.device.call("team_set_icon", {{"team", team}, {"data", png_b64(49153)}}),
            bad("the icon must be a JPEG, PNG or WebP of at most 48 KiB"));
  // A settings change replaces the whole set: "general" was a default channel until now and is
  // gone because it was not named again. The icon is the exception; the one given here is ignored
  // and the stored one stays.
  ASSERT_EQ(alice.device.call("team_set_settings",
                              {{"team", team}, {"settings", {{"invite", "admins"}, {"icon", "ignored"}}}}),
            "null");
  {
    const auto s = view(alice.device, team)["settings"];
    EXPECT_EQ(s["invite"], "admins");
    EXPECT_EQ(s["default_channels"], nlohmann::json::array());
    EXPECT_EQ(s["icon"], png_b64(49152));
  }
  // The cases run in order on the same workspace, and an accepted one replaces what was there.
  // That is why the accepted ones repeat "invite": leaving it out would reset it to everyone and
  // undo the rule bob runs into later. 31536000 is the longest timer accepted here; 0 and 31536001
  // are refused.
  const std::pair<nlohmann::json, app::Answer> settings_cases[] = {
      {{{"default_ttl", 0}}, bad("security: not allowed: an invalid timer")},
      {{{"default_ttl", 31536001}}, bad("security: not allowed: an invalid timer")},
      {{{"default_ttl", 31536000}, {"invite", "admins"}}, "null"},
      {{{"default_channels", {channel, channel}}, {"invite", "admins"}, {"default_ttl", 31536000}}, "null"},
      {{{"default_channels", {other_channel}}}, bad("security: not allowed: invalid default channels")},
  };
  for (const auto& [settings, want] : settings_cases)
    EXPECT_EQ(alice.device.call("team_set_settings", {{"team", team}, {"settings", settings}}), want)
        << settings;
  // The channel was given twice and is kept once. The last case was refused, so the settings of
  // the case before it still stand, the timer included.
  EXPECT_EQ(view(alice.device, team)["settings"]["default_channels"], nlohmann::json({channel}));
  EXPECT_EQ(view(alice.device, team)["settings"]["default_ttl"], 31536000);
  // Clearing the icon touches nothing else, unlike a settings change: the timer set above is still
  // there afterwards.
  ASSERT_EQ(alice.device.call("team_set_icon", {{"team", team}, {"data", nullptr}}), "null");
  EXPECT_TRUE(view(alice.device, team)["settings"]["icon"].is_null());
  EXPECT_EQ(view(alice.device, team)["settings"]["default_ttl"], 31536000);
  // bob's device has to hold the new rule first; otherwise his invitation below could be judged by
  // the old one.
  ASSERT_TRUE(soon([&] { return view(bob.device, team)["settings"]["invite"] == "admins"; }));
  EXPECT_EQ(bob.device.call("team_set_settings", {{"team", team}, {"settings", nlohmann::json::object()}}),
            bad("security: not allowed: a workspace settings change (admins only)"));
  EXPECT_EQ(bob.device.call("team_invite", {{"team", team}, {"accounts", {carol.id}}}),
            bad("security: only admins may invite people to this workspace"));

  // Channel rules: an announcement channel refuses a member's post.
  ASSERT_EQ(alice.device.call("channel_set_posting", {{"channel", channel}, {"posting", "admins"}}), "null");
  // Without this wait bob's post could go out before his device has heard of the rule.
  ASSERT_TRUE(soon([&] { return channel_named(view(bob.device, team), "random")["posting"] == "admins"; }));
  EXPECT_EQ(bob.device.call("send_text", {{"conversation", channel}, {"text", "hello"}}),
            bad("security: only admins post in this announcement channel"));
  EXPECT_EQ(bob.device.call("channel_set_posting", {{"channel", channel}, {"posting", "everyone"}}),
            bad("security: not allowed: a channel settings change (channel or workspace admins only)"));
  ASSERT_EQ(
      alice.device.call("channel_set_admin", {{"channel", channel}, {"account", " " + loud}, {"on", true}}),
      "null");
  EXPECT_EQ(channel_named(view(alice.device, team), "random")["admin"], true);
  ASSERT_TRUE(soon([&] { return channel_named(view(bob.device, team), "random")["admin"] == true; }));
  // The same call was refused a moment ago. bob is still a plain member of the workspace, but
  // administering the channel is enough to change its rules.
  EXPECT_EQ(bob.device.call("channel_set_posting", {{"channel", channel}, {"posting", "everyone"}}), "null");
  ASSERT_EQ(alice.device.call("channel_set_public", {{"channel", channel}, {"public", false}}), "null");
  EXPECT_EQ(channel_named(view(alice.device, team), "random")["public"], false);
  // The workspace's own id is a conversation too, but not one of its channels, so channel commands
  // turn it down.
  EXPECT_EQ(alice.device.call("channel_set_public", {{"channel", team}, {"public", false}}),
            bad("that is not a channel of a workspace with roles"));

  // A threaded reply with a group mention; an edit, a delete for everyone and a moderator's delete.
  const std::string talk = general["id"];
  // The handle is stored as "ops": spaces, both @ signs and the capital are taken off. The member
  // is brought to the same form as any account.
  ASSERT_EQ(alice.device.call("team_set_group", {{"team", team}, {"handle", " @@Ops "}, {"members", {loud}}}),
            "null");
  EXPECT_EQ(view(alice.device, team)["groups"], nlohmann::json({{"ops", {bob.id}}}));
  // A space between the @ and the name is not cleaned away as the outer ones are, so this handle
  // is invalid.
  EXPECT_EQ(alice.device.call("team_set_group", {{"team", team}, {"handle", "@ ops"}, {"members", {bob.id}}}),
            bad("security: not allowed: an invalid user group"));
  std::vector<std::string> crowd;
  // These 51 accounts were never created, and the group is stored all the same. It exists to
  // exceed the mention limit once it is expanded.
  for (int i = 0; i < 51; ++i) crowd.push_back("p" + std::to_string(i) + "@zolt.test");
  ASSERT_EQ(alice.device.call("team_set_group", {{"team", team}, {"handle", "crowd"}, {"members", crowd}}),
            "null");
  const nlohmann::json root =
      ok(alice.device, "send_rich",
         {{"conversation", talk}, {"text", "standup?"}, {"mentions", nlohmann::json::array()}});
  ASSERT_TRUE(root.is_object());
  const std::string root_id = root["id"];
  std::vector<std::string> fifty_one(51, "*");
  // The list is counted as given. Folding the duplicates first would leave a single "*" and let
  // the message through.
  EXPECT_EQ(alice.device.call("send_rich", {{"conversation", talk}, {"text", "x"}, {"mentions", fifty_one}}),
            bad("at most 50 mentions"));
  // One entry in the list, but the group behind it holds 51 people, so the limit applies to the
  // people reached as well.
  EXPECT_EQ(alice.device.call("send_rich", {{"conversation", talk}, {"text", "x"}, {"mentions", {"@crowd"}}}),
            bad("at most 50 mentions"));
  EXPECT_EQ(
      alice.device.call("send_rich", {{"conversation", talk}, {"text", "x"}, {"mentions", {"@nobody"}}}),
      bad("there is no user group @nobody here"));
  EXPECT_EQ(alice.device.call("send_rich", {{"conversation", talk}, {"text", "x"}, {"mentions", {"bob"}}}),
            bad("bob is not user@home or *"));
  // White space is trimmed before the size is checked, which leaves 0 bytes and breaks the lower
  // bound.
  EXPECT_EQ(alice.device.call("send_rich", {{"conversation", talk}, {"text", " \n "}, {"mentions", {"*"}}}),
            bad("messages are 1..16384 bytes"));
  const nlohmann::json reply = ok(
      alice.device, "send_rich",
      {{"conversation", talk}, {"text", "in thread"}, {"thread", root_id}, {"mentions", {" @OPS ", "@ops"}}});
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["thread"], root_id);
  // Both spellings fold into one "@ops", and the group's member follows it. Keeping the handle
  // beside the account lets the text show the group while bob is still mentioned by name.
  EXPECT_EQ(reply["mentions"], nlohmann::json({"@ops", bob.id}));
  EXPECT_EQ(reply["reply"]["id"], root_id);
  // Looks the message up in a fresh listing and answers null JSON when the call fails or the
  // message has not arrived, so it can be polled and indexed like view().
  auto bob_sees = [&](const std::string& id) -> nlohmann::json {
    auto a = bob.device.call("messages", {{"conversation", talk}});
    if (!a) return nullptr;
    for (const auto& m : nlohmann::json::parse(*a))
      if (m["id"] == id) return m;
    return nullptr;
  };
  ASSERT_TRUE(soon([&] { return bob_sees(reply["id"]).is_object(); }));
  EXPECT_EQ(bob_sees(reply["id"])["thread"], root_id);
  // The message names only the group; bob counts as mentioned because the group was expanded to
  // his account.
  EXPECT_EQ(bob_sees(reply["id"])["mentions_me"], true);

  EXPECT_EQ(
      bob.device.call("message_edit", {{"conversation", talk}, {"message", root_id}, {"text", "mine now"}}),
      bad("security: only the author can edit a message"));
  // 16385 bytes is one over the limit, which holds for an edit as it does for a new message.
  EXPECT_EQ(
      alice.device.call("message_edit",
                        {{"conversation", talk}, {"message", root_id}, {"text", std::string(16385, 'e')}}),
      bad("messages are 1..16384 bytes"));
  const nlohmann::json edited =
      ok(alice.device, "message_edit",
         {{"conversation", talk}, {"message", root_id}, {"text", "standup at 10?"}});
  ASSERT_TRUE(edited.is_object());
  EXPECT_EQ(edited["body"], "standup at 10?");
  const nlohmann::json again = ok(alice.device, "message_edit",
                                  {{"conversation", talk}, {"message", root_id}, {"text", "standup at 11?"}});
  // Strictly greater, not equal: two edits made in quick succession must still carry different
  // times.
  EXPECT_GT(again["edited"].get<std::uint64_t>(), edited["edited"].get<std::uint64_t>());
  ASSERT_TRUE(soon([&] { return bob_sees(root_id)["body"] == "standup at 11?"; }));
  // The thread pane: the root, then its replies; pins made within one millisecond keep one order
  // on every device.
  {
    const nlohmann::json thread =
        ok(bob.device, "thread_messages", {{"conversation", talk}, {"root", root_id}});
    ASSERT_EQ(thread.size(), 2u);
    EXPECT_EQ(thread[0]["id"], root_id);
    EXPECT_EQ(thread[1]["id"], reply["id"]);
    // Asked for with a reply as its root, the pane holds that message alone, since nothing answers
    // it.
    const nlohmann::json lone =
        ok(bob.device, "thread_messages", {{"conversation", talk}, {"root", reply["id"]}});
    ASSERT_EQ(lone.size(), 1u);
  }
  ASSERT_EQ(alice.device.call("pin", {{"conversation", talk}, {"message", reply["id"]}, {"on", true}}),
            "null");
  ASSERT_EQ(alice.device.call("pin", {{"conversation", talk}, {"message", root_id}, {"on", true}}), "null");
  ASSERT_EQ(alice.device.call("pin", {{"conversation", talk}, {"message", root_id}, {"on", false}}), "null");
  // Pinning, unpinning and pinning again leaves one pin for the root, not two.
  ASSERT_EQ(alice.device.call("pin", {{"conversation", talk}, {"message", root_id}, {"on", true}}), "null");
  EXPECT_EQ(alice.device.call("pin", {{"conversation", talk}, {"message", "nothing"}, {"on", true}}),
            bad("not found"));
  auto pinned_ids = [&](Device& d) {
    std::vector<std::string> ids;
    for (const auto& m : ok(d, "pinned_messages", {{"conversation", talk}})) ids.push_back(m["id"]);
    return ids;
  };
  // The order is that of pinning, not of sending: the root is the older message but was pinned
  // after the reply both times, so it comes second.
  const std::vector<std::string> want_pins = {reply["id"], root_id};
  EXPECT_EQ(pinned_ids(alice.device), want_pins);
  ASSERT_TRUE(soon([&] { return pinned_ids(bob.device) == want_pins; }))
      << nlohmann::json(pinned_ids(bob.device));
  EXPECT_EQ(
      bob.device.call("message_delete", {{"conversation", talk}, {"message", root_id}}),
      bad("security: only the author (or a channel or workspace admin, in a workspace channel) can delete "
          "this message"));
  const nlohmann::json bobs =
      ok(bob.device, "send_rich",
         {{"conversation", talk}, {"text", "oops"}, {"mentions", nlohmann::json::array()}});
  ASSERT_TRUE(bobs.is_object());
  auto alice_sees = [&](const std::string& id) -> nlohmann::json {
    auto a = alice.device.call("messages", {{"conversation", talk}});
    if (!a) return nullptr;
    for (const auto& m : nlohmann::json::parse(*a))
      if (m["id"] == id) return m;
    return nullptr;
  };
  // alice can only delete what her device holds, so bob's message must have arrived first.
  ASSERT_TRUE(soon([&] { return alice_sees(bobs["id"]).is_object(); }));
  ASSERT_EQ(alice.device.call("message_delete", {{"conversation", talk}, {"message", bobs["id"]}}), "null");
  EXPECT_EQ(alice_sees(bobs["id"])["deleted"], true);
  // The message stays in the list as deleted and names who did it, here the workspace's owner and
  // not the author.
  EXPECT_EQ(alice_sees(bobs["id"])["deleted_by"], alice.id);
  ASSERT_TRUE(soon([&] { return bob_sees(bobs["id"])["deleted"] == true; }));
  ASSERT_EQ(alice.device.call("message_delete", {{"conversation", talk}, {"message", reply["id"]}}), "null");
  // Deleting twice is no error and answers as the first time did. Editing what was deleted is one,
  // so a late edit cannot bring the text back.
  EXPECT_EQ(alice.device.call("message_delete", {{"conversation", talk}, {"message", reply["id"]}}), "null");
  EXPECT_EQ(
      alice.device.call("message_edit", {{"conversation", talk}, {"message", reply["id"]}, {"text", "back"}}),
      bad("that message was deleted"));
  ASSERT_TRUE(soon([&] { return bob_sees(reply["id"])["deleted"] == true; }));

  // The audit trail: for admins only, the workspace's story in order.
  const nlohmann::json audit = ok(alice.device, "team_audit", {{"team", team}});
  ASSERT_TRUE(audit.is_array());
  // Guards the four fixed positions read below; a shorter trail would be indexed past its end.
  ASSERT_GE(audit.size(), 4u);
  EXPECT_EQ(audit[0]["action"], "created");
  EXPECT_EQ(audit[0]["detail"], "created the workspace Ops");
  EXPECT_EQ(audit[0]["by"], alice.id);
  // The workspace is whole ("general" and the first settings) before bob is welcomed, so the trail
  // tells his joining after them.
  EXPECT_EQ(audit[1]["action"], "channel");
  EXPECT_EQ(audit[1]["detail"], "created a public channel");
  EXPECT_EQ(audit[1]["conversation"], general["id"]);
  EXPECT_EQ(audit[2]["action"], "settings");
  EXPECT_EQ(audit[2]["conversation"], team);
  EXPECT_EQ(audit[3]["action"], "member_added");
  EXPECT_EQ(audit[3]["detail"], "added " + bob.id);
  std::vector<std::string> details;
  for (const auto& e : audit) details.push_back(e["detail"]);
  // Only the start of each text is compared, because some entries go on with an account or other
  // detail. Their places in the trail are not checked here.
  for (const char* want :
       {"made " /* bob */, "made a channel announcement-only", "let everyone post in a channel",
        "made a channel private", "set @ops to 1 people", "deleted a message by "})
    EXPECT_NE(std::find_if(details.begin(), details.end(),
                           [&](const std::string& d) { return d.starts_with(want); }),
              details.end())
        << want;
  // Equal times are allowed, as several entries may fall in the same millisecond.
  for (std::size_t i = 1; i < audit.size(); ++i) EXPECT_LE(audit[i - 1]["ts"], audit[i]["ts"]);
  // bob administers a channel at this point, but the trail asks for a role in the workspace
  // itself.
  EXPECT_EQ(bob.device.call("team_audit", {{"team", team}}), bad("security: the audit log is for admins"));

  // A ban also removes; the banned account may come back only through an admin's invitation.
  ASSERT_EQ(alice.device.call("team_invite", {{"team", team}, {"accounts", {carol.id}}}), "null");
  ASSERT_TRUE(soon([&] { return view(carol.device, team).is_object(); }));
  EXPECT_EQ(alice.device.call("team_invite", {{"team", team}, {"accounts", {carol.id}}}),
            bad("they are all in this workspace already"));
  ASSERT_EQ(alice.device.call("team_ban", {{"team", team}, {"account", carol.id}, {"on", true}}), "null");
  EXPECT_EQ(view(alice.device, team)["banned"], nlohmann::json({carol.id}));
  EXPECT_EQ(view(alice.device, team)["members"], nlohmann::json({alice.id, bob.id}));
  // The view turns null on carol's device once the removal reaches it, which shows that she was
  // put out and not merely listed as banned.
  ASSERT_TRUE(soon([&] { return view(carol.device, team).is_null(); }));
  ASSERT_TRUE(soon([&] { return view(bob.device, team)["banned"] == nlohmann::json({carol.id}); }));
  // Lifting the ban adds nobody back.
  ASSERT_EQ(alice.device.call("team_ban", {{"team", team}, {"account", carol.id}, {"on", false}}), "null");
  EXPECT_EQ(view(alice.device, team)["banned"], nlohmann::json::array());
  EXPECT_EQ(view(alice.device, team)["members"], nlohmann::json({alice.id, bob.id}));
  const nlohmann::json later = ok(alice.device, "team_audit", {{"team", team}});
  std::vector<std::string> actions;
  for (const auto& e : later) actions.push_back(e["action"]);
  EXPECT_NE(std::find(actions.begin(), actions.end(), "ban"), actions.end());
  EXPECT_NE(std::find(actions.begin(), actions.end(), "unban"), actions.end());
  // The ban leaves two kinds of entry, "ban" and "member_removed", because it does two things.
  EXPECT_NE(std::find(actions.begin(), actions.end(), "member_removed"), actions.end());

  // carol asks to come back through a 1:1 with bob; alice sees the request and lets her in.
  const nlohmann::json direct =
      ok(carol.device, "start_conversation", {{"accounts", {bob.id}}, {"title", ""}});
  ASSERT_TRUE(direct.is_string());
  const std::string via = direct;
  // The request travels through this conversation, so bob's device must have it before carol uses
  // it.
  ASSERT_TRUE(soon([&] {
    for (const auto& c : ok(bob.device, "conversations"))
      if (c["id"] == via) return true;
    return false;
  }));
  std::string upper = team;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(
      carol.device.call("team_ask", {{"conversation", via}, {"team", team}, {"note", std::string(501, 'n')}}),
      bad("the note is at most 500 characters, one line"));
  EXPECT_EQ(carol.device.call("team_ask", {{"conversation", via}, {"team", team}, {"note", "two\nlines"}}),
            bad("the note is at most 500 characters, one line"));
  // Accounts are folded to small letters, workspace ids are not: the same id in capitals is
  // refused.
  EXPECT_EQ(carol.device.call("team_ask", {{"conversation", via}, {"team", upper}, {"note", ""}}),
            bad("that is not a workspace id"));
  // The workspace's own conversation is no 1:1, and carol is no longer in it.
  EXPECT_EQ(carol.device.call("team_ask", {{"conversation", team}, {"team", team}, {"note", ""}}),
            bad("ask through a 1:1 conversation with a member"));
  EXPECT_EQ(bob.device.call("team_ask", {{"conversation", via}, {"team", team}, {"note", ""}}),
            bad("you are in this workspace already"));
  // 502 characters are sent and 500 remain after trimming, so the limit is measured on the trimmed
  // note. The stored note checked further down has no spaces around it.
  ASSERT_EQ(
      carol.device.call("team_ask",
                        {{"conversation", via}, {"team", team}, {"note", " " + std::string(500, 'p') + " "}}),
      "null");
  {
    const nlohmann::json mine = ok(carol.device, "team_my_asks");
    // The refused attempts above left no trace among her requests.
    ASSERT_EQ(mine.size(), 1u);  // the newest request for the workspace only
    EXPECT_EQ(mine[0]["state"], "pending");
    // On carol's side "via" is the conversation she asked through. In alice's list below the same
    // key holds bob's account, the member who passed the request on.
    EXPECT_EQ(mine[0]["via"], via);
  }
  // alice is not in the 1:1 between carol and bob, so the request reaches her only after bob's
  // device has taken it and handed it on to the workspace.
  ASSERT_TRUE(soon([&] { return ok(alice.device, "team_asks", {{"team", team}}).size() == 1; }));
  {
    const nlohmann::json asks = ok(alice.device, "team_asks", {{"team", team}});
    EXPECT_EQ(asks[0]["account"], carol.id);
    EXPECT_EQ(asks[0]["note"], std::string(500, 'p'));
    EXPECT_EQ(asks[0]["via"], bob.id);
  }
  // bob may not invite (invitations are for admins now): he sees nothing and decides nothing.
  EXPECT_EQ(ok(bob.device, "team_asks", {{"team", team}}), nlohmann::json::array());
  EXPECT_EQ(bob.device.call("team_ask_decide", {{"team", team}, {"account", carol.id}, {"approve", true}}),
            bad("security: only those who may invite decide join requests"));
  EXPECT_EQ(alice.device.call("team_ask_decide",
                              {{"team", team}, {"account", "nobody@zolt.test"}, {"approve", true}}),
            bad("not found"));
  std::string carol_loud = " " + carol.id + " ";
  for (char& c : carol_loud) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(
      alice.device.call("team_ask_decide", {{"team", team}, {"account", carol_loud}, {"approve", true}}),
      "null");
  // A decided request leaves alice's list at once, while carol keeps hers and sees its state
  // change to "approved".
  EXPECT_EQ(ok(alice.device, "team_asks", {{"team", team}}), nlohmann::json::array());
  ASSERT_TRUE(soon([&] { return view(carol.device, team).is_object(); }));
  ASSERT_TRUE(soon([&] {
    const nlohmann::json mine = ok(carol.device, "team_my_asks");
    // The size is tested first because indexing an empty const array is undefined.
    return mine.size() == 1 && mine[0]["state"] == "approved";
  }));

  // Rename, then leave: the only owner stays until ownership is handed on.
  ASSERT_EQ(alice.device.call("team_rename", {{"team", team}, {"name", "# Sales"}}), "null");
  // The new name is cleaned as at creation, "# Sales" becoming "Sales", and the topic is carried
  // over though the call does not give one.
  EXPECT_EQ(view(alice.device, team)["name"], "Sales");
  EXPECT_EQ(view(alice.device, team)["topic"], "the ops room");
  EXPECT_EQ(bob.device.call("team_rename", {{"team", team}, {"name", "Mine"}}),
            bad("security: only admins may rename the workspace"));
  ASSERT_TRUE(soon([&] { return view(bob.device, team)["name"] == "Sales"; }));
  EXPECT_EQ(alice.device.call("team_leave", {{"team", team}, {"leaveChannels", true}}),
            bad("you are the only owner: transfer ownership before leaving"));
  ASSERT_EQ(alice.device.call("team_transfer", {{"team", team}, {"account", bob.id}}), "null");
  // Handing over ownership leaves the former owner an admin, not a plain member, and with another
  // owner in place the departure refused above now succeeds.
  EXPECT_EQ(view(alice.device, team)["role"], "admin");
  ASSERT_EQ(alice.device.call("team_leave", {{"team", team}, {"leaveChannels", false}}), "null");
  EXPECT_TRUE(view(alice.device, team).is_null());
  EXPECT_EQ(ok(alice.device, "teams"), nlohmann::json::array());
  bool kept_channel = false;
  // Leaving with "leaveChannels" false gives up the workspace only; the private channel is still
  // among alice's conversations.
  for (const auto& c : ok(alice.device, "conversations")) kept_channel |= c["id"] == channel;
  EXPECT_TRUE(kept_channel);
  ASSERT_TRUE(soon([&] { return view(bob.device, team)["members"] == nlohmann::json({bob.id, carol.id}); }));
}

// A creation that cannot welcome its people leaves nothing behind: no group without its log.
TEST_F(ServerTest, AWorkspaceWhoseWelcomeIsRefusedIsForgotten) {
  Member alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob");
  // The count is far above what one creation is expected to send, so tries made again are refused
  // as well. What is left of it is cleared before the next creation.
  server->fault({{"path", "/v1/send"}, {"status", 403}, {"error", "refused"}, {"count", 50}});
  auto made = alice.device.call("team_create", {{"name", "Ops"}, {"topic", ""}, {"accounts", {bob.id}}});
  server->clear_faults();
  ASSERT_FALSE(made);
  EXPECT_EQ(ok(alice.device, "teams"), nlohmann::json::array());
  EXPECT_EQ(ok(alice.device, "conversations"), nlohmann::json::array());
  // An empty list on bob's device proves something only once nothing is still on its way to him.
  ASSERT_TRUE(server_holds_nothing_for(*server, bob));
  EXPECT_EQ(ok(bob.device, "conversations"), nlohmann::json::array());
  // The next attempt goes through.
  const nlohmann::json again =
      ok(alice.device, "team_create", {{"name", "Ops"}, {"topic", ""}, {"accounts", {bob.id}}});
  ASSERT_TRUE(again.is_object());
  EXPECT_TRUE(soon([&] { return view(bob.device, again["id"]).is_object(); }));
}

// A channel whose log record cannot be posted welcomes nobody and is forgotten: no member holds a
// channel the workspace's log does not know.
TEST_F(ServerTest, AChannelWhoseLogRecordIsRefusedIsForgotten) {
  Member alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob");
  const nlohmann::json made =
      ok(alice.device, "team_create", {{"name", "Ops"}, {"topic", ""}, {"accounts", {bob.id}}});
  ASSERT_TRUE(made.is_object());
  const std::string team = made["id"];
  ASSERT_TRUE(soon([&] { return channel_named(view(bob.device, team), "general")["joined"] == true; }));
  const auto channels_of = [&](Device& d) {
    std::set<std::string> out;
    for (const auto& c : ok(d, "conversations"))
      if (c["kind"] == "channel") out.insert(c["id"].get<std::string>());
    return out;
  };
  // Taken on alice's device but compared with bob's too: both are in "general" and no other
  // channel, so the sets are equal.
  const std::set<std::string> before = channels_of(alice.device);
  const nlohmann::json args = {
      {"team", team}, {"name", "plans"}, {"topic", ""}, {"public", false}, {"accounts", {bob.id}}};
  // Both send paths refuse, so the log record cannot get through by either of them.
  for (const char* path : {"/v1/send", "/v1/sealed/send"})
    server->fault({{"path", path}, {"status", 403}, {"error", "refused"}, {"count", 50}});
  auto refused = alice.device.call("team_channel_create", args);
  server->clear_faults();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("refused"), std::string::npos) << refused.error();
  EXPECT_EQ(channels_of(alice.device), before);
  EXPECT_EQ(channel_named(view(alice.device, team), "plans"), nullptr);
  ASSERT_TRUE(server_holds_nothing_for(*server, bob));
  EXPECT_EQ(channels_of(bob.device), before);
  // The next attempt goes through, and bob finds it beside what the log says.
  const nlohmann::json again = ok(alice.device, "team_channel_create", args);
  ASSERT_TRUE(again.is_string());
  EXPECT_TRUE(soon([&] { return channel_named(view(bob.device, team), "plans")["joined"] == true; }))
      << view(bob.device, team).dump();
  // Exactly one more than before: the retry added its channel and the refused attempt added none.
  EXPECT_EQ(channels_of(bob.device).size(), before.size() + 1);
}

// The log record of a new channel goes before its welcome: when it cannot be posted (here the
// workspace's group no longer loads on this device), nobody was welcomed and the channel is gone.
TEST_F(ServerTest, AChannelWhoseLogRecordCannotBePostedWelcomesNobody) {
  Member alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob");
  const nlohmann::json made =
      ok(alice.device, "team_create", {{"name", "Ops"}, {"topic", ""}, {"accounts", {bob.id}}});
  ASSERT_TRUE(made.is_object());
  const std::string team = made["id"];
  ASSERT_TRUE(soon([&] { return channel_named(view(bob.device, team), "general")["joined"] == true; }));
  {
    auto session = alice.device.backend->state().current_session();
    // The sync loop runs beside the test and uses the same state, hence the lock. The block ends
    // before the next command so that the lock is free again by then.
    std::lock_guard lock(session->state->lock);
    zolt_client::State& state = session->state->state;
    auto group = zolt_client::load_group(state, team);
    ASSERT_TRUE(group);
    ASSERT_TRUE(state.mls->forget_conversation(**group));
  }
  auto refused = alice.device.call(
      "team_channel_create",
      {{"team", team}, {"name", "plans"}, {"topic", ""}, {"public", false}, {"accounts", {bob.id}}});
  ASSERT_FALSE(refused);
  // The error comes from the device's own group state and not from a server's refusal; no fault is
  // set in this test.
  EXPECT_TRUE(refused.error().text().starts_with("crypto: ")) << refused.error();
  // Counts by title because a creation that failed answers no id to look for.
  const auto titled = [](Device& d, const std::string& title) {
    int n = 0;
    for (const auto& c : ok(d, "conversations")) n += c["title"] == title;
    return n;
  };
  EXPECT_EQ(titled(alice.device, "plans"), 0);
  ASSERT_TRUE(server_holds_nothing_for(*server, bob));
  EXPECT_EQ(titled(bob.device, "plans"), 0);
}

// Names are compared without regard to case: plain byte order would put "Team" before "beta".
// "Team" and "team" are then equal, and the id decides between them.
TEST_F(ServerTest, WorkspacesAreListedByNameThenId) {
  Member alice(*server, dir.path(), "alice");
  std::vector<std::string> ids;
  for (const char* name : {"beta", "Alpha", "Team", "team"}) {
    const nlohmann::json made = ok(alice.device, "team_create",
                                   {{"name", name}, {"topic", ""}, {"accounts", nlohmann::json::array()}});
    ASSERT_TRUE(made.is_object());
    EXPECT_EQ(made["members"], nlohmann::json({alice.id}));
    ids.push_back(made["id"]);
  }
  const nlohmann::json listed = ok(alice.device, "teams");
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["name"], "Alpha");
  EXPECT_EQ(listed[1]["name"], "beta");
  // minmax answers references into ids, which is not changed after this.
  const auto [low, high] = std::minmax(ids[2], ids[3]);
  EXPECT_EQ(listed[2]["id"], low);
  EXPECT_EQ(listed[3]["id"], high);
  // An 80-character name is taken whole.
  const std::string n80(80, 'n');
  const nlohmann::json long_name =
      ok(alice.device, "team_create",
         {{"name", n80}, {"topic", std::string(250, 't')}, {"accounts", nlohmann::json::array()}});
  ASSERT_TRUE(long_name.is_object());
  EXPECT_EQ(long_name["name"], n80);
  // The id of another kind of conversation is no workspace.
  EXPECT_EQ(alice.device.call("team", {{"team", channel_named(long_name, "general")["id"]}}), "null");
}

}  // namespace

namespace {

// An edit answers the message without its attachment's key; the stored copy keeps it.
TEST_F(ServerTest, AnEditAnswersNoAttachmentKey) {
  Member alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob");
  const nlohmann::json chat =
      ok(alice.device, "start_conversation", {{"accounts", {bob.id}}, {"title", "files"}});
  ASSERT_TRUE(chat.is_string());
  const std::string id = chat;
  const nlohmann::json sent =
      ok(alice.device, "send_rich",
         {{"conversation", id}, {"text", "see file"}, {"mentions", nlohmann::json::array()}});
  ASSERT_TRUE(sent.is_object());
  {
    auto session = alice.device.backend->state().current_session();
    std::lock_guard lock(session->state->lock);
    zolt_client::Attachment att;
    att.id = std::string(64, 'a');
    att.key = "c2VjcmV0IGtleSBoZXJl";
    att.name = "plan.pdf";
    // Writes the attachment straight into the stored message, so no upload is needed to have a key
    // worth hiding.
    ASSERT_TRUE(session->state->state.messages.update(id, sent["id"].get<std::string>(),
                                                      [&](zolt_client::Message& m) { m.att = att; }));
  }
  const nlohmann::json edited = ok(alice.device, "message_edit",
                                   {{"conversation", id}, {"message", sent["id"]}, {"text", "see the file"}});
  ASSERT_TRUE(edited.is_object());
  // The key is blanked in the answer while the name stays, so the page can still show which file
  // it is.
  EXPECT_EQ(edited["att"]["key"], "");
  EXPECT_EQ(edited["att"]["name"], "plan.pdf");
  auto session = alice.device.backend->state().current_session();
  std::lock_guard lock(session->state->lock);
  // Read from the store under the lock: blanking the answer must work on a copy, or the file could
  // no longer be opened after an edit.
  EXPECT_EQ(session->state->state.messages.find(id, sent["id"].get<std::string>())->att->key,
            "c2VjcmV0IGtleSBoZXJl");
}

}  // namespace
