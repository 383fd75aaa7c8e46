#pragma once
// The stored messages of a state, reached only through this accessor: every change names the
// messages it changes (appended, updated, removed by id, or the ones a rule selects), and every
// read copies out what it asks for, so no caller holds a reference into the stored history. Each
// conversation's list keeps its stored order; conversations come in ascending byte order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jsonrec/jsonrec.hpp"
#include "zolt_client/records/message/message.hpp"

namespace zolt_client::inline state {

class Messages {
 public:
  Messages() = default;
  explicit Messages(Message::Map lists);

  using Visit = std::function<void(const Message&)>;
  using VisitIn = std::function<void(const std::string& conversation, const Message&)>;
  using Test = std::function<bool(const Message&)>;
  using Change = std::function<void(Message&)>;

  // ---- reading

  // The first stored message of the conversation with this id (the lowest place).
  std::optional<Message> find(std::string_view conversation, std::string_view id) const;
  // The same among the messages that are not system lines.
  std::optional<Message> find_ordinary(std::string_view conversation, std::string_view id) const;
  // The first message of the conversation that passes `test`.
  std::optional<Message> find_if(std::string_view conversation, const Test& test) const;
  bool contains(std::string_view conversation, std::string_view id) const;
  // Whether a message of the conversation (of any list when `conversation` is empty) passes `test`.
  bool any(std::string_view conversation, const Test& test) const;
  // Whether the conversation has a list (possibly empty: a list stays when its messages expire).
  bool has_list(std::string_view conversation) const;
  // No list at all.
  bool empty() const { return lists_.empty(); }
  // The conversations that have a list, in ascending byte order.
  std::vector<std::string> lists() const;
  std::size_t count(std::string_view conversation) const;
  // Every message of every list.
  std::size_t total() const;
  // The whole list in stored order (none when the conversation has no list).
  Message::List list(std::string_view conversation) const;
  // The newest `n` of the list, in stored order.
  Message::List newest(std::string_view conversation, std::size_t n) const;
  // The last message of the list.
  std::optional<Message> last(std::string_view conversation) const;
  // Whether a message of any list carries the attachment with this id.
  bool carries_file(std::string_view attachment) const;
  // How many messages of the conversation are in the thread under `root`, the root left out.
  std::size_t thread_size(std::string_view conversation, std::string_view root) const;
  // Every list, copied.
  Message::Map all() const { return lists_; }
  // Every message of the list in stored order.
  void for_each(std::string_view conversation, const Visit& visit) const;
  // Every message of every list, conversations in ascending order.
  void for_each(const VisitIn& visit) const;

  // ---- changing

  // At the end of the conversation's list (the list made when missing).
  void append(std::string_view conversation, Message m);
  // The list made when missing, left as it is otherwise.
  void make_list(std::string_view conversation);
  // Runs `change` on the first message with this id (of the ones that are not system lines with
  // `ordinary`); false when there is none.
  bool update(std::string_view conversation, std::string_view id, const Change& change,
              bool ordinary = false);
  // Runs `change` on every message of the conversation (of every list when `conversation` is
  // empty) that passes `test`, in stored order; how many passed.
  std::size_t update_if(std::string_view conversation, const Test& test, const Change& change);
  // Runs `change` on every message of the conversation whose id is one of `ids`, in stored order;
  // how many there were.
  std::size_t update_ids(std::string_view conversation, const std::vector<std::string>& ids,
                         const Change& change);
  // Runs `change` on every message of the conversation quoting the message `id`; how many there were.
  std::size_t update_replies_to(std::string_view conversation, std::string_view id, const Change& change);
  // Runs `change` on every message of every list carrying the attachment; how many there were.
  std::size_t update_file(std::string_view attachment, const Change& change);
  // Removes every message of the conversation that passes `test` and answers them in stored order.
  Message::List remove_if(std::string_view conversation, const Test& test);
  // Removes every message with this id; how many went.
  std::size_t remove(std::string_view conversation, std::string_view id);
  // Removes the list and all of its messages.
  void remove_list(std::string_view conversation);
  // When a message's time is up: its expiry, else its sending time and timer (none without either,
  // or beyond the range of the clock).
  static std::optional<std::uint64_t> time_up(const Message& m);
  // What one conversation lost to the expiry sweep: its removed messages in stored order.
  struct Expired {
    std::string conversation;
    Message::List gone;
  };
  // Removes every message whose time is up at `now`, conversations in ascending order; only the
  // conversations holding such a message are looked through.
  std::vector<Expired> take_expired(std::uint64_t now);
  // The list replaced by `list` (made when missing).
  void set(std::string_view conversation, Message::List list);
  // `incoming` put among the list's messages (the list made when missing): the list becomes
  // `incoming` followed by the list, stably sorted by `before`. The messages already held keep
  // their places while that order keeps them in theirs and there is room between neighbours for
  // the ones put between them; else the list is numbered again.
  using Before = std::function<bool(const Message&, const Message&)>;
  void merge(std::string_view conversation, Message::List incoming, const Before& before);
  // The whole list read, changed by `change` and written back (made when missing): for small
  // lists and tests.
  void rewrite(std::string_view conversation, const std::function<void(Message::List&)>& change);
  // No list at all.
  void clear();

  // ---- as JSON text

  // The lists as the saved record and the history bundle write them: an object of every list,
  // each an array of its newest `newest` messages (all of them by default).
  void write_json(jsonrec::Writer& w, std::size_t newest = static_cast<std::size_t>(-1)) const;

  friend bool operator==(const Messages& a, const Messages& b) { return a.lists_ == b.lists_; }

  // ---- what changed since the last commit

  // Each message has a place in its conversation's order (rising, with room between neighbours);
  // the stored rows are found by it.
  static constexpr std::int64_t kGap = 1 << 16;
  std::int64_t position(std::string_view conversation, std::size_t index) const;
  // The places of a list as the stored rows hold them; false (nothing changed) when they are not
  // one rising place per message.
  bool adopt_positions(std::string_view conversation, std::vector<std::int64_t> places);
  // The changes since the commit `base()` names: per conversation, the places written (appended or
  // changed) and removed, or the whole list (replaced, made or removed). `all`: every list, whole
  // (a history not read from the rows, or emptied).
  struct Changes {
    bool whole = false;
    std::set<std::int64_t> put;
    std::set<std::int64_t> gone;
  };
  struct Journal {
    bool all = true;
    std::map<std::string, Changes> lists;
  };
  const Journal& journal() const { return journal_; }
  using VisitAt = std::function<void(std::int64_t place, const Message&)>;
  // The messages still held at these places, in rising order.
  void for_places(std::string_view conversation, const std::set<std::int64_t>& at,
                  const VisitAt& visit) const;
  // Every message of the list with its place.
  void for_each_placed(std::string_view conversation, const VisitAt& visit) const;
  // The commit these messages were last written by or read from (0: none).
  std::uint64_t base() const { return base_; }
  // Written by (or read from) commit `id`: the journal starts empty.
  void committed(std::uint64_t id) const {
    base_ = id;
    journal_ = Journal{false, {}};
  }

 private:
  // A conversation's lookups: the place of the first message with each id, and how many messages
  // each thread holds (its root left out). Kept up by every change (built again by one that
  // moves messages or changes an id or a thread), so a read never writes: readers of one state
  // may read at once.
  struct Index {
    std::unordered_map<std::string, std::size_t> first;
    std::unordered_map<std::string, std::size_t> threads;
    std::optional<std::uint64_t> earliest;               // the soonest time up of its messages
    std::unordered_map<std::string, std::size_t> files;  // messages carrying each attachment
  };
  Message::List* find_list(std::string_view conversation);
  const Message::List* find_list(std::string_view conversation) const;
  const Index* index(std::string_view conversation) const;
  // The place of the first message with this id, or none.
  std::optional<std::size_t> place(std::string_view conversation, std::string_view id) const;
  // Builds the conversation's lookups again (drops them when it has no list).
  void reindex(std::string_view conversation);
  // Runs `change` on one message; the lookups built again when its id, thread, time up or
  // attachment changed.
  void change_one(std::string_view conversation, std::size_t index, const Change& change);
  // Places 0, kGap, 2 kGap... for the list as it stands, written whole at the next save.
  void renumber(std::string_view conversation);

  // The places of a conversation's messages, parallel to its list.
  std::vector<std::int64_t>& places(const std::string& conversation) { return places_[conversation]; }
  void note_put(std::string_view conversation, std::int64_t at);
  void note_whole(std::string_view conversation);

  Message::Map lists_;
  std::unordered_map<std::string, Index> index_;
  std::unordered_map<std::string, std::vector<std::int64_t>> places_;
  // Kept by every change; cleared by the save that writes it.
  mutable Journal journal_;
  mutable std::uint64_t base_ = 0;
};

}  // namespace zolt_client::inline state
