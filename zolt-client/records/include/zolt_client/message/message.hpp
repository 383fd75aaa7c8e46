// One entry of a conversation as this device keeps it and hands it to the page.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zolt_client/base/kept.hpp"
#include "zolt_client/message/attachment.hpp"
#include "zolt_client/message/reply.hpp"
#include "zolt_client/message/task.hpp"

namespace zolt_client {

struct Message {
  std::string id;
  std::string from;  // device identity of the sender; empty for most system lines
  std::string body;
  std::uint64_t ts = 0;
  bool mine = false;
  std::optional<std::uint64_t> ttl;         // seconds
  std::optional<std::uint64_t> expires_ms;  // unix milliseconds
  std::optional<Attachment> att;
  std::optional<ReplyRef> reply;
  bool forwarded = false;
  std::map<std::string, Reaction> reactions;       // user id to reaction
  std::map<std::string, std::uint64_t> delivered;  // user id to first delivery receipt time
  std::map<std::string, std::uint64_t> read_by;    // user id to first read receipt time
  std::optional<std::string> system;               // present only on a system line
  bool read = false;
  std::optional<std::string> thread;  // id of the thread's root
  std::uint32_t replies = 0;
  std::vector<std::string> mentions;
  bool mentions_me = false;
  std::optional<TaskRequest> request;
  std::optional<TaskAnswer> answer;
  std::optional<std::string> request_blocked;
  std::optional<std::uint64_t> edited;
  bool deleted = false;
  std::optional<std::string> deleted_by;

  jsonrec::Misses unread;  // lenient members that did not read, kept for the next save

  friend bool operator==(const Message&, const Message&) = default;

  static constexpr auto json_table() {
    using jsonrec::field;
    using M = Message;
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
                           field("deleted_by", &M::deleted_by).lenient().skip_if_absent()),
        &M::unread);
  }
  JSONREC_RECORD(Message)

  // Reads one message from a JSON text reader positioned at a value.
  static jsonrec::Result<Message> deserialize(jsonrec::Source& s);

  using List = std::vector<Message>;
  // Conversation id to that conversation's messages, ordered bytewise by id.
  using Map = std::map<std::string, List>;

  static void serialize_list(const List& list, std::string& out);
  static jsonrec::Result<List> deserialize_list(jsonrec::Source& s);
  // Writes the map for the state file or a bundle (values kept from failed reads go back).
  static void serialize_map(const Map& map, std::string& out);
  static jsonrec::Result<Map> deserialize_map(jsonrec::Source& s);
  static jsonrec::Result<Map> map_from_str(std::string_view text);
};

// The message as JSON text for a page command's result.
std::string message_json(const Message& m);

}  // namespace zolt_client
