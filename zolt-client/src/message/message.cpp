/*
 * Converts messages, their lists and the map of lists to and from JSON by way of the `jsonrec`
 * codecs. Each reader fills a local value and returns it only on success, so a caller never
 * receives a half-read one.
 */
#include "zolt_client/message/message.hpp"

namespace zolt_client {

jsonrec::Result<Message> Message::deserialize(jsonrec::Source& s) {
    Message out;
    if (auto r = jsonrec::Codec<Message>::read(s, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

void Message::serialize_list(const List& list, std::string& out) { jsonrec::serialize(list, out); }

jsonrec::Result<Message::List> Message::deserialize_list(jsonrec::Source& s) {
    List out;
    if (auto r = jsonrec::Codec<List>::read(s, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

void Message::serialize_map(const Map& map, std::string& out) {
    // Held for the whole of the serialization, as `Saved::serialize_messages` does;
    // `serialize_list` and `message_json` write without it.
    kept::StorageWrite storage;
    jsonrec::serialize(map, out);
}

jsonrec::Result<Message::Map> Message::deserialize_map(jsonrec::Source& s) {
    Map out;
    if (auto r = jsonrec::Codec<Map>::read(s, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

jsonrec::Result<Message::Map> Message::map_from_str(std::string_view text) { return jsonrec::from_str<Map>(text); }

std::string message_json(const Message& m) { return jsonrec::to_string(m); }

}  // namespace zolt_client
