#pragma once
// Own-device sync: what the account's other devices report of the user's own state (read marks,
// reminders and scheduled messages, receipt settings, workspace-mode and conversation
// preferences, saved messages, forgotten conversations), applied under last-writer rules after
// the incoming values are cleaned. Only the account's own devices, whose keys match their pins,
// may change this state.

#include <functional>
#include <jsonrec/generic.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "zolt_client/records/message/attachment.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/rich/later.hpp"
#include "zolt_client/records/workspace/prefs.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline state {

// The sender of an own-device sync payload as the dispatcher checked it.
struct OwnSyncSender {
  std::string account;  // "account@home" of the sending device
  // The sending member's key is the one pinned for its device: the identity check passed.
  bool key_pinned = false;
};

// What the layers above the state hand in: the attachment check of the attachment store, the
// removal of a saved message with its saved file, leaving a conversation that is still active
// here, and the workspace layer's taking of newer workspace-mode preferences (cleaned, stored
// when newer; whether they were stored). Without them an attachment is not kept, a saved message
// is removed without touching files, an active conversation is not forgotten and workspace-mode
// preferences are not taken.
struct OwnSyncServices {
  std::function<std::optional<Attachment>(const Attachment&)> normalize_attachment;
  std::function<bool(State&, std::string_view message_id)> unsave_message;
  std::function<std::vector<ClientEvent>(State&, std::string_view conversation_id)> leave;
  std::function<bool(WorkspacePrefs& stored, WorkspacePrefs incoming)> import_workspace_prefs;
};

// Applies one own-device sync payload that arrived through `conversation_id`; the events for the
// page. It never fails: a payload of another account, of an unpinned device, of an unknown kind
// or with data that does not read changes nothing. Stamps are kept as the other device wrote
// them; one too far ahead of this clock drops the payload (base/stamps.hpp). The caller holds the
// client-state lock and saves.
std::vector<ClientEvent> apply_own_sync(State& state, std::string_view conversation_id,
                                        const OwnSyncSender& sender, std::string_view what,
                                        const nlohmann::json& data, const OwnSyncServices& services = {});

// The merge of one reminder / scheduled message by id: a newer `updated` replaces (a sent
// scheduled message only by another sent one); a new id is refused once 500 are held. Whether
// the later state changed.
bool merge_reminder(LaterState& later, Reminder reminder);
bool merge_scheduled(LaterState& later, Scheduled scheduled);

}  // namespace zolt_client::inline state
