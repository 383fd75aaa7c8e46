// Desktop notifications through the freedesktop notification service of the session bus.
#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/lib/notifications.hpp"
#include "jsonrec/utf8.hpp"

namespace app {
namespace {

constexpr int kCallTimeoutMs = 5000;

struct Unref {
  void operator()(GDBusConnection* o) const { g_object_unref(o); }
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
template <class T>
using Own = std::unique_ptr<T, Unref>;

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "notification failed";
  if (error) g_error_free(error);
  return text;
}

// The body is markup on a server that reads it, so text from peers in it is escaped; the summary
// is plain text to every server.
std::string escape(std::string_view text) {
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

bool bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// A conversation's title without the bidirectional controls that would reorder what the person
// reads ("\u202Efdp.exe" shows as "exe.pdf"): outside the page nothing isolates it. Bytes that
// are not UTF-8 stay for the bus to refuse.
std::string without_bidi_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = at;
    const auto c = jsonrec::utf8::next(text, next);
    if (!c) {
      out += text[at++];
      continue;
    }
    if (!bidi_control(*c)) out.append(text.substr(at, next - at));
    at = next;
  }
  return out;
}

class FreedesktopNotifier final : public Notifier {
 public:
  std::expected<void, std::string> notify(std::string_view title, std::string_view body, bool loud) override {
    GError* error = nullptr;
    Own<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return std::unexpected(take_error(error));

    const bool markup = body_markup(bus.get());
    const std::string summary = without_bidi_controls(title);
    const std::string plain_body = without_bidi_controls(body);
    const std::string text = markup ? escape(plain_body) : plain_body;

    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (loud)
      g_variant_builder_add(&hints, "{sv}", "sound-name",
                            g_variant_new_string(std::string(kLoudSound).c_str()));
    GVariant* args =
        g_variant_new("(susssasa{sv}i)", "ZOLT", 0u, "", summary.c_str(), text.c_str(), nullptr, &hints, -1);
    Own<GVariant> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error));
    if (!reply) return std::unexpected(take_error(error));
    return {};
  }

 private:
  // Asked of the service once, at the first notification it answers; until then the text is
  // escaped, the safe side.
  bool body_markup(GDBusConnection* bus) {
    {
      std::lock_guard l(m_);
      if (markup_) return *markup_;
    }
    auto asked = has_body_markup(bus);
    if (!asked) return true;
    std::lock_guard l(m_);
    markup_ = *asked;
    return *asked;
  }

  static std::optional<bool> has_body_markup(GDBusConnection* bus) {
    GError* error = nullptr;
    Own<GVariant> reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
    if (!reply) {
      g_clear_error(&error);
      return std::nullopt;
    }
    GVariantIter* caps = nullptr;
    g_variant_get(reply.get(), "(as)", &caps);
    bool found = false;
    const gchar* cap = nullptr;
    while (g_variant_iter_loop(caps, "&s", &cap))
      if (std::string_view(cap) == "body-markup") found = true;
    g_variant_iter_free(caps);
    return found;
  }

  std::mutex m_;
  std::optional<bool> markup_;
};

}  // namespace

std::shared_ptr<Notifier> freedesktop_notifier() {
  return std::make_shared<FreedesktopNotifier>();
}

}  // namespace app
