// What the client could not send yet: texts whose first attempt failed, and attachment uploads.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zolt_client/base/kept.hpp"
#include "zolt_client/message/task.hpp"
#include "zolt_client/rich/upload.hpp"

namespace zolt_client {

// The extras of a rich text.
struct OutRich {
  std::optional<std::string> thread;
  std::vector<std::string> mentions;
  std::optional<TaskRequest> request;

  friend bool operator==(const OutRich&, const OutRich&) = default;

  static constexpr auto json_table() {
    using jsonrec::field;
    using O = OutRich;
    return jsonrec::record<O>("OutRich", field("thread", &O::thread).or_default(),
                              field("mentions", &O::mentions).or_default(),
                              field("request", &O::request).or_default());
  }
  JSONREC_RECORD(OutRich)
};

struct OutboxItem {
  std::string id;  // the queued message's id
  std::string conversation;
  std::uint64_t created = 0;   // unix milliseconds
  std::uint32_t tries = 0;     // failed attempts so far
  std::uint64_t next_try = 0;  // unix seconds; 0 is due at once
  std::string error;
  std::optional<std::string> text;
  std::optional<std::string> reply_to;
  std::optional<PendingUpload> upload;
  std::optional<OutRich> rich;

  jsonrec::Misses unread;

  friend bool operator==(const OutboxItem&, const OutboxItem&) = default;

  // The outbox never holds more items than this.
  static constexpr std::size_t max_items = 200;

  static constexpr auto json_table() {
    using jsonrec::field;
    using O = OutboxItem;
    return keep_unread(
        jsonrec::record<O>("OutboxItem", field("id", &O::id), field("conversation", &O::conversation),
                           field("created", &O::created), field("tries", &O::tries).or_default(),
                           field("next_try", &O::next_try).or_default(),
                           field("error", &O::error).or_default(), field("text", &O::text).or_default(),
                           field("reply_to", &O::reply_to).or_default(),
                           field("upload", &O::upload).or_default(), field("rich", &O::rich).lenient()),
        &O::unread);
  }
  JSONREC_RECORD(OutboxItem)
};

}  // namespace zolt_client
