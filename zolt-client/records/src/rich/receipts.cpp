#include "zolt_client/rich/receipts.hpp"

namespace zolt_client {

bool ReceiptSettings::delivered_for(std::string_view conversation) const {
  auto it = conversations.find(std::string(conversation));
  if (it != conversations.end() && it->second.delivered) return *it->second.delivered;
  return delivered;
}

bool ReceiptSettings::read_for(std::string_view conversation) const {
  auto it = conversations.find(std::string(conversation));
  if (it != conversations.end() && it->second.read) return *it->second.read;
  return read;
}

}  // namespace zolt_client

// The records of this area, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(ConversationReceipts)
JSONREC_DEFINE(ReceiptSettings)
JSONREC_DEFINE(ReceiptsState)
}  // namespace zolt_client
