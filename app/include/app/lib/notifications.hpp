// What the desktop shows after each successful sync round: a ringing call brings the window to the
// front, and each notification decision becomes a desktop notification unless the window has the
// focus. A notification never shows message text: its title names the conversation and its body
// says only what kind of message arrived.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/host.hpp"
#include "zolt_client/message/conversation.hpp"
#include "zolt_client/payload/events.hpp"

namespace app {

class App;

// The freedesktop sound name asked for a loud notification.
inline constexpr std::string_view kLoudSound = "message-new-instant";

// Notifications through org.freedesktop.Notifications on the session bus. Title and body are
// escaped as text when the server reads markup.
std::shared_ptr<Notifier> freedesktop_notifier();

// Set while a call rings; the call commands and the sync loop read it.
std::atomic<bool>& call_ringing();

// The title when it is not blank, else the members joined by ", "; "#" before it for a channel.
std::string conversation_label(const zolt_client::ConversationInfo& c);
// "Task request", "Mention" or "New message" for a decision's reason word.
std::string_view notification_title(std::string_view reason);

// Runs on the sync loop's thread after a successful round, with the round's events in order:
// updates the call flag, fronts the window for a ringing call, emits "zolt://net" "online", shows
// the notifications, emits one "zolt://notified" per decision and then "zolt://events".
void after_sync_round(App& app, const std::vector<zolt_client::ClientEvent>& events);

}  // namespace app
