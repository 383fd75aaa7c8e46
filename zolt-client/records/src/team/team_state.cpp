/*
 * Reads the team state and gives it and its queued work a JSON form. The state's own fields are
 * lenient, while the fields of a pending entry or job are strict apart from a job's try count.
 */
#include "zolt_client/records/team/team_state.hpp"

namespace zolt_client::inline records {

// Takes the complete value from the source first, then leaves the fallback rules to the overload
// for parsed values. A source that yields no value is an error here, not a default state.
jsonrec::Result<TeamState> TeamState::read_or_default(jsonrec::Source& s) {
  auto value = s.take_value();
  if (!value) return std::unexpected(std::move(value.error()));
  return read_or_default(*value);
}

}  // namespace zolt_client::inline records

// The records of this area, compiled once here.
namespace zolt_client::inline records {
constexpr auto Pending::json_table() {
  using jsonrec::field;
  return jsonrec::record<Pending>("Pending", field("team", &Pending::team), field("ts", &Pending::ts));
}
JSONREC_DEFINE(Pending)

constexpr auto JoinJob::json_table() {
  using jsonrec::field;
  using J = JoinJob;
  // A job stored without `tries` starts from the default count.
  return jsonrec::record<J>("JoinJob", field("team", &J::team), field("channel", &J::channel),
                            field("account", &J::account), field("due", &J::due),
                            field("tries", &J::tries).or_default());
}
JSONREC_DEFINE(JoinJob)
constexpr auto TeamState::json_table() {
  using jsonrec::field;
  using T = TeamState;
  return keep_unread(
      jsonrec::record<T>("TeamState", field("pending", &T::pending).lenient(),
                         field("jobs", &T::jobs).lenient(), field("sent_own", &T::sent_own).lenient(),
                         field("sent_roster", &T::sent_roster).lenient(), field("log", &T::log).lenient(),
                         field("people", &T::people).lenient(), field("asks", &T::asks).lenient(),
                         field("later", &T::later).lenient(), field("find", &T::find).lenient()),
      &T::unread);
}
JSONREC_DEFINE(TeamState)
}  // namespace zolt_client::inline records
