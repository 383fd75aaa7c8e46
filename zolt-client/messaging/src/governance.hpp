#pragma once
// The workspace rules over one membership change of a governed conversation: which additions
// and removals the author may make, the audit lines, and what a recovery job must put back.
// Pure: the caller gathers the facts and writes the outcome.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "zolt_client/records/team/log_store.hpp"

namespace zolt_client::inline messaging::governance {

enum class Where { channel, team_group };

struct Change {
  Where where = Where::channel;
  std::string conversation;  // the channel id when `where` is channel
  const LogState* rules = nullptr;
  std::vector<std::string> old_members;  // device identities
  std::vector<std::string> new_members;
  std::string author;               // account of the commit's sender
  const Recover* job = nullptr;     // the conversation's recovery job, if any
  std::set<std::string> leavers;    // accounts that announced leaving
  std::set<std::string> workspace;  // accounts of the workspace group (channels only)
  std::uint32_t strikes = 0;        // refused changes of the author here so far
};

struct AuditLine {
  std::string action;
  std::string detail;
  friend bool operator==(const AuditLine&, const AuditLine&) = default;
};

struct Verdict {
  bool devices_changed = false;  // no device added or removed: a proposal or a key update
  bool repair = false;           // the recovery job's own commit: not checked
  std::vector<AuditLine> audit;
  std::vector<std::string> reasons;  // additions first, then removals, each ascending
  std::set<std::string> re_add;      // accounts
  std::set<std::string> drop;        // device identities
  std::uint32_t strikes = 0;         // the count after this change

  // The reasons joined with "; ".
  std::string detail() const;
};

Verdict judge(const Change& change);

}  // namespace zolt_client::inline messaging::governance
