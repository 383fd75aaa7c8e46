// What the client could not send yet: texts whose first attempt failed, and attachment uploads.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zolt_client/base/kept.hpp"
#include "zolt_client/records/message/task.hpp"
#include "zolt_client/records/rich/upload.hpp"

namespace zolt_client::inline records {

// The extras of a rich text.
struct OutRich {
  std::optional<std::string> thread;
  std::vector<std::string> mentions;
  std::optional<TaskRequest> request;

  friend bool operator==(const OutRich&, const OutRich&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(OutRich)
};

struct OutboxItem {
  std::string id;  // the queued message's id
  std::string conversation;
  std::uint64_t created = 0;   // unix milliseconds
  std::uint32_t tries = 0;     // failed attempts so far
  std::uint64_t next_try = 0;  // unix seconds; 0 is due at once
  std::string error;
  // The kind of the last failure as the page's code word ("network", "server", ...); empty
  // before any, and in items kept before it was recorded.
  std::string code;
  std::optional<std::string> text;
  std::optional<std::string> reply_to;
  std::optional<PendingUpload> upload;
  std::optional<OutRich> rich;

  jsonrec::Misses unread;

  friend bool operator==(const OutboxItem&, const OutboxItem&) = default;

  // The outbox never holds more items than this.
  static constexpr std::size_t max_items = 200;

  static constexpr auto json_table();
  JSONREC_RECORD(OutboxItem)
};

}  // namespace zolt_client::inline records
