/*
 * Covers the small building blocks of a team: role names and who may act on whom, the role map,
 * and the team settings. Role names are strict, and any other spelling is an error. Settings
 * forgive each field separately but not a wrong outer shape. The last test reads settings through
 * a log operation as well, where a repeated field is refused.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "zolt_client/records/team/op.hpp"
#include "zolt_client/records/team/roles.hpp"
#include "zolt_client/records/team/settings.hpp"

namespace zc = zolt_client;
using team_test::value;
using team_test::value_error;

TEST(TeamRole, TextsRoundTripAndRank) {
  // The expected texts include the JSON quotes, so one string serves for both writing and reading.
  const std::pair<zc::TeamRole, const char*> all[] = {{zc::TeamRole::owner, "\"owner\""},
                                                      {zc::TeamRole::admin, "\"admin\""},
                                                      {zc::TeamRole::member, "\"member\""},
                                                      {zc::TeamRole::guest, "\"guest\""}};
  for (auto [role, text] : all) {
    EXPECT_EQ(jsonrec::to_string(role), text);
    EXPECT_EQ(jsonrec::from_value<zc::TeamRole>(value(text)).value(), role);
  }
  EXPECT_EQ(jsonrec::to_string(zc::Allowed::admins), "\"admins\"");
  EXPECT_EQ(jsonrec::to_string(zc::Allowed::everyone), "\"everyone\"");
  // Owners may act on each other, but admins may not. An admin may act on a guest, while a member
  // may not act even on a guest.
  EXPECT_TRUE(zc::may_act_on(zc::TeamRole::owner, zc::TeamRole::owner));
  EXPECT_TRUE(zc::may_act_on(zc::TeamRole::admin, zc::TeamRole::guest));
  EXPECT_FALSE(zc::may_act_on(zc::TeamRole::admin, zc::TeamRole::admin));
  EXPECT_FALSE(zc::may_act_on(zc::TeamRole::member, zc::TeamRole::guest));
  // An account missing from the map counts as a member, not as a guest and not as an error.
  EXPECT_EQ(zc::role_of({{"a@h", zc::TeamRole::guest}}, "b@h"), zc::TeamRole::member);
}

TEST(TeamRole, RefusedForms) {
  // Letter case and a trailing space both matter. An object must hold exactly one key, and its
  // value must be null, so 1 in that place fails.
  for (const char* text : {R"("Admin")", R"("ADMIN")", R"("admin ")", R"({"admin":1})",
                           R"({"admin":null,"owner":null})", "{}", "1", "true", R"(["admin"])", "null"})
    EXPECT_NE(value_error<zc::TeamRole>(text), "") << text;
  EXPECT_EQ(jsonrec::from_value<zc::TeamRole>(value(R"({"admin":null})")).value(), zc::TeamRole::admin);
  EXPECT_EQ(value_error<zc::TeamRole>(R"("boss")"),
            "unknown variant `boss`, expected one of `owner`, `admin`, `member`, `guest`");
  // The empty-object stand-in for null is a form of the buffered road only.
  EXPECT_NE(value_error<zc::TeamRole>(R"({"admin":{}})"), "");
}

TEST(TeamRole, RoleMapWrittenInByteOrder) {
  // The entries are listed out of order; the written map sorts by byte, which puts the capital A
  // first.
  zc::RoleMap m{{"b@h", zc::TeamRole::admin}, {"A@h", zc::TeamRole::guest}, {"a@h", zc::TeamRole::owner}};
  EXPECT_EQ(jsonrec::to_string(m), R"({"A@h":"guest","a@h":"owner","b@h":"admin"})");
  EXPECT_EQ(jsonrec::to_string(zc::RoleMap{}), "{}");
}

TEST(TeamSettings, DefaultsAndWrittenForm) {
  const char* def = R"({"invite":"everyone","create_public":"everyone","create_private":"everyone",)"
                    R"("default_ttl":null,"default_channels":[],"icon":null})";
  // No field is required, so an empty object and an empty array both give the defaults.
  for (const char* text : {"{}", "[]"}) {
    auto s = zc::TeamSettings::from_value(value(text));
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, zc::TeamSettings{});
  }
  EXPECT_EQ(jsonrec::to_string(zc::TeamSettings{}), def);
  // A time of 0 and an empty icon are set values and must not turn into null. The repeated channel
  // must stay repeated.
  team_test::expect_stable(
      zc::TeamSettings{zc::Allowed::admins, zc::Allowed::everyone, zc::Allowed::admins, 0, {"c1", "c1"}, ""});
}

TEST(TeamSettings, ForgivingFields) {
  struct Case {
    const char* text;
    // Named initializers leave the other fields at their defaults, so each case states just what
    // should survive.
    zc::TeamSettings want;
  };
  using A = zc::Allowed;
  // A field that cannot be read takes its default and the read still succeeds. 86400.0 and "86400"
  // are not converted, and 18446744073709551616 is one past the 64-bit range. A single bad element
  // empties default_channels, while duplicates are kept. Repeating the unknown theme does no harm.
  const Case cases[] = {
      {R"({"invite":"admins"})", {A::admins}},
      {R"({"invite":null})", {}},
      {R"({"invite":"Admins"})", {}},
      {R"({"invite":1})", {}},
      {R"({"invite":{"admins":{}}})", {}},
      {R"({"default_ttl":86400})", {.default_ttl = 86400}},
      {R"({"default_ttl":0})", {.default_ttl = 0}},
      {R"({"default_ttl":86400.0})", {}},
      {R"({"default_ttl":-1})", {}},
      {R"({"default_ttl":"86400"})", {}},
      {R"({"default_ttl":true})", {}},
      {R"({"default_ttl":18446744073709551616})", {}},
      {R"({"default_channels":["a","b"]})", {.default_channels = {"a", "b"}}},
      {R"({"default_channels":["a","a"]})", {.default_channels = {"a", "a"}}},
      {R"({"default_channels":["a",5]})", {}},
      {R"({"default_channels":"a"})", {}},
      {R"({"icon":""})", {.icon = ""}},
      {R"({"icon":5})", {}},
      {R"({"theme":"dark","theme":1})", {}},
      {R"(["admins","everyone","admins"])", {A::admins, A::everyone, A::admins}},
      {R"(["admins","admins","admins",7,["x"],"aWNv"])", {A::admins, A::admins, A::admins, 7, {"x"}, "aWNv"}},
  };
  for (const auto& c : cases) {
    auto s = zc::TeamSettings::from_value(value(c.text));
    ASSERT_TRUE(s) << c.text << ": " << s.error().message;
    EXPECT_EQ(*s, c.want) << c.text;
  }
}

TEST(TeamSettings, ShapeErrors) {
  // Forgiveness stops at the outer shape: a value that is neither an object nor an array is an
  // error, null included.
  for (const char* text : {"null", R"("x")", "5", "true"})
    EXPECT_EQ(value_error<zc::TeamSettings>(text).find("expected struct TeamSettings") != std::string::npos,
              true)
        << text;
  // Seven elements for six settings fail, although the first six are valid.
  EXPECT_NE(value_error<zc::TeamSettings>(R"(["admins","admins","admins",null,[],null,1])"), "");
  // Inside a log operation the object is buffered: a repeated field is seen and fails.
  auto op = zc::Op::from_str(R"({"op":"set","settings":{"invite":"admins","invite":"admins"}})");
  ASSERT_FALSE(op);
  EXPECT_NE(op.error().message.find("duplicate field `invite`"), std::string::npos);
}
