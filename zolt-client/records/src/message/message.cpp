/*
 * Converts messages to and from JSON, singly, as a list and as a map, with one field table for the
 * message itself. Reads from a Source go through reads::one, while map_from_str() starts from
 * text. The map is written in the stored form; the list and message_json() name no form and so get
 * the default one.
 */
#include "zolt_client/records/message/message.hpp"

#include "zolt_client/records/message/reads.hpp"

namespace zolt_client::inline records {

jsonrec::Result<Message> Message::deserialize(jsonrec::Source& s) {
  return reads::one<Message>(s);
}

void Message::serialize_list(const List& list, std::string& out) {
  jsonrec::serialize(list, out);
}

jsonrec::Result<Message::List> Message::deserialize_list(jsonrec::Source& s) {
  return reads::one<List>(s);
}

// Passes Form::stored, which serialize_list() does not; dropping the argument would change the
// form the map is written in.
void Message::serialize_map(const Map& map, std::string& out) {
  jsonrec::serialize(map, out, jsonrec::Form::stored);
}

jsonrec::Result<Message::Map> Message::deserialize_map(jsonrec::Source& s) {
  return reads::one<Map>(s);
}

jsonrec::Result<Message::Map> Message::map_from_str(std::string_view text) {
  return jsonrec::from_str<Map>(text);
}

std::string message_json(const Message& m) {
  return jsonrec::to_string(m);
}

}  // namespace zolt_client::inline records

// The record, compiled once here.
namespace zolt_client::inline records {
constexpr auto Message::json_table() {
  using jsonrec::field;
  using M = Message;
  // id, from, body, ts and mine have no skip rule, so they are written even when empty or false.
  // The other fields have one that leaves an absent, empty or default value out: a plain message
  // has no "reactions" or "edited" in its JSON. A new optional field needs such a rule too if
  // plain messages are to keep their present text.
  return keep_unread(
      jsonrec::record<M>("Message", field("id", &M::id), field("from", &M::from), field("body", &M::body),
                         field("ts", &M::ts), field("mine", &M::mine),
                         field("ttl", &M::ttl).or_default().skip_if_absent(),
                         field("expires_ms", &M::expires_ms).lenient().skip_if_absent(),
                         field("att", &M::att).lenient().skip_if_absent(),
                         field("reply", &M::reply).lenient().skip_if_absent(),
                         field("forwarded", &M::forwarded).or_default().skip_if_default(),
                         field("reactions", &M::reactions).lenient().skip_if_empty(),
                         field("delivered", &M::delivered).lenient().skip_if_empty(),
                         field("read_by", &M::read_by).lenient().skip_if_empty(),
                         field("system", &M::system).lenient().skip_if_absent(),
                         field("read", &M::read).or_default().skip_if_default(),
                         field("thread", &M::thread).lenient().skip_if_absent(),
                         field("replies", &M::replies).lenient().skip_if_default(),
                         field("mentions", &M::mentions).lenient().skip_if_empty(),
                         field("mentions_me", &M::mentions_me).lenient().skip_if_default(),
                         field("request", &M::request).lenient().skip_if_absent(),
                         field("answer", &M::answer).lenient().skip_if_absent(),
                         field("request_blocked", &M::request_blocked).lenient().skip_if_absent(),
                         field("edited", &M::edited).lenient().skip_if_absent(),
                         field("deleted", &M::deleted).lenient().skip_if_default(),
                         field("deleted_by", &M::deleted_by).lenient().skip_if_absent(),
                         field("undelivered", &M::undelivered).lenient().skip_if_absent()),
      &M::unread);
}
// json_table() has a deduced return type, so its body must stand above any use of it.
JSONREC_DEFINE(Message)
ZOLT_VALUE_DEFINE(Message)
bool operator==(const Message&, const Message&) = default;
}  // namespace zolt_client::inline records
