/*
 * Pins the exact JSON text of the status record and the notified event, key order included, then
 * has each record read back and written again, so writer and reader must agree on one form.
 */
#include "app/lib/status.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

using app_test::expect_stable;
using app_test::json;

TEST(StatusInfo, SignedOutWritesNullsAndEveryKey) {
  app::StatusInfo s;
  s.api = "https://api.zolt.example";
  // Only api was set: the unset account, device and fingerprint are written as null, not left out,
  // and the version comes from the record's default, so this literal changes with it.
  EXPECT_EQ(
      json(s),
      R"({"signed_in":false,"account":null,"device":null,"fingerprint":null,)"
      R"("insecure_storage":false,"version":"0.14.9","api":"https://api.zolt.example","older_copy":false})");
  expect_stable(s);
}

TEST(StatusInfo, SignedInWritesTheSession) {
  // Filled by position, so a field added or moved in the record shifts these values. The empty api
  // is written as "", not null.
  app::StatusInfo s{true, "ann@home.example", "ann@home.example/desk", "1234 5678", true, "0.14.9", "", true};
  EXPECT_EQ(json(s), R"({"signed_in":true,"account":"ann@home.example","device":"ann@home.example/desk",)"
                     R"("fingerprint":"1234 5678","insecure_storage":true,"version":"0.14.9","api":"",)"
                     R"("older_copy":true})");
  expect_stable(s);
}

TEST(NotifiedEvent, Forms) {
  struct Case {
    app::NotifiedEvent event;
    const char* text;
  };
  // The raw literals hold backslashes as written: the id c"2 must come out as c\"2, and the line
  // break in the last detail as \n.
  const Case cases[] = {
      {{"c1", "m1", true, "direct", true, ""},
       R"({"conversation":"c1","id":"m1","loud":true,"reason":"direct","shown":true,"detail":""})"},
      {{"c1", "m2", false, "mention", false, std::string(app::kWindowFocused)},
       R"({"conversation":"c1","id":"m2","loud":false,"reason":"mention","shown":false,"detail":"window focused"})"},
      {{"c\"2", "m3", false, "all", false, "dbus: no\nservice"},
       R"({"conversation":"c\"2","id":"m3","loud":false,"reason":"all","shown":false,"detail":"dbus: no\nservice"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(c.event), c.text);
    expect_stable(c.event);
  }
}
