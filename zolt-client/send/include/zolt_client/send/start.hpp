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
// details posted as the conversation's first meta (no own system line).
struct Announcer {
  std::function<void(State& state, std::string_view conversation_id)> mark_roster_sent;
  std::function<std::expected<void, Error>(const ConvDetails& details, State& state,
                                           std::string_view conversation_id, MlsConversation& group,
                                           bool own_line)>
      post_meta_line;
};

struct Started {
  std::string id;  // lower-case hex of the group id
  // Named accounts known from earlier whose claim gave no device: they are not in the group, and
  // the conversation's alert says so.
  std::vector<std::string> not_added;
};

// The conversation's accounts as the person gave them: trimmed, A-Z lower-cased, without the
// own account, sorted, once each.
std::vector<std::string> other_accounts(const std::vector<std::string>& accounts, std::string_view own);

// The caller holds the client-state lock for the whole call. A given group id (a workspace's)
// never replaces a stored conversation. A Welcome whose answer was lost stays pending with the
// conversation stored, is resent by the next round, and the call fails with the network error.
std::expected<Started, Error> start_conversation(State& state, const net::Client& api,
                                                 const Announcer& announcer,
                                                 const std::vector<std::string>& accounts,
                                                 std::string_view title,
                                                 const std::optional<ConvDetails>& details,
                                                 std::optional<crypto::ByteView> group_id);

}  // namespace zolt_client::inline send
