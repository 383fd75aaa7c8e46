/*
 * Gives member profiles and the people state their JSON form. Each field in both tables is
 * lenient, so a value of the wrong shape costs that field and leaves the rest of the record
 * readable.
 */
#include "zolt_client/records/team/people.hpp"

// The records of this area, compiled once here.
namespace zolt_client::inline records {
constexpr auto MemberProfile::json_table() {
  using jsonrec::field;
  using M = MemberProfile;
  return jsonrec::record<M>(
      "MemberProfile", field("display_name", &M::display_name).lenient(), field("title", &M::title).lenient(),
      field("pronouns", &M::pronouns).lenient(), field("time_zone", &M::time_zone).lenient(),
      field("status_emoji", &M::status_emoji).lenient(), field("status_text", &M::status_text).lenient(),
      field("status_until", &M::status_until).lenient());
}
JSONREC_DEFINE(MemberProfile)
constexpr auto PeopleState::json_table() {
  using jsonrec::field;
  using P = PeopleState;
  // The `unread` member is passed beside the table, not as a key in it, so a new field belongs in
  // the list above and must not be named there twice.
  return keep_unread(jsonrec::record<P>("PeopleState", field("profiles", &P::profiles).lenient(),
                                        field("presence", &P::presence).lenient(),
                                        field("my_presence", &P::my_presence).lenient(),
                                        field("share_presence", &P::share_presence).lenient(),
                                        field("presence_sent", &P::presence_sent).lenient(),
                                        field("profile_sent_roster", &P::profile_sent_roster).lenient()),
                     &P::unread);
}
JSONREC_DEFINE(PeopleState)
}  // namespace zolt_client::inline records
