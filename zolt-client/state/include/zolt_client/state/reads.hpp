#pragma once
// What the page reads from the stored messages without the client state: a page of a chat and the
// search, on a reader of the state database (they see its last commit, and never wait for the
// client-state lock). The search runs on a full-text index inside the database (FTS5, trigram,
// without a copy of the text and without places: which rows hold each run of three characters),
// kept by the tables' triggers in the transaction that writes the rows it indexes; a database
// stored before it has it filled after start, newest first, a step at a time.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
[[nodiscard]] std::expected<void, Error> create_search_index(store::Connection& c);
// On the writer of a database holding a state, when it has no index of this layout: the tables and
// their triggers made in one short transaction (the triggers of an earlier layout dropped, those of
// this layout's first form made anew), the rows stored so far left for `SearchIndexFill`. Start
// never waits for more.
[[nodiscard]] std::expected<void, Error> prepare_search_index(store::Connection& c);

// What is left of the index's work after start.
struct SearchIndexWork {
  bool filling = false;  // rows stored before the index are not in it yet (a search answers without them)
  bool earlier = false;  // tables of an earlier layout are still there
  bool merging = false;  // the parts the filling wrote are still to be merged into one
};
[[nodiscard]] std::expected<SearchIndexWork, Error> search_index_work(store::Connection& c);

// The filling of the index for a database stored before it, newest first, in steps that each end
// when asked to (a save waits): the rows not in it yet, read once with their times on any
// connection (a reader as a rule); then on the writer, a transaction a step, the earlier layout's
// rows taken away, the rows put in a part at a time (every row left is then of the time the
// database keeps or older, which the search reads), and last the parts merged into one. The index
// writes each part once while it is filled and once more in the merging. A step done again after a
// crash or a stop puts nothing twice: the next start plans again and goes on.
class SearchIndexFill {
 public:
  // Asked between rows and between steps of the merging: whether to end the step (at least one
  // row is put in first).
  using Yield = std::function<bool()>;
  [[nodiscard]] static std::expected<SearchIndexFill, Error> plan(store::Connection& c);
  // One step in a transaction of its own, put on disk with the next flush: at most `rows` of the
  // earlier layout's rows taken away, or at most the rest of a part of `rows` rows put in (the
  // first parts smaller), or the merging until it is done or `yield` answers true. Whether work is
  // left.
  [[nodiscard]] std::expected<bool, Error> step(store::Connection& c, std::size_t rows, const Yield& yield);
  // After a failure: the index merges as a rule again until the next start.
  [[nodiscard]] static std::expected<void, Error> give_up(store::Connection& c);
  // The planned rows not put in yet.
  std::size_t left() const;

 private:
  static constexpr std::size_t kFirstPart = 256;
  std::vector<std::pair<std::int64_t, std::int64_t>> rows_;  // (time, rowid), newest first
  std::size_t next_ = 0;                                     // the first row of the part at work
  std::size_t end_ = 0;                                      // past its rows not yet put in
  std::size_t part_end_ = 0;                                 // past the part at work
  std::size_t parts_ = 0;
  bool tuned_ = false;  // the merging set for the filling at this start
};

// How a statement of the reads may walk the messages: by an index to its rows (an id by the id's
// index), through a whole chat, or through the whole history, as its place of use says why.
enum class Walk { none, chat, history };
struct ReadStatement {
  std::string name;
  std::string sql;
  Walk walk = Walk::none;
};
// Every statement these reads and the index's work prepare, each as written: the plan test asks
// the planner how each one runs.
std::vector<ReadStatement> read_statements();
// The same of the stored messages' accessor on the writer (database.cpp): every read it makes of a
// conversation's rows.
std::vector<ReadStatement> message_row_statements();

// Whether a message read from the rows is shown (the conversation it is stored under).
using Shown = std::function<bool(const std::string& conversation, const Message& m)>;

// The page of the conversation's stored messages before the first message with id `before` (or
// its newest messages without it): the nearest `limit` of those `shown` passes, in stored order.
// NotFound when the conversation holds no message with id `before`; empty for a conversation
// without a list.
[[nodiscard]] std::expected<Message::List, Error> read_message_page(store::Connection& c,
                                                                    std::string_view conversation,
                                                                    const std::optional<std::string>& before,
                                                                    std::size_t limit, const Shown& shown);

// The conversation's first stored message with id `around` with a page on each side, `limit` at
// most: of those `shown` passes, the nearest (limit - 1) / 2 before it, then it and the nearest
// after it up to `limit` in all, stopping before the first message with id `before` (when given), in
// stored order. Empty when that message is not older than `before`'s; NotFound when the
// conversation holds no message with either id. Both found by the id's index.
[[nodiscard]] std::expected<Message::List, Error> read_message_span(store::Connection& c,
                                                                    std::string_view conversation,
                                                                    std::string_view around,
                                                                    const std::optional<std::string>& before,
                                                                    std::size_t limit, const Shown& shown);

// The page after the conversation's first stored message with id `after` (found by the id's
// index): the nearest `limit` after it of those `shown` passes, in stored order. NotFound when the
// conversation holds no message with that id.
[[nodiscard]] std::expected<Message::List, Error> read_message_after(store::Connection& c,
                                                                     std::string_view conversation,
                                                                     std::string_view after,
                                                                     std::size_t limit, const Shown& shown);

// The conversation's stored messages with the ids asked, each read by the id's index (the first
// stored of an id, once), in the order asked, of those `shown` passes; empty for a conversation
// without a list.
[[nodiscard]] std::expected<Message::List, Error> read_messages_by_id(store::Connection& c,
                                                                      std::string_view conversation,
                                                                      const std::vector<std::string>& ids,
                                                                      const Shown& shown);

// The conversation's system lines before the first message with id `before` (or up to its newest),
// the nearest `limit` of them (every one without a limit) of those `shown` passes, in stored order:
// the rows are looked through in the database, and only a system line's record is read. NotFound
// when the conversation holds no message with id `before`.
[[nodiscard]] std::expected<Message::List, Error> read_system_lines(store::Connection& c,
                                                                    std::string_view conversation,
                                                                    const std::optional<std::string>& before,
                                                                    std::optional<std::size_t> limit,
                                                                    const Shown& shown);

// The conversation's messages outside a thread whose body starts with `prefix` (not empty), and
// the messages in their threads, of those `shown` passes (a reply only to one that passes), in
// stored order: found by the full-text index and the threads' index (the whole chat looked
// through only for a prefix of fewer than four characters).
[[nodiscard]] std::expected<Message::List, Error> read_threads_starting(store::Connection& c,
                                                                        std::string_view conversation,
                                                                        std::string_view prefix,
                                                                        const Shown& shown);

// The index of what the activity reads (the messages that can hold one of its items, and the read
// messages by time), in an empty database; the caller holds a transaction (create_state_tables
// calls it).
[[nodiscard]] std::expected<void, Error> create_activity_index(store::Connection& c);
// On the writer of a database holding a state: that index made and filled from the stored rows, in
// one transaction, when the database has none yet.
[[nodiscard]] std::expected<void, Error> ensure_activity_index(store::Connection& c);

// The stored messages that can hold an item of the activity (one that mentions this account, one of
// this account's with reactions), by the newest of the message's time and its reactions' times,
// newest first (equal times in any order): `visit` gets each with its place and that time, and
// answers whether to go on.
using ActivityVisit = std::function<bool(const std::string& conversation, std::int64_t seq,
                                         std::uint64_t newest, const Message& m)>;
[[nodiscard]] std::expected<void, Error> for_each_activity(store::Connection& c, const ActivityVisit& visit);
// The time of the conversation's newest read message of those `shown` passes, by the index of the
// read messages' times; none when it has none.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, Error> newest_read_time(
    store::Connection& c, std::string_view conversation, const Shown& shown);

struct FoundMessage {
  std::string conversation;
  Message message;
};
// What a search met on its way.
struct SearchWay {
  bool filling = false;  // the index is still being filled: older rows may be missing from the answer
};
// The stored messages whose search text contains every term (each already in lower case, none
// empty) as it stands, in the conversation given or in all: newest `ts` first, equal times in
// conversation order then stored order, at most `limit` of those `shown` passes. While the index is
// being filled, from the rows it holds (the newest, and every row saved since start) alone.
[[nodiscard]] std::expected<std::vector<FoundMessage>, Error> find_messages(
    store::Connection& c, const std::vector<std::string>& terms, std::optional<std::string_view> conversation,
    std::size_t limit, const Shown& shown, SearchWay* way = nullptr);

}  // namespace zolt_client::inline state
