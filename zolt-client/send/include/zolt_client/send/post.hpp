#pragma once
// Everything this device says to a conversation's group goes through here: application payloads
// to every other member device, and the commits (and Welcomes) this device makes.
//
// A commit or Welcome is kept in the state database before it leaves: a send that ended without an
// answer, or a device that ended during the send, may have left it with the server, which takes
// one commit per group and epoch. Dropping it could fork the group, so it stays pending (the
// group keeps its pending commit) and the same bytes go out again before anything else is sent in
// that group: the server answers a repeat of the accepted commit with success. A refusal of the
// moment (busy, unavailable) keeps it pending the same way.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/net/records.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline send {

// The group of a conversation id: "not found" unless the id is even-length hex, the engine's
// failure as Crypto.
[[nodiscard]] std::expected<std::unique_ptr<MlsConversation>, Error> load_group(
    State& state, std::string_view conversation_id);

// What the person is told of a commit while the server's answer to it is awaited (a plain line
// the page shows beside the conversation), and the conversation's own line once it is merged.
// With `audit`, the change of members goes into the workspace's audit trail once the commit is
// merged (`take_members_changed`).
struct CommitLines {
  std::optional<std::string> waiting;
  std::optional<std::string> done;
  bool audit = false;
};

// A merged commit's change of members, by account: those it brought in and those it took out.
struct MembersChanged {
  std::string conversation;
  std::vector<std::string> added, removed;
};
// The changes of members that commits marked for the audit trail made when they were merged,
// whoever sent them then (the command at once, or a later send of the kept commit), oldest first;
// taken out of the state, saved with its next save.
std::vector<MembersChanged> take_members_changed(State& state);

// What came of a conversation's kept handshakes sent again.
struct Settled {
  std::string conversation;
  bool merged = false;    // the commit waiting for an answer was taken and merged
  bool welcomed = false;  // a Welcome went out: the devices it adds are in from now on
};

// Before this device encrypts anything into `group`: the state's age settled (state/age.hpp), and
// a group whose old sending state this device may have used leaves it by an empty commit of its
// own with a path, so what follows goes out under keys of a fresh epoch. That commit losing to
// another one while the inbox still holds something is the retryable Network "waits for what the
// server holds for this device" (the round applies it, and the next try commits in the next
// epoch); with nothing left there, the group went on without this device: its copy of the group
// is forgotten, the conversation says so in a line of its own, and every send into it is refused
// for good (Invalid `kMustRejoinText`, state/age.hpp) until it is added again.
[[nodiscard]] std::expected<void, Error> leave_old_sending_state(State& state, const net::Client& api,
                                                                 MlsConversation& group);

// Encrypts the payload in the group's current epoch, saves the state, then delivers it to every
// member device but this one: sealed first, signed for the recipients the sealed send cannot
// reach. Handshakes still waiting in the group are sent first; when that fails, so does the post.
// A reply lost after the request went out is the retryable "the server's answer was lost".
[[nodiscard]] std::expected<void, Error> post_to_conversation(State& state, const net::Client& api,
                                                              MlsConversation& group,
                                                              crypto::ByteView payload);
// The same; `sealed` is handed the encrypted message before the state holding it is saved, so
// what it keeps of it is on disk before the message can leave.
[[nodiscard]] std::expected<void, Error> post_to_conversation(
    State& state, const net::Client& api, MlsConversation& group, crypto::ByteView payload,
    const std::function<void(crypto::ByteView)>& sealed);
// The same with this device among the recipients (`to_self`): its inbox then holds the message
// where the server put it among the others' (state_ops/echoes.hpp).
[[nodiscard]] std::expected<void, Error> post_to_conversation(
    State& state, const net::Client& api, MlsConversation& group, crypto::ByteView payload,
    const std::function<void(crypto::ByteView)>& sealed, bool to_self);

// Keeps the group's pending commit and saves, sends it to `to` with its commit tag, then merges
// it and saves. With nobody in `to` the server still takes the commit for its epoch and queues it
// for no device. A definite refusal (409 among others; a 401 that a freshly signed repeat gets
// too) discards it; a send that ended without an answer, or with a refusal of the moment, keeps
// it pending and leaves it to `resend_handshakes`.
[[nodiscard]] std::expected<void, Error> send_handshake(State& state, const net::Client& api,
                                                        MlsConversation& group, std::vector<std::string> to,
                                                        const MlsCommit& commit);

// The same, then the commit's Welcome to `welcome_to`, kept with the commit before either leaves.
// When the commit's answer is lost the Welcome waits behind it: it goes out once the resent commit
// is merged, and is dropped with the commit if that loses. A Welcome that fails after the merge,
// refused or unanswered, is kept and sent again until it is delivered.
[[nodiscard]] std::expected<void, Error> send_handshake(State& state, const net::Client& api,
                                                        MlsConversation& group, std::vector<std::string> to,
                                                        const MlsCommit& commit,
                                                        std::vector<std::string> welcome_to,
                                                        CommitLines lines = {});

// The Welcome of a commit, sent to the devices it adds. With `tag` the commit is still pending
// and is merged once the server has the Welcome (a group this device has just created); without
// it the commit was already merged. Kept and saved before it leaves, like a commit.
[[nodiscard]] std::expected<void, Error> send_welcome(State& state, const net::Client& api,
                                                      MlsConversation& group, std::vector<std::string> to,
                                                      crypto::ByteView welcome,
                                                      std::optional<net::GroupEpoch> tag,
                                                      CommitLines lines = {});

// Sends again, with the same bytes, every kept handshake of the group. A definite refusal drops a
// commit (and its pending commit and Welcome); a refused Welcome, or a send without an answer,
// stops here with its error and stays kept. A pending commit that was never kept was never sent
// and is discarded. A commit merged here writes its conversation line; `settled` says what came
// of it.
[[nodiscard]] std::expected<void, Error> resend_handshakes(State& state, const net::Client& api,
                                                           MlsConversation& group,
                                                           Settled* settled = nullptr);

// The same for every stored conversation holding such handshakes; failures are logged and
// tried again next time. The conversations where a commit was merged or a Welcome went out.
std::vector<Settled> resend_all_handshakes(State& state, const net::Client& api);

// Whether the group holds a commit of this device (or a conversation's first Welcome) whose
// answer is not known: kept, and sent again until the server takes or refuses it. Its outcome is
// not known, so it is no failure; nothing else is committed in the group meanwhile.
bool commit_unanswered(const State& state, const MlsConversation& group);
// Before another commit in the group: the one still unanswered is sent again first. Whether it
// still is (a later round, or the next success, settles it).
bool still_unanswered(State& state, const net::Client& api, MlsConversation& group,
                      Settled* settled = nullptr);
// Whether a commit of this device (or a conversation's first Welcome) waits for the server's
// answer in any conversation.
bool any_commit_unanswered(const State& state);
// The person's line of the conversation's commit still unanswered, when its operation gave one.
std::optional<std::string> waiting_line(const State& state, std::string_view conversation_id);
// The devices the conversation's commit still unanswered brings in (its Welcome's).
std::vector<std::string> joining_with_unanswered(const State& state, std::string_view conversation_id);

// Drops the handshakes kept for a conversation that this device forgets.
void forget_handshakes(State& state, std::string_view conversation_id);

// The devices a kept Welcome of the conversation still has to reach.
std::vector<std::string> welcome_pending_for(const State& state, std::string_view conversation_id);

// Whether the group (or the conversation's) holds handshakes still to be resent.
bool has_unsent_handshakes(const State& state, const MlsConversation& group);
bool has_unsent_handshakes(const State& state, std::string_view conversation_id);

// The commit tag of a group at an epoch.
net::GroupEpoch commit_tag(const MlsConversation& group, std::uint64_t epoch);

}  // namespace zolt_client::inline send
