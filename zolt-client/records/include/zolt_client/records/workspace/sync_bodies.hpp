// The bodies of the own-device sync records that carry one conversation's preferences
// ("conv_prefs") or only its id ("conv_forget"). Unknown members are ignored.
#pragma once

#include <jsonrec/jsonrec.hpp>
#include <string>

#include "zolt_client/records/message/conv_prefs.hpp"

namespace zolt_client::inline records {

struct ConvPrefsData {
  std::string conversation;
  ConvPrefs prefs;

  friend bool operator==(const ConvPrefsData&, const ConvPrefsData&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(ConvPrefsData)
};

struct ConvForgetData {
  std::string conversation;

  friend bool operator==(const ConvForgetData&, const ConvForgetData&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(ConvForgetData)
};

}  // namespace zolt_client::inline records
