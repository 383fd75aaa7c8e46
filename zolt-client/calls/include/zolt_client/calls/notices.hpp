#pragma once
// Recording notices: every device in a call is told before a recording starts and when it stops.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/client.hpp"

namespace zolt_client::calls {

// Announces that this device starts (`on`) or stops recording the call to every member device of
// its conversation, before anything is recorded. A start is refused until the call is active and
// while a participant's app cannot show the notice ("{}'s ZOLT app is too old to show a recording
// notice, so this call can't be recorded"), or a member's keys changed; nothing is sent then. A
// repeated start, or a stop while not recording, sends nothing and answers no events. Otherwise
// the line "You started/stopped recording the call" and the call's record, saved.
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> send_recording_notice(
    const state::ClientHandle& session, std::string_view call, bool on);
// A notice from `sender`, applied to this device's table; the caller saves.
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> apply_recording_notice(
    State& state, std::string_view conversation, const MlsConversation& group, const std::string& sender,
    std::string_view call, bool on);

}  // namespace zolt_client::calls
