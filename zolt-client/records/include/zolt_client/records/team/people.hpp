// The people side of workspaces: member profiles and presence with the time each was set, the
// own presence and the markers of when it and the own profile were last sent. Every field reads
// leniently, so nothing inside `people` can stop the state from loading.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <string>

#include "zolt_client/base/kept.hpp"
#include "zolt_client/records/payload/presence.hpp"

namespace zolt_client::inline records {

struct MemberProfile {
  std::string display_name;
  std::string title;
  std::string pronouns;
  std::string time_zone;  // IANA name
  std::string status_emoji;
  std::string status_text;
  std::optional<std::uint64_t> status_until;  // unix milliseconds; none: the status has no end

  friend bool operator==(const MemberProfile&, const MemberProfile&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(MemberProfile)
};

// A value with the time it was set (unix milliseconds); `v` is read strictly.
template <class V>
struct Stamped {
  V v{};
  std::uint64_t ts = 0;

  friend bool operator==(const Stamped&, const Stamped&) = default;

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<Stamped>("Stamped", field("v", &Stamped::v), field("ts", &Stamped::ts));
  }
  JSONREC_METHODS(Stamped)
};

struct PeopleState {
  using Profiles = std::map<std::string, std::map<std::string, Stamped<MemberProfile>>>;
  using PresenceMap = std::map<std::string, std::map<std::string, Stamped<Presence>>>;

  Profiles profiles;     // workspace id to account to profile
  PresenceMap presence;  // workspace id to account to presence
  Presence my_presence = Presence::offline;
  bool share_presence = true;
  std::uint64_t presence_sent = 0;                         // unix milliseconds; 0: never
  std::map<std::string, std::string> profile_sent_roster;  // workspace id to roster digest

  jsonrec::Misses unread;  // stored fields that did not read, written back by the next save

  friend bool operator==(const PeopleState&, const PeopleState&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(PeopleState)

  // Never fails: a value whose shape does not read gives the default record (its text kept).
  static PeopleState read_or_default(const nlohmann::json& v) {
    return read_or_keep<PeopleState>(v, "PeopleState");
  }
};

}  // namespace zolt_client::inline records
