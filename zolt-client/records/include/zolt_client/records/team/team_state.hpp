// The root of the workspace records a device keeps: the `teams` member of the saved state. Every
// field reads leniently and the record as a whole too, so short of malformed JSON the
// workspace state never stops the state from opening.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/kept.hpp"
#include "zolt_client/records/rich/bookmarks.hpp"
#include "zolt_client/records/rich/later.hpp"
#include "zolt_client/records/team/asks.hpp"
#include "zolt_client/records/team/log_store.hpp"
#include "zolt_client/records/team/people.hpp"

namespace zolt_client::inline records {
// A channel this account asked to join and is waiting to be added to.
struct Pending {
  std::string team;
  std::uint64_t ts = 0;  // when the request was sent, unix milliseconds

  friend bool operator==(const Pending&, const Pending&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Pending)
};

// A queued job adding one person who asked to join a channel.
struct JoinJob {
  std::string team;
  std::string channel;
  std::string account;
  std::uint64_t due = 0;  // unix milliseconds
  std::uint8_t tries = 0;

  friend bool operator==(const JoinJob&, const JoinJob&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(JoinJob)
};

struct TeamState {
  std::map<std::string, Pending> pending;          // channel id
  std::vector<JoinJob> jobs;                       // in queueing order
  std::map<std::string, std::string> sent_own;     // workspace id to directory digest
  std::map<std::string, std::string> sent_roster;  // workspace id to roster digest
  LogStore log;
  PeopleState people;
  AskStore asks;
  LaterState later;
  FindState find;

  jsonrec::Misses unread;  // stored fields (or the whole value) that did not read

  static constexpr std::size_t max_jobs = 500;

  friend bool operator==(const TeamState&, const TeamState&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(TeamState)

  // The value of `teams` at the reader's position: a syntax error fails, anything else that
  // does not read gives the default state (keeping the value for the next save).
  [[nodiscard]] static jsonrec::Result<TeamState> read_or_default(jsonrec::Source& s);
  static TeamState read_or_default(const nlohmann::json& v) {
    return read_or_keep<TeamState>(v, "TeamState");
  }
};

}  // namespace zolt_client::inline records
