#include "zolt_client/team_records/log_store.hpp"

namespace zolt_client {

std::string AuditEntry::list_json(const std::vector<AuditEntry>& entries) {
  std::string out;
  jsonrec::Writer w(out);
  jsonrec::Codec<std::vector<AuditEntry>>::write(w, entries);
  return out;
}

void LogStore::push_audit(const std::string& team, AuditEntry entry) {
  auto& list = audit[team];
  list.push_back(std::move(entry));
  if (list.size() > max_audit) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(max_audit));
}

void LogStore::note_left(const std::string& conversation, const std::string& account) {
  auto& set = left[conversation];
  if (set.size() < max_left) set.insert(account);
}

}  // namespace zolt_client

// The records of this area, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(ChannelRules)
JSONREC_DEFINE(LogState)
JSONREC_DEFINE(TeamLog)
JSONREC_DEFINE(AuditEntry)
JSONREC_DEFINE(Recover)
JSONREC_DEFINE(LogStore)
}  // namespace zolt_client
