#pragma once
// Starting a conversation: a new MLS group holding this device, every device of the named
// accounts and the account's own other devices, welcomed through the server, and its stored
// record. The only place where groups are created.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/conv_kind.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline send {

// The details of a conversation announced to its members; every field optional.
struct ConvDetails {
  std::optional<std::string> title;
  std::optional<std::string> topic;
  std::optional<std::string> team;
  std::optional<bool> archived;
  std::optional<bool> public_;
  std::optional<ConvKind> kind;

  friend bool operator==(const ConvDetails&, const ConvDetails&) = default;
};

// What the workspace layer does for a new conversation. It sits above posting, so the callers
// that start conversations hand it in: the roster recorded as already announced, then the
// details posted as the conversation's first meta (no own system line). For a conversation
// whose Welcome waits for the server's answer the details are kept on this device and told with
// `announce_details` once the Welcome is out; an add tells them to its newcomers the same way.
struct Announcer {
  std::function<void(State& state, std::string_view conversation_id)> mark_roster_sent;
  std::function<std::expected<void, Error>(const ConvDetails& details, State& state,
                                           std::string_view conversation_id, MlsConversation& group,
                                           bool own_line)>
      post_meta_line;
  std::function<void(const ConvDetails& details, State& state, std::string_view conversation_id)>
      keep_details;
  std::function<std::expected<void, Error>(State& state, std::string_view conversation_id)> announce_details;
  // Whether its members, as the group holds them now, were told the details.
  std::function<bool(State& state, std::string_view conversation_id)> details_told;
};

struct KeptOp;

struct Started {
  std::string id;  // lower-case hex of the group id
  // Named accounts known from earlier whose claim gave no device: they are not in the group, and
  // the conversation's alert says so.
  std::vector<std::string> not_added;
  // The Welcome waits for the server's answer: the conversation is stored and kept, and a later
  // round (or the same start asked again) sends it again; its outcome is not known, no failure.
  bool waiting = false;
  // A step of it is still to be done (its details told): a later round does it.
  bool under_way = false;
};

// "Starting the conversation with {accounts}… this finishes when the server answers".
std::string starting_line(const std::vector<std::string>& accounts);
// "Creating #{title} with {accounts}… this finishes when the server answers" ("with" and the
// accounts only when there are some).
std::string creating_line(std::string_view title, const std::vector<std::string>& accounts);
// The line of a start with these details: a channel's is `creating_line`.
std::string starting_line(const std::vector<std::string>& accounts, std::string_view title,
                          const std::optional<ConvDetails>& details);

// The conversation's accounts as the person gave them: trimmed, A-Z lower-cased, without the
// own account, sorted, once each.
std::vector<std::string> other_accounts(const std::vector<std::string>& accounts, std::string_view own);

// The caller holds the client-state lock for the whole call. A given group id (a workspace's)
// never replaces a stored conversation. Without a given group id the start is a kept operation
// (kept_ops.hpp): the conversation is stored with its details (kind, title, topic) and the
// operation before its Welcome leaves; a Welcome whose answer is not known (none, one that could
// not be read, a refusal of the moment) stays pending and the start waits (`waiting`); details
// whose post fails are told later; the round carries on what is left (`carry_on_starts`). The
// same start asked again while under way or just done (the same people, title, kind and topic)
// is that conversation, taken on from where it stands, and nothing is claimed. With a given group
// id a Welcome whose answer was lost stays pending and the call fails with the network error.
[[nodiscard]] std::expected<Started, Error> start_conversation(State& state, const net::Client& api,
                                                               const Announcer& announcer,
                                                               const std::vector<std::string>& accounts,
                                                               std::string_view title,
                                                               const std::optional<ConvDetails>& details,
                                                               std::optional<crypto::ByteView> group_id);

// Where a kept start stands once taken on: its Welcome still waits for the server's answer, its
// details wait to be told, it is done, or it is gone (its Welcome refused for good, or the
// conversation left meanwhile).
enum class StartState { welcome_waits, details_wait, done, gone };

// Takes the kept start as far as it goes now, under the caller's lock (let go at the network
// where it allows) in its conversation's turn, and saves.
StartState carry_on_start(State& state, const net::Client& api, const Announcer& announcer, const KeptOp& op);
// The round's part: each start under way whose conversation's turn is free, taken on; the
// conversations finished now.
std::vector<std::string> carry_on_starts(State& state, const net::Client& api, const Announcer& announcer);

}  // namespace zolt_client::inline send
