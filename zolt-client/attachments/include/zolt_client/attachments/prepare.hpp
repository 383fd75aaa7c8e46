#pragma once
// The road from a chosen file to a queued, encrypted upload: the description is checked, the
// plaintext sealed into a ".up-" file of the store on the blocking pool, and everything the upload
// and the message need kept as a pending upload in a new outbox item, which the outbox then sends.
// The messaging core owns the posting rule, the outbox and its sending; it hands them in through
// `OutboxSteps`, so this layer stays below it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "zolt_client/attachments/io.hpp"
#include "zolt_client/attachments/transfer.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/records/rich/upload.hpp"
#include "zolt_client/state/client.hpp"

namespace zolt_client::attachments {

struct OutgoingAttachment {
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::optional<crypto::Bytes> thumb;
  std::optional<std::uint32_t> w, h;
  std::optional<std::uint64_t> dur;  // milliseconds
  std::optional<std::string> caption;
  std::optional<std::string> note;    // "voice", "video" or "gif"
  std::optional<crypto::Bytes> wave;  // one byte a sample
};

// The note and waveform to store: note absent or exactly "gif", "voice" or "video"; the wave as
// standard base64. Invalid with the text the page shows otherwise.
struct CheckedNote {
  std::optional<std::string> note;
  std::optional<std::string> wave;
};
[[nodiscard]] std::expected<CheckedNote, Error> check_note(const OutgoingAttachment& out);

// What the messaging core does for the preparation, each under the caller's client-state lock
// except `send_item`, which locks by itself.
struct OutboxSteps {
  // Whether the person may post in the conversation.
  std::function<std::expected<void, Error>(const State&, std::string_view conversation)> check_can_post;
  // Appends the item and saves; refuses (deleting the sealed file) when the outbox is full.
  std::function<std::expected<void, Error>(State&, std::string item_id, std::string conversation,
                                           std::optional<std::string> reply_to, PendingUpload upload)>
      add_upload;
  // Uploads and posts the item: the sent message, Queued for a retryable failure, or the error.
  std::function<std::expected<Message, Error>(const state::ClientHandle&, std::string item_id,
                                              const Progress& progress)>
      send_item;
};

struct Outgoing {
  std::string conversation;
  std::unique_ptr<ByteSource> source;  // the plaintext, consumed
  OutgoingAttachment file;
  std::optional<std::string> reply_to;
  bool forwarded = false;
};

// Checks, seals, queues and hands the item to the outbox's send; that send's result.
[[nodiscard]] std::expected<Message, Error> prepare_upload(const state::ClientHandle& session, Outgoing out,
                                                           const OutboxSteps& steps,
                                                           const Progress& progress);

}  // namespace zolt_client::attachments
