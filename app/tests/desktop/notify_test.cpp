// Desktop notifications through the freedesktop service, served by python3-dbusmock's
// notification daemon in a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/lib/notifications.hpp"

namespace {

struct NotifyCall {
  std::string app, summary, body, sound;
};

GDBusConnection* bus() {
  static GDBusConnection* b = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return b;
}

GVariant* mock_call(const char* method, GVariant* args, const char* type) {
  return g_dbus_connection_call_sync(
      bus(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
      method, args, type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// The Notify calls the daemon received.
std::vector<NotifyCall> notify_calls() {
  std::vector<NotifyCall> out;
  GVariant* reply = mock_call("GetCalls", nullptr, "(a(tsav))");
  if (!reply) return out;
  GVariantIter* calls = nullptr;
  g_variant_get(reply, "(a(tsav))", &calls);
  guint64 ts;
  const gchar* method;
  GVariantIter* args;
  while (g_variant_iter_loop(calls, "(t&sav)", &ts, &method, &args)) {
    if (std::string(method) != "Notify") continue;
    std::vector<GVariant*> a;
    GVariant* v;
    while ((v = g_variant_iter_next_value(args))) {
      GVariant* inner = g_variant_get_variant(v);
      g_variant_unref(v);
      a.push_back(inner);
    }
    NotifyCall c;
    if (a.size() == 8) {
      c.app = g_variant_get_string(a[0], nullptr);
      c.summary = g_variant_get_string(a[3], nullptr);
      c.body = g_variant_get_string(a[4], nullptr);
      const gchar* sound = nullptr;
      if (g_variant_lookup(a[6], "sound-name", "&s", &sound)) c.sound = sound;
    }
    for (GVariant* x : a) g_variant_unref(x);
    out.push_back(std::move(c));
  }
  g_variant_iter_free(calls);
  g_variant_unref(reply);
  return out;
}

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* s = std::getenv("ZOLT_TEST_SESSION");
    if (!s || std::string(s) != "notifications")
      GTEST_SKIP() << "runs inside tests/desktop/run-session.sh notifications";
    ASSERT_NE(bus(), nullptr);
    GVariant* r = mock_call("ClearCalls", nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  }
  // Reloads the daemon with the given capabilities.
  void capabilities(const char* caps) {
    GVariant* r = mock_call("Reset", nullptr, nullptr);
    if (r) g_variant_unref(r);
    GVariantBuilder params;
    g_variant_builder_init(&params, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&params, "{sv}", "capabilities", g_variant_new_string(caps));
    r = mock_call("AddTemplate", g_variant_new("(sa{sv})", "notification_daemon", &params), nullptr);
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  }
};

// The summary is plain text to every server: escaping it showed "Tom &amp; Jerry". Only the body
// is markup, on a server that reads it.
TEST_F(Notifications, SummaryIsPlainTextBodyIsEscapedForAMarkupServerAndLoudAsksForTheSound) {
  auto n = app::freedesktop_notifier();
  ASSERT_TRUE(n->notify("<b>Bob</b> & <a href=\"x\">co</a>", "New <i>message</i> & more", true));
  ASSERT_TRUE(n->notify("Quiet", "Mention", false));
  auto calls = notify_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].app, "ZOLT");
  EXPECT_EQ(calls[0].summary, "<b>Bob</b> & <a href=\"x\">co</a>");
  EXPECT_EQ(calls[0].body, "New &lt;i&gt;message&lt;/i&gt; &amp; more");
  EXPECT_EQ(calls[0].sound, std::string(app::kLoudSound));
  EXPECT_EQ(calls[1].summary, "Quiet");
  EXPECT_EQ(calls[1].sound, "");
}

// A title of a peer's choosing reads in the order it was written: no bidirectional control of it
// reaches the notification, whatever the server reads.
TEST_F(Notifications, BidiControlsOfATitleDoNotReachTheNotification) {
  const struct {
    const char* title;
    const char* shown;
  } cases[] = {
      {"\xE2\x80\xAE"
       "fdp.exe",
       "fdp.exe"},  // U+202E right-to-left override
      {"Bank \xE2\x80\xAB"
       "x\xE2\x80\xAC",
       "Bank x"},  // U+202B embedding, U+202C pop
      {"a\xE2\x81\xA7"
       "b\xE2\x81\xA9"
       "c\xE2\x81\xA6"
       "d\xE2\x81\xA8",
       "abcd"},  // U+2066-2069 isolates
      {"\xE2\x80\x8F"
       "x\xE2\x80\x8E"
       "y\xD8\x9C",
       "xy"},  // U+200F, U+200E, U+061C marks
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D Tom & Jerry",
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D Tom & Jerry"},  // right-to-left letters stay
  };
  for (const char* caps : {"body body-markup", "body"}) {
    capabilities(caps);
    if (GVariant* r = mock_call("ClearCalls", nullptr, nullptr)) g_variant_unref(r);
    auto n = app::freedesktop_notifier();
    for (const auto& c : cases) ASSERT_TRUE(n->notify(c.title, "New message", false)) << c.title;
    auto calls = notify_calls();
    ASSERT_EQ(calls.size(), std::size(cases)) << caps;
    for (std::size_t i = 0; i < std::size(cases); ++i)
      EXPECT_EQ(calls[i].summary, cases[i].shown) << caps << " " << i;
  }
}

TEST_F(Notifications, PlainTextServerGetsTheTextAsItIs) {
  capabilities("body");
  auto n = app::freedesktop_notifier();
  ASSERT_TRUE(n->notify("A & B", "New message", false));
  auto calls = notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "A & B");
}

}  // namespace
