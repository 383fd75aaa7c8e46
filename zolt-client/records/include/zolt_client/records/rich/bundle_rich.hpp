// The rich part of a link or backup bundle: what a new device takes over from the exporting one.
#pragma once

#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zolt_client/records/message/saved.hpp"
#include "zolt_client/records/rich/profile.hpp"
#include "zolt_client/records/rich/receipts.hpp"
#include "zolt_client/records/rich/rich_state.hpp"
#include "zolt_client/records/workspace/prefs.hpp"

namespace zolt_client::inline records {

struct BundleRich {
  JSONREC_ENTRIES(BundleRich)
  std::map<std::string, SavedItem> saved;
  ReceiptSettings settings;
  std::map<std::string, Avatar> profiles;  // other accounts' pictures
  std::optional<Avatar> my_avatar;
  std::optional<WorkspacePrefs> ws;  // only when the preferences were ever saved

  friend bool operator==(const BundleRich&, const BundleRich&) = default;

  static constexpr auto json_table();

  void serialize(std::string& out) const;
  // Reads the `rich` member of a bundle; a value that does not read gives the default.
  static BundleRich from_value(const nlohmann::json& v);

  // The exporting side: `ws` is given only when the preferences were saved at least once.
  static BundleRich build(const RichState& state, const WorkspacePrefs& ws);

  // The importing side, for everything but `ws` (cleaned by the import first): saved messages not yet held
  // are added, newer receipt settings replace the local ones, and pictures not older than the local ones are
  // taken.
  void merge_into(RichState& state) const;
};

}  // namespace zolt_client::inline records
