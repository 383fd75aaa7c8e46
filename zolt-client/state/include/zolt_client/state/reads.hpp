#pragma once
// What the page reads from the stored messages without the client state: a page of a chat and the
// search, on a reader of the state database (they see its last commit, and never wait for the
// client-state lock). The search runs on a full-text index inside the database (FTS5, trigram),
// kept by the tables' triggers in the transaction that writes the rows it indexes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/store/store.hpp"

namespace zolt_client::inline state {

// What the search looks through of a message: its body, one space and its attachment's name, in
// lower case by the full Unicode mapping; none for a system line or a deleted message.
std::optional<std::string> search_text(const Message& m);

// The index's tables and the triggers that keep it, in an empty database; the caller holds a
// transaction (create_state_tables calls it).
std::expected<void, Error> create_search_index(store::Connection& c);
// On the writer of a database holding a state: the index made and filled from the stored rows,
// in one transaction, when the database has none yet.
std::expected<void, Error> ensure_search_index(store::Connection& c);

// Whether a message read from the rows is shown (the conversation it is stored under).
using Shown = std::function<bool(const std::string& conversation, const Message& m)>;

// The page of the conversation's stored messages before the first message with id `before` (or
// its newest messages without it): the nearest `limit` of those `shown` passes, in stored order.
// NotFound when the conversation holds no message with id `before`; empty for a conversation
// without a list.
std::expected<Message::List, Error> read_message_page(store::Connection& c, std::string_view conversation,
                                                      const std::optional<std::string>& before,
                                                      std::size_t limit, const Shown& shown);

struct FoundMessage {
  std::string conversation;
  Message message;
};
// The stored messages whose search text contains every term (each already in lower case, none
// empty) as it stands, in the conversation given or in all: newest `ts` first, equal times in
// conversation order then stored order, at most `limit` of those `shown` passes.
std::expected<std::vector<FoundMessage>, Error> find_messages(store::Connection& c,
                                                              const std::vector<std::string>& terms,
                                                              std::optional<std::string_view> conversation,
                                                              std::size_t limit, const Shown& shown);

}  // namespace zolt_client::inline state
