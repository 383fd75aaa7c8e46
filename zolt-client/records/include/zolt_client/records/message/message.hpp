// One entry of a conversation as this device keeps it and hands it to the page.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zolt_client/base/kept.hpp"
#include "zolt_client/base/value.hpp"
#include "zolt_client/records/message/attachment.hpp"
#include "zolt_client/records/message/reply.hpp"
#include "zolt_client/records/message/task.hpp"

namespace zolt_client::inline records {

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
  // This device's message that nobody got, with why (its sender was taken out first).
  std::optional<std::string> undelivered;

  jsonrec::Misses unread;  // lenient members that did not read, kept for the next save

  ZOLT_VALUE_MEMBERS(Message)
  friend bool operator==(const Message&, const Message&);

  static constexpr auto json_table();
  JSONREC_RECORD(Message)

  // Reads one message from a JSON text reader positioned at a value.
  [[nodiscard]] static jsonrec::Result<Message> deserialize(jsonrec::Source& s);

  using List = std::vector<Message>;
  // Conversation id to that conversation's messages, ordered bytewise by id.
  using Map = std::map<std::string, List>;

  static void serialize_list(const List& list, std::string& out);
  [[nodiscard]] static jsonrec::Result<List> deserialize_list(jsonrec::Source& s);
  // Writes the map for the saved state or a bundle (values kept from failed reads go back).
  static void serialize_map(const Map& map, std::string& out);
  [[nodiscard]] static jsonrec::Result<Map> deserialize_map(jsonrec::Source& s);
  static jsonrec::Result<Map> map_from_str(std::string_view text);
};

// The message as JSON text for a page command's result.
std::string message_json(const Message& m);

}  // namespace zolt_client::inline records
