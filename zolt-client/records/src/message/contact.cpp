/*
 * Binds two records to their JSON names, so that reading and writing a contact or a pinned device
 * both follow one table.
 */
#include "zolt_client/records/message/contact.hpp"

// The records of this area, compiled once here.
namespace zolt_client::inline records {
auto PinnedDevice::json_table() {
  // The quoted names are the JSON form: a renamed C++ member must keep its string here, or JSON
  // already written no longer matches.
  return jsonrec::record<PinnedDevice>("PinnedDevice", jsonrec::field("mls_key", &PinnedDevice::mls_key),
                                       jsonrec::field("first_seen", &PinnedDevice::first_seen),
                                       jsonrec::field("changed_to", &PinnedDevice::changed_to).or_default());
}
JSONREC_DEFINE_ENTRIES(PinnedDevice)
auto Contact::json_table() {
  return jsonrec::record<Contact>("Contact", jsonrec::field("account", &Contact::account),
                                  jsonrec::field("devices", &Contact::devices),
                                  jsonrec::field("verified", &Contact::verified).or_default());
}
JSONREC_DEFINE_ENTRIES(Contact)
}  // namespace zolt_client::inline records
