#include "zolt_client/message/message.hpp"

#include "zolt_client/message/reads.hpp"

namespace zolt_client {

jsonrec::Result<Message> Message::deserialize(jsonrec::Source& s) {
  return reads::one<Message>(s);
}

void Message::serialize_list(const List& list, std::string& out) {
  jsonrec::serialize(list, out);
}

jsonrec::Result<Message::List> Message::deserialize_list(jsonrec::Source& s) {
  return reads::one<List>(s);
}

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

}  // namespace zolt_client

// The record, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(Message)
}  // namespace zolt_client
