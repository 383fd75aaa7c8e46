#pragma once
// The one road by which a text message enters a conversation: plain texts, replies, thread
// replies, mentions, task requests, forwards and attachment messages. The caller holds the
// client-state lock; a caller that lets its network waits release it (`ReleaseAtNetwork`) has the
// key renewal's commit and the message leave without it, each once what it needs is on disk.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/records/message/attachment.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/records/message/reply.hpp"
#include "zolt_client/records/message/task.hpp"
#include "zolt_client/records/rich/outbox.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::rich_send {

struct Post {
  std::string conversation;  // 32 lower-case hex digits: the group id
  std::string from;          // the signed-in device identity
  std::string body;          // its length is the caller's check
  std::optional<Attachment> att;
  std::optional<ReplyRef> reply;
  bool forwarded = false;
  std::optional<std::string> id;  // none: a new one
  std::optional<std::string> thread;
  std::vector<std::string> mentions;
  std::optional<TaskRequest> request;
  // When the person typed it (unix milliseconds): a text sent again from the outbox keeps it, and
  // its timer runs from it, as the receivers' do; none is now.
  std::optional<std::uint64_t> ts;
  // The message waits in the outbox under its id until it is sent: the sent message takes the
  // waiting item's place in the same save.
  bool replaces_waiting = false;
};

// A post of `body` from this device into `conversation`, under `id` (none: a new one), quoting the
// stored message `reply_to` (an unknown one is left out), with the thread, mentions and task
// request of `rich`.
[[nodiscard]] Post make_post(const State& state, std::string conversation, std::string body,
                             std::optional<std::string> id = std::nullopt,
                             const std::optional<std::string>& reply_to = std::nullopt,
                             const std::optional<OutRich>& rich = std::nullopt);

// Checks the person may post, refuses while a member's key change waits for acceptance, renews
// this device's keys when the last renewal is over 7 days old (a failed renewal only logs),
// encrypts and delivers the text payload to every other member device, asks the server to drop
// an uploaded attachment's blob with the message, keeps the message and saves. The sent message.
//
// Once the payload has left the device the message counts as sent: a failing final save is
// logged and the message is still answered (the next save writes it), since a caller that saw
// an error would send it again and every member would get it twice. With `later` the final save
// is taken but not written: the caller writes it once the client-state lock is released, before
// it answers.
[[nodiscard]] std::expected<Message, Error> post_message(State& state, const net::Client& api, Post post,
                                                         std::optional<PendingSave>* later = nullptr);

}  // namespace zolt_client::rich_send
