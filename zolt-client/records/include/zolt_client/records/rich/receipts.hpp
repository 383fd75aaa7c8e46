// Delivery and read receipts: the account's settings, per-conversation overrides, and the
// receipts still to be sent.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zolt_client/base/kept.hpp"

namespace zolt_client::inline records {

// One conversation's override; an unset field follows the global setting.
struct ConversationReceipts {
  std::optional<bool> delivered;
  std::optional<bool> read;

  friend bool operator==(const ConversationReceipts&, const ConversationReceipts&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(ConversationReceipts)
};

struct ReceiptSettings {
  bool delivered = true;
  bool read = false;
  std::map<std::string, ConversationReceipts> conversations;
  std::uint64_t updated = 0;  // unix milliseconds; 0 means never changed

  jsonrec::Misses unread;

  friend bool operator==(const ReceiptSettings&, const ReceiptSettings&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(ReceiptSettings)

  // The effective settings of one conversation.
  bool delivered_for(std::string_view conversation) const;
  bool read_for(std::string_view conversation) const;
};

struct ReceiptsState {
  using Pending = std::map<std::string, std::set<std::string>>;  // conversation id to message ids

  ReceiptSettings settings;
  Pending pending_delivered;
  Pending pending_read;
  std::uint64_t last_flush = 0;  // in memory only

  jsonrec::Misses unread;
  bool flushing = false;  // in memory only: a flush is sending (without the lock)
  // In memory only: a task of its own sends them (receipts::flush then leaves them to it), so that
  // no round waits on a receipt's send.
  bool background = false;

  static constexpr std::size_t max_pending = 2000;  // ids per conversation and kind

  friend bool operator==(const ReceiptsState&, const ReceiptsState&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(ReceiptsState)
};

}  // namespace zolt_client::inline records
