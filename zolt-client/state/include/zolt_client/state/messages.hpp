#pragma once
// The stored messages of a state, reached only through this accessor: every change names the
// messages it changes (appended, updated, removed by id, or the ones a rule selects), and every
// read copies out what it asks for, so no caller holds a reference into the stored history. Each
// conversation's list keeps its stored order; conversations come in ascending byte order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
  // The committed rows of the data folder's database, read on its writer's connection. A list
  // whose rows are behind it is not held in memory: the reads by id, thread, reply, attachment,
  // read mark and time up are answered from the rows by their indexes, with the changes since the
  // last commit over them (the messages put at a place, the places removed), and the rest streams
  // the rows. The reads answer false when the rows do not read.
  class Rows {
   public:
    virtual ~Rows() = default;
    enum class By { all, id, thread, reply_to, file, unread, up_to };
    struct Ask {
      By by = By::all;
      std::string_view key{};  // id, thread, quoted id or attachment
      std::uint64_t up = 0;    // `up_to`: the time up at or before
      bool newest = false;     // falling places
      std::size_t limit = static_cast<std::size_t>(-1);
    };
    // Whether a message is among those `ask` selects.
    static bool selects(const Ask& ask, const Message& m);
    using Visit = std::function<bool(std::int64_t place, Message&& m)>;
    // The conversation's rows `ask` selects, in rising place order; `visit` false stops.
    virtual bool scan(std::string_view conversation, const Ask& ask, const Visit& visit) = 0;
    virtual bool count(std::string_view conversation, std::size_t& n) = 0;
    // The soonest time up of the rows not at a place `skip` names.
    virtual bool earliest(std::string_view conversation, const std::function<bool(std::int64_t)>& skip,
                          std::optional<std::uint64_t>& up) = 0;
    // The conversations having a row that carries the attachment.
    virtual bool carrying(std::string_view attachment, std::vector<std::string>& conversations) = 0;
    // The database these rows are of.
    virtual const void* source() const = 0;
  };

  Messages() = default;
  explicit Messages(Message::Map lists);
  // The lists of the rows: none held, each read when used.
  Messages(std::shared_ptr<Rows> rows, const std::vector<std::string>& lists);
  // A copy holds every list in memory and reads no rows until its first save; the original then
  // holds every list too, until its next save.
  Messages(const Messages& o);
  Messages& operator=(const Messages& o);
  Messages(Messages&&) noexcept = default;
  Messages& operator=(Messages&&) noexcept = default;
  ~Messages() = default;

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
  bool empty() const { return lists_.empty() && rowed_.empty(); }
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
  Message::Map all() const;
  // Every message of the list in stored order.
  void for_each(std::string_view conversation, const Visit& visit) const;
  // Every message of every list, conversations in ascending order.
  void for_each(const VisitIn& visit) const;
  // Every message of the conversation that is not the device's own and not read, in stored order.
  void for_each_unread(std::string_view conversation, const Visit& visit) const;
  // Every message of the conversation in the thread under `root`, the root left out, in stored
  // order: read by the threads' index, never the whole chat.
  void for_each_in_thread(std::string_view conversation, std::string_view root, const Visit& visit) const;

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
  // Runs `change` on every message of the conversation that is not the device's own, not a system
  // line and not read, in stored order; how many there were.
  std::size_t update_unread(std::string_view conversation, const Change& change);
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

  // The same lists holding the same messages, wherever they are kept.
  friend bool operator==(const Messages& a, const Messages& b);

  // ---- where the lists are kept

  // Whether rows are behind the lists.
  bool bound() const { return rows_ != nullptr; }
  // The rows of the database the lists were just committed to: from then on a list is dropped
  // from memory once it is clean and the held lists are over their bound.
  void bind(std::shared_ptr<Rows> rows) const;
  // How many messages the lists held in memory may hold together once committed (the ones used
  // last are kept); 0 holds none.
  void hold_at_most(std::size_t messages) const { held_limit_ = messages; }
  static const std::size_t kHeldLimit;
  // The conversation's list read into memory.
  bool held(std::string_view conversation) const { return find_list(conversation) != nullptr; }
  // Every list read into memory (before the rows are written again whole).
  void hold_all() const;
  // Whether a read of the rows failed: nothing is committed then, so no list is lost.
  bool unreadable() const { return unreadable_; }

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
  // Held lists over their bound are dropped then, and the rows hold every change.
  void committed(std::uint64_t id) const;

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
  // A list not held: what the rows do not tell at once, and the changes since the last commit.
  struct Head {
    std::optional<std::size_t> rows;                  // the rows' count, read when first asked
    std::ptrdiff_t added = 0;                         // appended less removed since
    std::optional<std::optional<std::int64_t>> last;  // the highest place, read when first asked
    std::optional<std::uint64_t> earliest;            // at most the soonest time up
    std::map<std::int64_t, Message> put;              // written at these places since
    std::set<std::int64_t> gone;                      // removed from these places since
  };
  using EachAt = std::function<bool(std::int64_t place, const Message&)>;
  Head* rowed(std::string_view conversation) const;
  // The messages of a list not held as the rows and the changes since hold them; false when
  // the rows do not read (noted).
  bool scan(const std::string& conversation, Head& h, const Rows::Ask& ask, const EachAt& each) const;
  // The messages `ask` selects (and `test` passes, when given) with their places, in stored order.
  std::vector<std::pair<std::int64_t, Message>> pick(const std::string& conversation, Head& h,
                                                     const Rows::Ask& ask, const Test& test = {}) const;
  std::size_t head_count(const std::string& conversation, Head& h) const;
  std::optional<std::int64_t> head_last(const std::string& conversation, Head& h) const;
  // Writes `m` at `at` among the changes (its place in the journal).
  void put_rowed(const std::string& conversation, Head& h, std::int64_t at, Message m);
  void gone_rowed(const std::string& conversation, Head& h, std::int64_t at);
  // Runs `change` on each of `found` and puts it back; how many.
  std::size_t change_rowed(const std::string& conversation, Head& h,
                           std::vector<std::pair<std::int64_t, Message>> found, const Change& change);
  // The list read into memory (a list already held stays).
  Message::List* hold(std::string_view conversation) const;
  // Every conversation with a list, in ascending byte order.
  std::vector<std::string> names() const;
  void touch(const std::string& conversation) const;

  Message::List* find_list(std::string_view conversation);
  const Message::List* find_list(std::string_view conversation) const;
  const Index* index(std::string_view conversation) const;
  // The place of the first message with this id, or none.
  std::optional<std::size_t> place(std::string_view conversation, std::string_view id) const;
  // Builds the conversation's lookups again (drops them when it has no list).
  void reindex(std::string_view conversation) const;
  // Runs `change` on one message; the lookups built again when its id, thread, time up or
  // attachment changed.
  void change_one(std::string_view conversation, std::size_t index, const Change& change);
  // Places 0, kGap, 2 kGap... for the list as it stands, written whole at the next save.
  void renumber(std::string_view conversation);

  // The places of a conversation's messages, parallel to its list.
  std::vector<std::int64_t>& places(const std::string& conversation) const { return places_[conversation]; }
  void note_put(std::string_view conversation, std::int64_t at) const;
  void note_gone(std::string_view conversation, std::int64_t at) const;
  void note_whole(std::string_view conversation) const;

  // The lists held in memory (with their lookups and places) and those read from the rows; a
  // conversation is in one of the two. A read of a held list writes nothing; a read of a list
  // from the rows may note what it learnt (its count, its last place), under the client-state lock
  // as every change.
  mutable Message::Map lists_;
  mutable std::unordered_map<std::string, Index> index_;
  mutable std::unordered_map<std::string, std::vector<std::int64_t>> places_;
  mutable std::map<std::string, Head, std::less<>> rowed_;
  mutable std::shared_ptr<Rows> rows_;
  mutable bool unreadable_ = false;
  mutable std::size_t held_limit_ = kHeldLimit;
  mutable std::uint64_t tick_ = 0;
  mutable std::unordered_map<std::string, std::uint64_t> used_;
  // Kept by every change; cleared by the save that writes it.
  mutable Journal journal_;
  mutable std::uint64_t base_ = 0;
};

}  // namespace zolt_client::inline state
