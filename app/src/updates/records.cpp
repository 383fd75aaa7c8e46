/*
 * Gives UpdateStatus and FileConfig their JSON field tables, pairing each key with the member that
 * holds its value. load_settings obtains a FileConfig from update.json and passes it to decide.
 */
#include "app/updates/records.hpp"

// The records of this area, compiled once here.
namespace app::updates {
auto UpdateStatus::json_table() {
  using jsonrec::field;
  using U = UpdateStatus;
  // Each string is the key in the JSON, so renaming a member leaves the key alone, while changing
  // the string changes the format.
  return jsonrec::record<U>("UpdateStatus", field("state", &U::state),
                            field("current_version", &U::current_version), field("version", &U::version),
                            field("notes", &U::notes), field("reason", &U::reason), field("hint", &U::hint),
                            field("checked_at", &U::checked_at), field("later", &U::later),
                            field("kind", &U::kind), field("channel", &U::channel));
}
JSONREC_DEFINE(UpdateStatus)
auto FileConfig::json_table() {
  using jsonrec::field;
  return jsonrec::record<FileConfig>("FileConfig", field("enabled", &FileConfig::enabled),
                                     field("channel", &FileConfig::channel));
}
JSONREC_DEFINE(FileConfig)
}  // namespace app::updates
