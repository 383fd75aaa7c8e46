/*
 * Writes client events as JSON: events_json() gives one array in the order of the vector, and the
 * table gives an event the members of its variant plus a "kind" that names it.
 */
#include "zolt_client/records/payload/events.hpp"

namespace zolt_client::inline records {

std::string events_json(const std::vector<ClientEvent>& events) {
  return jsonrec::to_string(events);
}

}  // namespace zolt_client::inline records

// The record, compiled once here.
namespace zolt_client::inline records {
constexpr auto ClientEvent::json_table() {
  using jsonrec::alt;
  // The quoted words are how a reader tells events apart, so changing one changes the format. A
  // new variant needs its own alt here, with a word no other variant uses.
  return jsonrec::internally_tagged<ClientEvent>(
      "ClientEvent", "kind", &ClientEvent::value, alt<Message>("message"), alt<Conversation>("conversation"),
      alt<Members>("members"), alt<Removed>("removed"), alt<Alert>("alert"),
      alt<LinkProgress>("link_progress"), alt<LinkDone>("link_done"), alt<Call>("call"),
      alt<Reaction>("reaction"), alt<Receipt>("receipt"), alt<Expired>("expired"), alt<Settings>("settings"),
      alt<Profile>("profile"), alt<Saved>("saved"), alt<Notify>("notify"), alt<Workspace>("workspace"),
      alt<Pins>("pins"), alt<Answer>("answer"), alt<Team>("team"), alt<TaskTree>("task_tree"),
      alt<Edited>("edited"), alt<Reminder>("reminder"), alt<Later>("later"), alt<Bookmarks>("bookmarks"));
}
JSONREC_DEFINE(ClientEvent)
ZOLT_VALUE_DEFINE(ClientEvent)
ClientEvent::ClientEvent(Value v) : value(std::move(v)) {}
bool operator==(const ClientEvent&, const ClientEvent&) = default;
}  // namespace zolt_client::inline records
