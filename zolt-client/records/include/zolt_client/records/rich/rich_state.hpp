// The rich-messaging state of the account, kept in the saved state as the `rich` member of `Saved`.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/kept.hpp"
#include "zolt_client/records/message/saved.hpp"
#include "zolt_client/records/rich/outbox.hpp"
#include "zolt_client/records/rich/profile.hpp"
#include "zolt_client/records/rich/receipts.hpp"
#include "zolt_client/records/rich/upload.hpp"

namespace zolt_client::inline records {

struct RichState {
  JSONREC_ENTRIES(RichState)
  std::map<std::string, SavedItem> saved;  // saved message id to item
  ReceiptsState receipts;
  ProfileState profile;
  std::vector<BlobExpiry> blob_expiries;             // expiries still to set, in queue order
  std::vector<std::string> blob_deletes;             // own blobs still to delete, in queue order
  std::map<std::string, std::string> ttl_announced;  // conversation id to roster digest
  std::map<std::string, std::uint32_t> gaps;         // conversation id to partial sends
  std::vector<OutboxItem> outbox;

  jsonrec::Misses unread;

  friend bool operator==(const RichState&, const RichState&) = default;

  static constexpr auto json_table();

  // Writes the record for the saved state; members kept from a failed read go back unchanged.
  void serialize(std::string& out) const;
  void serialize(jsonrec::Writer& w) const;
  // Reads the `rich` member of `Saved` from its parsed value; a value that does not read gives
  // the default record (keeping the value for the next save).
  static RichState from_value(const nlohmann::json& v);
  // The same from the member's text: only malformed JSON text is an error.
  [[nodiscard]] static jsonrec::Result<RichState> from_str(std::string_view text);
};

}  // namespace zolt_client::inline records
