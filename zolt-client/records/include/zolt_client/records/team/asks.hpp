// Join requests: those received for each workspace, those this device relayed, and the user's own.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <string>
#include <vector>

#include "zolt_client/base/kept.hpp"

namespace zolt_client::inline records {

// Moves only from pending to approved or denied.
enum class JoinState : std::uint8_t { pending, approved, denied };
constexpr auto json_words(JoinState) {
  return jsonrec::words<JoinState>(
      "JoinState",
      {{JoinState::pending, "pending"}, {JoinState::approved, "approved"}, {JoinState::denied, "denied"}});
}

struct JoinRequest {
  std::string account;  // the asker, in normal form; also its key
  std::string note;
  std::string via;       // the member who relayed it
  std::uint64_t ts = 0;  // unix milliseconds

  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(JoinRequest)
};

struct MyJoinRequest {
  std::string team;
  std::string name;  // from the answer; empty until one arrives
  std::string via;   // the 1:1 conversation the request went through
  JoinState state = JoinState::pending;
  std::uint64_t ts = 0;

  friend bool operator==(const MyJoinRequest&, const MyJoinRequest&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(MyJoinRequest)
};

struct AskStore {
  std::map<std::string, std::map<std::string, JoinRequest>> pending;  // workspace id, asker
  std::map<std::string, std::map<std::string, std::string>> relays;   // workspace id, asker, conversation
  std::vector<MyJoinRequest> mine;                                    // oldest first

  jsonrec::Misses unread;  // stored fields that did not read, written back by the next save

  static constexpr std::size_t max_pending = 200;  // per workspace
  static constexpr std::size_t max_mine = 100;

  friend bool operator==(const AskStore&, const AskStore&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(AskStore)

  // The answer of `team_asks`: the requests of one workspace in ascending order of account.
  std::string asks_json(const std::string& team) const;
  // The answer of `team_my_asks`: `mine` as stored.
  std::string my_asks_json() const;
};

}  // namespace zolt_client::inline records
