#pragma once
// A message sent again names its earlier sends whose outcome is not known, whatever road it takes
// (a text from the outbox, receipts still pending, a reaction, an edit, a deletion or details asked
// again, a workspace's records posted again): each send of what a payload carries
// (`payload::carried`) is kept under it before the message can leave, named by every later send of
// the same (`payload::naming`), and let go once a send that named it is taken. A send refused for
// good never left: it is let go at once. Kept per conversation, at most 1000 sends (the oldest go).
// The sends into a group go through `post_to_conversation`, `rich_send::send_direct` and the
// workspace log's own post, which each keep and settle one of these per message.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline send {

class SentAgain {
 public:
  // What `payload` carries into the conversation, and the earlier sends of the same kept so far.
  // Under the client-state lock, like every member below.
  SentAgain(State& state, std::string_view conversation, crypto::ByteView payload);

  // The payload to encrypt: naming the earlier sends, or as it was given.
  crypto::ByteView payload() const;
  // Keeps this send (its epoch and generation, read from the encrypted message) before the state
  // holding the advanced group is saved.
  void keep(const MlsConversation& group, crypto::ByteView message);
  // What came of the send. Taken: the sends it named and this one go. Refused for good: this one
  // goes. Not known (no answer, an answer that could not be read, a refusal of the moment): all
  // stay, to be named by the next send.
  void settle(const std::expected<void, Error>& outcome);
  // Encrypted but never handed to the server: this one goes.
  void not_sent();

  // The sends this one names.
  const std::vector<payload::SentAs>& named() const { return named_; }

 private:
  void forget(bool with_named);

  State& state_;
  std::string conversation_;
  std::vector<std::string> keys_;
  std::vector<payload::SentAs> named_;
  std::vector<std::string> legacy_;  // records of an earlier version that named a text's sends
  crypto::ByteView given_;
  std::optional<crypto::Bytes> naming_;
  std::optional<payload::SentAs> own_;
};

}  // namespace zolt_client::inline send
