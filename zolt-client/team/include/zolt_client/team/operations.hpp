#pragma once
// The operations behind the workspace pages: one checked change of the signed log, the settings,
// creating a channel, inviting people with a role and removing people. Each takes the signed-in
// session's handle and locks the client state itself, so the caller must not hold the lock; it
// lets go of it at every network wait (network_wait.hpp), once what the send needs is on disk,
// and looks up again after the wait what it read before. A workspace made before roles has no log: creating
// channels, inviting members and removing people work there without role checks, and every
// other change refuses.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/team/op.hpp"
#include "zolt_client/records/team/roles.hpp"
#include "zolt_client/records/team/settings.hpp"
#include "zolt_client/send/kept_ops.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team {

// A copy of the settings of the workspace's log; none without one.
std::optional<TeamSettings> settings_snapshot(const state::ClientHandle& client, std::string_view team);

// Replaces the settings (adjacent repeats of a default channel dropped) through one checked change.
[[nodiscard]] std::expected<void, Error> update_settings(const state::ClientHandle& client,
                                                         std::string_view team, TeamSettings settings);

// Checks `op` against the log as this device holds it and appends it: "this workspace was made
// before roles were enforced" without a log, security "not allowed: {}" with the refusal. The
// record is kept and saved under the lock, then posted with the lock released; a post that fails
// leaves it to the round to send again, and the change stands (the workspace view counts it as
// `unsent` meanwhile).
[[nodiscard]] std::expected<void, Error> authorize_and_append(const state::ClientHandle& client,
                                                              std::string_view team, const Op& op);
// The same with the client-state lock already held by the caller, the post included.
[[nodiscard]] std::expected<void, Error> authorize_and_append(State& state, const net::Client& api,
                                                              std::string_view team, const Op& op);
// The checks and the kept record alone, under the caller's lock; `send_kept` posts it afterwards
// without the lock.
[[nodiscard]] std::expected<void, Error> authorize_and_keep(State& state, std::string_view team,
                                                            const Op& op);
// Posts the workspace's records not yet sent; takes the lock itself and sends without it. A failure
// is a warning: the round sends them again.
void send_kept(const state::ClientHandle& client, std::string_view team);

// Edits a copy of the log's settings and appends it (as `update_settings`) in one hold of the
// lock, so a settings change that arrives between the read and the append is not reverted.
// `edit` refusing ends the call with its error; without a log: "this workspace was made before
// roles were enforced".
using SettingsEdit = std::function<std::expected<void, Error>(TeamSettings& settings)>;
[[nodiscard]] std::expected<void, Error> change_settings(const state::ClientHandle& client,
                                                         std::string_view team, const SettingsEdit& edit);

// What a new conversation of a workspace needs of the meta: its roster recorded as told, then its
// details posted as its first meta. For `start_conversation`.
Announcer announcer(const net::Client& api);

// Sets a conversation's disappearing-message timer, taking the client-state lock itself: the
// messaging layer above this one provides it.
using SetTimer = std::function<std::expected<void, Error>(
    const state::ClientHandle& client, std::string_view conversation, std::optional<std::uint64_t> timer)>;

// Forgets a conversation this device made (its group, its record), under the caller's lock: the
// messaging layer above this one provides it.
using Forget = std::function<void(State& state, const net::Client& api, std::string_view conversation)>;

// A new channel: its id, and while a step of its making waits for the server's answer, what the
// person is told ("Creating #news with bob@zolt.test… this finishes when the server answers").
struct MadeChannel {
  std::string id;
  std::optional<std::string> waiting;
};

// A new channel of the workspace holding `accounts` (all already in the workspace), registered in
// its log and, when the workspace has one, given its default timer. `default_` marks the
// workspace's first channel in its directory. The group starts with this account's devices alone;
// its record is appended to the log before anyone else is welcomed, so nobody holds a channel the
// log does not know. The channel is kept from its start until it is whole: a step whose answer is
// not known (the record's post, the commit that adds the people) leaves it waiting, and the round
// (`finish_kept_channels`) or the same creation asked again (the same workspace, name, topic,
// kind and people), which answers the same channel, goes on from there. A refusal on the first try
// makes `undo` forget the group (a record already stored stays in the log) and is the result;
// "not on ZOLT yet (or out of keys): {}" when some accounts had no device to add.
[[nodiscard]] std::expected<MadeChannel, Error> create_channel(const state::ClientHandle& client,
                                                               const SetTimer& set_timer,
                                                               std::string_view team, std::string_view name,
                                                               std::optional<std::string> topic, bool public_,
                                                               const std::vector<std::string>& accounts,
                                                               bool default_, const Forget& undo = {});
// The round's step without the lock: each channel kept while its making waits taken on, each in
// its turn when free. A "team" and a "members" event for each one finished.
std::vector<ClientEvent> finish_kept_channels(const state::ClientHandle& client, const SetTimer& set_timer);
// What the person is told of the channel while its making waits; none once it is whole.
std::optional<std::string> channel_waiting(const State& state, std::string_view channel);

// Adds the devices of `accounts` to the workspace group with `role` (owner refused: ownership is
// transferred), unbanning first where an admin may, then to the default channels unless guests.
// The invitation is a kept operation (kept_ops.hpp) from before its first send: the log's records
// it needs, the commit that adds the people and their Welcome, the log and the details sent to
// them, each default channel, then the line and the directory. While a step waits for the server
// (no answer, or a refusal of the moment) the answer is what the person is told ("Adding
// carol@zolt.test… this finishes when the server answers"), and a round (or the same invitation
// asked again, which answers it while under way or just done) carries on from there. A refusal
// for good of the command's own commit ends it as the call's error.
[[nodiscard]] std::expected<std::optional<std::string>, Error> invite(
    const state::ClientHandle& client, std::string_view team, const std::vector<std::string>& accounts,
    TeamRole role);

// Where a kept invitation (or a new workspace's welcome of its people) stands once taken on.
struct InviteStep {
  enum Stage { waiting, done, refused, gone } stage = done;
  std::string line;            // waiting: what the person is told
  std::optional<Error> error;  // refused
};
// Takes the kept invitation (kind "invite"; "workspace" for a new workspace's people, who get no
// line) as far as it goes now, under the caller's lock (let go at the network) in the workspace
// group's turn, and saves. `first`: the command's own try, where the add's failure ends it.
InviteStep carry_on_invite(State& state, const net::Client& api, const KeptOp& op, bool first);
// The round's step without the lock: each invitation and new workspace's welcome under way taken
// on, each in its workspace's turn when free. A "team" and a "members" event for each one finished.
std::vector<ClientEvent> finish_kept_invites(const state::ClientHandle& client);

// Takes the accounts out of the workspace group and its channels, each one only when this account
// could ban it; the log keeps those removed as guests. The removal from the workspace group is kept
// from before its commit is made: one whose send got a refusal of the moment is made again by the
// round (`work_removals`) and the call succeeds; one whose answer is not known waits, and the call
// answers the person's line ("Removing carol@zolt.test… this finishes when the server answers"):
// the round (or the same removal asked again, which waits with it meanwhile) settles it and then
// does what it owes (the log, the audit trail, the directory). Then every channel of the
// workspace this device is in, at once; the other devices take the person out of the rest.
[[nodiscard]] std::expected<std::optional<std::string>, Error> remove_people(
    const state::ClientHandle& client, std::string_view team, const std::vector<std::string>& accounts);

// Bans (`on`) or lifts the ban of the account (normal form) through one checked log change; a
// ban of someone in the workspace then takes them out of it as `remove_people` does, answering its
// line while its commit waits. That removal is owed from the moment the ban stands: when its send
// fails it is made again by the round and the ban still stands (the view counts it as `unsent`
// meanwhile); only a refusal that another attempt would meet again is the call's error.
[[nodiscard]] std::expected<std::optional<std::string>, Error> ban(const state::ClientHandle& client,
                                                                   std::string_view team,
                                                                   const std::string& account, bool on);
// A failure a later attempt may not meet: no answer, an answer that could not be read, or a
// refusal of the moment (a conflict, a busy server).
bool worth_retrying(const Error& e);

}  // namespace zolt_client::team
