// What a device keeps of its workspaces' signed logs: per workspace the records, the accepted
// chain and the state folded from it, plus the audit trail and the bookkeeping of recovery,
// strikes, leavers and log requests. `LogStore` reads each field leniently; the records inside
// it are strict, so an error there empties the whole field that holds them.
#pragma once

#include <any>
#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zolt_client/base/kept.hpp"
#include "zolt_client/records/team/record.hpp"
#include "zolt_client/records/team/roles.hpp"
#include "zolt_client/records/team/settings.hpp"

namespace zolt_client::inline records {

struct ChannelRules {
  bool public_ = false;
  bool archived = false;
  Allowed posting = Allowed::everyone;
  std::vector<std::string> admins;  // the channel's own admins, order and repeats kept
  std::string creator;

  friend bool operator==(const ChannelRules&, const ChannelRules&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(ChannelRules)
};

// A workspace as its log defines it. The empty state is the default record.
struct LogState {
  std::string name;
  std::string topic;
  RoleMap roles;  // owners, admins and guests only
  TeamSettings settings;
  std::set<std::string> bans;
  std::map<std::string, ChannelRules> channels;
  std::map<std::string, std::vector<std::string>> groups;  // handle to members in order

  friend bool operator==(const LogState&, const LogState&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(LogState)
};

// What the last re-fold of a log learnt, kept beside the log in memory so that the next re-fold
// starts where the records taken since can change the outcome. Derived data: never written or
// read, copied with the log, and ignored when logs are compared.
struct FoldMemo {
  std::any value;
  friend bool operator==(const FoldMemo&, const FoldMemo&) { return true; }
};

struct TeamLog {
  std::map<std::string, SignedRecord> recs;  // record id to record, chained or not
  std::vector<std::string> chain;            // accepted record ids, genesis first; empty: no log
  LogState state;                            // after applying `chain` in order
  // Ids of this device's own records that lost and were made anew or dropped, oldest first: a
  // copy that comes back in another device's log is not taken again, so the change is not made
  // a second time. Only the newest `max_retired` are kept.
  std::vector<std::string> retired;
  FoldMemo memo;  // the re-fold's own; not stored

  static constexpr std::size_t max_retired = 1000;

  friend bool operator==(const TeamLog&, const TeamLog&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(TeamLog)

  // The record id the next record names as its `prev` (empty when there is no log).
  std::string head() const { return chain.empty() ? std::string() : chain.back(); }
  bool is_retired(const std::string& id) const;
  void retire(std::string id);
};

struct AuditEntry {
  std::uint64_t ts = 0;  // unix milliseconds
  std::string by;
  std::string action;  // "member_added", "member_removed", "unauthorised", "recovered", "message_deleted"
  std::string detail;
  std::string conversation;

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(AuditEntry)

  // The answer of `team_audit`: a JSON array of entries in list order.
  static std::string list_json(const std::vector<AuditEntry>& entries);
};

// A job that puts a conversation's membership back after an unauthorised change.
struct Recover {
  // Accounts to add back; for an account that kept another device, the removed device's identity.
  std::set<std::string> re_add;
  std::set<std::string> drop;
  std::string offender;
  std::uint64_t due = 0;  // unix milliseconds
  std::uint8_t tries = 0;

  friend bool operator==(const Recover&, const Recover&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Recover)
};

struct LogStore {
  std::map<std::string, TeamLog> logs;                   // workspace id
  std::map<std::string, Recover> recover;                // conversation id
  std::map<std::string, std::set<std::string>> left;     // conversation id to accounts
  std::map<std::string, std::uint32_t> strikes;          // "{conversation} {account}"
  std::map<std::string, std::vector<AuditEntry>> audit;  // workspace id, oldest first
  std::map<std::string, std::string> log_sent_roster;    // workspace id to roster digest
  std::map<std::string, std::uint64_t> wanted;           // workspace id to unix milliseconds

  jsonrec::Misses unread;  // stored fields that did not read, written back by the next save

  static constexpr std::size_t max_audit = 2000;  // per workspace
  static constexpr std::size_t max_left = 10000;  // per conversation

  friend bool operator==(const LogStore&, const LogStore&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(LogStore)

  // Appends at the end and drops the oldest entries beyond `max_audit`.
  void push_audit(const std::string& team, AuditEntry entry);
  // Records a leaver while the conversation's set holds fewer than `max_left`.
  void note_left(const std::string& conversation, const std::string& account);
};

}  // namespace zolt_client::inline records
