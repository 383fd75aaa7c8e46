/*
 * Keeps side lists of the team log within fixed limits and gives the log's records their JSON
 * form. Audit entries and retired ids are added at the back and lose their oldest elements past
 * the limit, whereas the accounts noted as having left a conversation stop being added once the
 * set is full. The tables below pair each JSON key with a member and state which keys have a
 * fallback when reading.
 */
#include "zolt_client/records/team/log_store.hpp"

#include <algorithm>

namespace zolt_client::inline records {

std::string AuditEntry::list_json(const std::vector<AuditEntry>& entries) {
  std::string out;
  jsonrec::Writer w(out);
  jsonrec::Codec<std::vector<AuditEntry>>::write(w, entries);
  return out;
}

bool TeamLog::is_retired(const std::string& id) const {
  return std::find(retired.begin(), retired.end(), id) != retired.end();
}

// Adds an id once. An id already present keeps its old place, so retiring it again does not
// protect it from being the next one dropped.
void TeamLog::retire(std::string id) {
  if (is_retired(id)) return;
  retired.push_back(std::move(id));
  // With a limit of 3, adding d to a, b, c gives four ids, and erasing up to end minus 3 removes
  // a. The range form also cuts a list that was already several over.
  if (retired.size() > max_retired)
    retired.erase(retired.begin(), retired.end() - static_cast<std::ptrdiff_t>(max_retired));
}

void LogStore::push_audit(const std::string& team, AuditEntry entry) {
  // A team with no entries yet gets an empty list here.
  auto& list = audit[team];
  list.push_back(std::move(entry));
  if (list.size() > max_audit) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(max_audit));
}

void LogStore::note_left(const std::string& conversation, const std::string& account) {
  auto& set = left[conversation];
  // A full set refuses the new account instead of evicting one, the reverse of what the audit list
  // does.
  if (set.size() < max_left) set.insert(account);
}

}  // namespace zolt_client::inline records

// The records of this area, compiled once here.
namespace zolt_client::inline records {
constexpr auto ChannelRules::json_table() {
  using jsonrec::field;
  using C = ChannelRules;
  // The stored key is `public`, a C++ keyword, so the member needs the trailing underscore.
  return jsonrec::record<C>("ChannelRules", field("public", &C::public_),
                            field("archived", &C::archived).or_default(),
                            field("posting", &C::posting).or_default(),
                            field("admins", &C::admins).or_default(), field("creator", &C::creator));
}
JSONREC_DEFINE(ChannelRules)
constexpr auto LogState::json_table() {
  using jsonrec::field;
  using L = LogState;
  return jsonrec::record<L>("LogState", field("name", &L::name), field("topic", &L::topic),
                            field("roles", &L::roles), field("settings", &L::settings),
                            field("bans", &L::bans), field("channels", &L::channels),
                            field("groups", &L::groups));
}
JSONREC_DEFINE(LogState)
constexpr auto TeamLog::json_table() {
  using jsonrec::field;
  using T = TeamLog;
  // An empty `retired` list is not written, so its key must stay or_default or such a log could
  // not be read back.
  return jsonrec::record<T>("TeamLog", field("recs", &T::recs).or_default(),
                            field("chain", &T::chain).or_default(), field("state", &T::state).or_default(),
                            field("retired", &T::retired).or_default().skip_if_empty());
}
JSONREC_DEFINE(TeamLog)
constexpr auto AuditEntry::json_table() {
  using jsonrec::field;
  using A = AuditEntry;
  return jsonrec::record<A>("AuditEntry", field("ts", &A::ts), field("by", &A::by),
                            field("action", &A::action), field("detail", &A::detail),
                            field("conversation", &A::conversation).or_default());
}
JSONREC_DEFINE(AuditEntry)
constexpr auto Recover::json_table() {
  using jsonrec::field;
  using R = Recover;
  return jsonrec::record<R>("Recover", field("re_add", &R::re_add), field("drop", &R::drop),
                            field("offender", &R::offender), field("due", &R::due),
                            field("tries", &R::tries).or_default());
}
JSONREC_DEFINE(Recover)
constexpr auto LogStore::json_table() {
  using jsonrec::field;
  using L = LogStore;
  // Lenient fields let one bad section fall back alone instead of failing the whole store.
  return keep_unread(
      jsonrec::record<L>("LogStore", field("logs", &L::logs).lenient(),
                         field("recover", &L::recover).lenient(), field("left", &L::left).lenient(),
                         field("strikes", &L::strikes).lenient(), field("audit", &L::audit).lenient(),
                         field("log_sent_roster", &L::log_sent_roster).lenient(),
                         field("wanted", &L::wanted).lenient()),
      &L::unread);
}
JSONREC_DEFINE(LogStore)
}  // namespace zolt_client::inline records
