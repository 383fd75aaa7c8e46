#include "app/lib/notifications.hpp"

#include <map>
#include <mutex>

#include "app/lib/app.hpp"
#include "app/lib/status.hpp"
#include "zolt_client/lib/log.hpp"
#include "zolt_client/message/text.hpp"

namespace app {

std::atomic<bool>& call_ringing() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::string conversation_label(const zolt_client::ConversationInfo& c) {
  std::string label;
  if (!zolt_client::text::is_blank(c.title)) {
    label = c.title;
  } else {
    for (const auto& m : c.members) {
      if (!label.empty()) label += ", ";
      label += m;
    }
  }
  return c.kind == zolt_client::ConvKind::channel ? "#" + label : label;
}

std::string_view notification_title(std::string_view reason) {
  if (reason == "task" || reason == "task_request" || reason == "request") return "Task request";
  if (reason == "mention" || reason == "keyword" || reason == "channel" || reason == "here") return "Mention";
  return "New message";
}

void after_sync_round(App& app, const std::vector<zolt_client::ClientEvent>& events) {
  using zolt_client::CallState;
  bool ringing = false;
  std::vector<const zolt_client::ClientEvent::Notify*> items;
  for (const auto& e : events) {
    if (const auto* call = std::get_if<zolt_client::ClientEvent::Call>(&e.value)) {
      if (call->call.state == CallState::ringing) {
        call_ringing().exchange(true);
        ringing = true;
      } else if (call->call.state == CallState::ended) {
        call_ringing().exchange(false);
      }
    } else if (const auto* n = std::get_if<zolt_client::ClientEvent::Notify>(&e.value)) {
      items.push_back(n);
    }
  }
  if (ringing) app.host().show_main_window();
  app.emit(kNetEvent, "\"online\"");

  if (!items.empty()) {
    const bool focused = app.host().main_window_focused();
    std::map<std::string, std::string, std::less<>> labels;
    bool signed_in = false;
    {
      AppState& st = app.state();
      std::lock_guard session_lock(st.session_mutex);
      if (st.session) {
        signed_in = true;
        std::lock_guard state_lock(st.session->state->lock);
        for (const auto& [id, conv] : st.session->state->state.conversations)
          labels.emplace(id, conversation_label(conv));
      }
    }
    // Signed out while the round ran: the round's notifications are dropped.
    for (const auto* item : signed_in ? items : decltype(items){}) {
      NotifiedEvent report{item->conversation, item->id, item->loud, item->reason, false, ""};
      if (focused) {
        report.detail = kWindowFocused;
      } else {
        auto it = labels.find(item->conversation);
        const std::string title = it == labels.end() ? std::string("ZOLT") : it->second;
        auto shown = app.notifier().notify(title, notification_title(item->reason), item->loud);
        if (shown) {
          report.shown = true;
        } else {
          zolt_client::log::warn("app::notifications", "notification: " + shown.error());
          report.detail = shown.error();
        }
      }
      std::string payload;
      report.serialize(payload);
      app.emit(kNotifiedEvent, std::move(payload));
    }
  }
  if (!events.empty()) app.emit(kEventsEvent, zolt_client::events_json(events));
}

}  // namespace app
