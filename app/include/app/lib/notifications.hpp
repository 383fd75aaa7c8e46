// What the desktop shows of a session's sync loop: a ringing call brings the window to the front,
// and each notification decision becomes a desktop notification unless the window has the focus.
// A notification never shows message text: its title names the conversation and its body says
// only what kind of message arrived. The loop itself (zolt_client/sync/loop.hpp) decides the
// order; this is its desktop side.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/host.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/records/message/conversation.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/sync/loop.hpp"

namespace app {

class App;

// The freedesktop sound name asked for a loud notification.
inline constexpr std::string_view kLoudSound = "message-new-instant";

// Notifications through org.freedesktop.Notifications on the session bus. The title (the summary)
// is plain text; the body is escaped as text when the server reads markup. Neither keeps the
// bidirectional controls that reorder what is shown.
std::shared_ptr<Notifier> freedesktop_notifier();

// Set while a call rings; the call commands and the sync loop read it.
std::atomic<bool>& call_ringing();
// A ringing call sets the flag and an ended one clears it; the last of them in the list decides.
void update_call_ringing(const std::vector<zolt_client::ClientEvent>& events);

// The title when it is not blank, else the members joined by ", "; "#" before it for a channel.
std::string conversation_label(const zolt_client::ConversationInfo& c);

// The desktop side of a sync loop of this application: "zolt://net", "zolt://notified" and
// "zolt://events" to the page, the window, the notifier, the conversation labels of the signed-in
// session, and the back-off that `AppState::wake_b` ends early. With the session's API client,
// a back-off while the server gives no answer asks it every few seconds (`kProbeEvery`) whether it
// answers again, and ends as soon as it does.
std::unique_ptr<zolt_client::LoopHost> loop_desktop(
    App& app, std::shared_ptr<const zolt_client::net::Client> api = nullptr);

// How often a back-off asks a silent server whether it answers again, and how long it waits.
inline constexpr std::chrono::seconds kProbeEvery{3};
inline constexpr std::chrono::seconds kProbeLimit{3};

// What the page's connection mark says of a round that failed (after "offline: "): a plain line
// by the failure's kind; its own words go to the log.
std::string offline_line(const zolt_client::Error& why);

}  // namespace app
