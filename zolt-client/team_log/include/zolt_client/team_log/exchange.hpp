// Taking a received log message into a workspace's log and settling what the re-fold decided:
// refused records, the chain entries that are new, and this device's own changes that lost a
// race, appended anew on the winning chain or dropped. Pure: the caller posts, writes lines and
// saves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <jsonrec/generic.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zolt_client/team_log/record.hpp"

namespace zolt_client::team_log {

// Whether an account is in the workspace group now.
using InTeam = std::function<bool(const std::string& account)>;

// Reads, checks and inserts the records of one message, in order, skipping those already held
// and those that fail a check, and stopping once the log holds `max_recs`. Once the log has a
// chain, a record is taken only from an author who is in the workspace (`in_team`) or holds
// a role in the log (the people removed from it hold guest): a member relaying records cannot
// bring in changes of outsiders, nor fill the log with them. Records under unknown parents are
// then bounded per author. Returns the records taken and still held, in order of arrival; none
// when the message holds more than `max_per_message` values (ignored whole).
std::optional<std::vector<Verified>> take_records(TeamLog& log, const std::string& team,
                                                  const std::vector<nlohmann::json>& recs,
                                                  std::uint64_t now_ms, const HomeKeysFor& keys,
                                                  const InTeam& in_team);

// Who this device is, for re-appending its own lost changes.
struct Me {
  std::string device_id;
  std::string account;
  zolt_proto::SignedAttestation att;
  crypto::ByteView auth_seed;
};

struct Merged {
  std::size_t old_len = 0;
  // Records refused where they attach: removed from the log; (author account, reason).
  std::vector<std::pair<std::string, std::string>> refused;
  // The chain's length changed.
  bool grew = false;
  // When it grew on an existing chain: the entries from the old length (or the new one, when
  // shorter) to the end, to be told as lines.
  std::vector<std::string> new_entries;
  // Own changes that lost: the refusal reasons of those dropped, and the records made anew.
  std::vector<std::string> dropped;
  std::vector<Made> reappended;
  std::vector<Error> reappend_failures;
  std::size_t own_lost = 0;
  // Records are held whose parents this device lacks: ask the group for the log.
  bool want_log = false;
};

// Re-folds after `accepted` were inserted and settles the outcome as the exchange of logs
// requires. `old_len` is the chain length before the records were taken.
Merged merge(TeamLog& log, const std::string& team, std::size_t old_len,
             const std::vector<Verified>& accepted, const Me& me, std::uint64_t now_ms);

// The chain's records in chain order, in messages of at most `max_per_message`.
std::vector<std::vector<SignedRecord>> chain_chunks(const TeamLog& log);

}  // namespace zolt_client::team_log
