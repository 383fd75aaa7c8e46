#pragma once
// A conversation's shared details (title, kind, topic, archiving, its workspace, the public
// flag), kept alike on every member device by per-field stamps: a value replaces the stored one
// when its stamp is newer, or equal with a greater value, so concurrent changes settle the same
// way in any order. For a conversation a workspace log governs, the log stays the authority.
// The caller holds the client-state lock; a send gives it up at its network wait only where the
// operation says so (`ReleaseAtNetwork`), as `send_meta_change` does.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/conversation.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state/received.hpp"

namespace zolt_client::team::workspace_mode {

// The stored conversation: "not found", or "you are no longer in this conversation".
[[nodiscard]] std::expected<ConversationInfo, Error> active_conversation(const State& state,
                                                                         std::string_view conversation);

// Applies `fields` stamped `stamp` under the field-stamp rule and returns the lines to write
// (title, topic, archived), each beginning with `label`; no lines without a label. Neither
// cleans the values nor writes the lines.
std::vector<std::string> meta_lines(State& state, std::string_view conversation, const ConvDetails& fields,
                                    std::uint64_t stamp, std::optional<std::string_view> label);

// A local change: sent first with a stamp newer than every stored stamp of the changed fields,
// applied only once sent (lines beginning "You" when `lines`), then saved.
[[nodiscard]] std::expected<void, Error> post_meta_line(State& state, const net::Client& api,
                                                        std::string_view conversation, MlsConversation& group,
                                                        const ConvDetails& changes, bool lines);
// The same after checking the conversation and loading its group.
[[nodiscard]] std::expected<void, Error> set_meta_field(State& state, const net::Client& api,
                                                        std::string_view conversation,
                                                        const ConvDetails& changes);
// `set_meta_field` as one operation of the client's: it takes the client-state lock, releases it at
// the network and sends in the conversation's turn. With `excuse`, a failure worth retrying fails
// nothing and is handed to it (where a workspace log's record takes the change to every member's
// device anyway). `then` runs after the change, in the same turn and under the lock, unless the
// change failed.
[[nodiscard]] std::expected<void, Error> send_meta_change(const state::ClientHandle& client,
                                                          std::string_view conversation,
                                                          const ConvDetails& changes,
                                                          const std::function<void(const Error&)>& excuse,
                                                          const std::function<void(State&)>& then = {});

// A received meta change from `sender` (a device identity) of `account`. Never fails: values
// that break their rule are dropped field by field. For a governed conversation the change is
// judged on the conversation as it was before it: a rename of the workspace or a change of a
// channel's flags without the right is reported, a change of its workspace or kind without the
// right is ignored, and the log's state is imposed again afterwards.
std::vector<ClientEvent> apply_meta(const Received& in, const payload::Meta& meta);

// Sends every stamped field again with the oldest of their stamps; nothing to send succeeds.
[[nodiscard]] std::expected<void, Error> announce_meta(State& state, const net::Client& api,
                                                       std::string_view conversation);

// Records the group's current roster as already told the meta; nothing for an unknown group.
void note_meta_announced(State& state, std::string_view conversation);
// Whether the group's current roster was told the meta.
bool meta_announced(State& state, std::string_view conversation);

// What starting a conversation hands the workspace layer: the new roster recorded as told, and
// the conversation's first details posted with `post_meta_line` (no own lines). `api` must
// outlive the announcer.
Announcer announcer(const net::Client& api);

// Whether the conversation is active and any of its six details carries a stamp.
bool has_settings(const ConversationInfo& conversation);

// Sync-round step: on every roster change of a conversation with settings, its first member
// device announces them again; the others record the roster. Saves when it recorded something;
// failures are warnings.
void announce_settings(State& state, const net::Client& api, std::vector<ClientEvent>& events);

}  // namespace zolt_client::team::workspace_mode
