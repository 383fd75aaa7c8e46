/*
 * Keeps each conversation's messages in one of two forms: held, with the list, its index and its
 * places in memory, or rowed, with just a Head of uncommitted changes laid over the stored rows.
 * Methods that serve both ask rowed() first. hold() turns a rowed list into a held one, and
 * committed() turns the held lists used longest ago back into rowed ones. A place is an integer
 * that rises along a list; changes are noted by place in journal_, which committed() empties. A
 * failed read of the rows sets unreadable_.
 */
#include "zolt_client/state/messages.hpp"

#include <algorithm>
#include <limits>

#include "zolt_client/base/log.hpp"
#include "zolt_client/base/saturate.hpp"

namespace zolt_client::inline state {

namespace {
constexpr log::Target kMessagesTarget("state");

// Keeps the smaller time, and ignores messages that do not expire. As it can only lower
// `earliest`, the value may be too early after a removal until it is worked out anew; that costs a
// needless look, while one too late would miss an expiry.
void note_time_up(std::optional<std::uint64_t>& earliest, const Message& m) {
  if (auto t = Messages::time_up(m); t && (!earliest || *t < *earliest)) earliest = t;
}

using Placed = std::vector<std::pair<std::int64_t, Message>>;

void by_place(Placed& found) {
  std::ranges::sort(found, [](const auto& a, const auto& b) { return a.first < b.first; });
}
}  // namespace

// A few pages of each chat in use; the rest is read from the rows.
const std::size_t Messages::kHeldLimit = 4096;

// The same choice as the rows make for an Ask, applied by scan to the changed messages. Each case
// has to agree with the rows' own query, or a result would depend on whether a change is committed
// yet.
bool Messages::Rows::selects(const Ask& ask, const Message& m) {
  switch (ask.by) {
    case By::all:
      return true;
    case By::id:
      return m.id == ask.key;
    case By::thread:
      return m.thread && *m.thread == ask.key;
    case By::reply_to:
      return m.reply && m.reply->id == ask.key;
    case By::file:
      return m.att && m.att->id == ask.key;
    case By::unread:
      // System messages are selected here too; update_unread drops them itself.
      return !m.mine && !m.read;
    case By::up_to: {
      const auto t = time_up(m);
      // The bound is included: a message whose time equals `up` is selected.
      return t && *t <= ask.up;
    }
  }
  return false;
}

// ---- the lists not held: the rows with the changes since the last commit over them

Messages::Head* Messages::rowed(std::string_view conversation) const {
  // Null means held or unknown, and callers then turn to lists_. The pointer is good until the
  // entry leaves rowed_, as it does in hold, set and remove_list.
  auto it = rowed_.find(conversation);
  return it == rowed_.end() ? nullptr : &it->second;
}

// Merges the stored rows with the changed messages in h.put, by rising place, or falling with
// ask.newest. A row whose place is in h.put or h.gone is passed over. Rows at 0, 10 and 20 with
// changes at 10 and 30 and 20 gone give the row at 0, the changed 10, then 30. `each` returns
// false to end the scan, which still counts as success; the result is false only when the rows
// fail.
bool Messages::scan(const std::string& conversation, Head& h, const Rows::Ask& ask,
                    const EachAt& each) const {
  if (!rows_) return true;
  // The rows get a wider limit because some of what they return may be hidden: limit 1 with two
  // places gone asks for 3, so one visible row is still reached. The largest size_t stands for no
  // limit and is left alone, as adding to it would wrap.
  Rows::Ask wide = ask;
  // Room for the rows the changes hide.
  if (ask.limit != static_cast<std::size_t>(-1)) wide.limit = ask.limit + h.put.size() + h.gone.size();
  // A limit of zero must stop here, because emit compares the count only after it has given a
  // message.
  bool stop = ask.limit == 0;
  std::size_t given = 0;
  auto emit = [&](std::int64_t at, const Message& m) {
    if (!each(at, m) || ++given >= ask.limit) stop = true;
  };
  auto up = h.put.begin();
  auto down = h.put.rbegin();
  // The changed messages before place `at` in the scan's order (all of them without `at`).
  auto changed_before = [&](std::optional<std::int64_t> at) {
    if (ask.newest) {
      for (; !stop && down != h.put.rend() && (!at || down->first > *at); ++down)
        if (Rows::selects(ask, down->second)) emit(down->first, down->second);
    } else {
      for (; !stop && up != h.put.end() && (!at || up->first < *at); ++up)
        if (Rows::selects(ask, up->second)) emit(up->first, up->second);
    }
  };
  // A false result is taken as rows that cannot be read, so rows_->scan must still return true
  // when this callback ends it early.
  const bool read = stop || rows_->scan(conversation, wide, [&](std::int64_t at, Message&& m) {
    changed_before(at);
    // The changed messages just given may have used up the limit, so the row itself must not
    // follow.
    if (stop) return false;
    if (!h.put.contains(at) && !h.gone.contains(at)) emit(at, m);
    return !stop;
  });
  if (!read) {
    // Logged only while unreadable_ is not yet set, so repeated failures do not fill the log.
    // Messages already given to `each` are not taken back.
    if (!unreadable_) log::warn(kMessagesTarget, "messages: the stored rows do not read");
    unreadable_ = true;
    return false;
  }
  // The changes that lie past the last row; if the scan was stopped, this gives nothing.
  changed_before(std::nullopt);
  return true;
}

// Collects copies before anything is changed. The callers go on to write to h.put, which scan is
// walking, so a change made from inside the scan would disturb it. Without a test, the whole
// selection is taken.
Placed Messages::pick(const std::string& conversation, Head& h, const Rows::Ask& ask,
                      const Test& test) const {
  Placed out;
  scan(conversation, h, ask, [&](std::int64_t at, const Message& m) {
    if (!test || test(m)) out.emplace_back(at, m);
    return true;
  });
  return out;
}

// The number of rows is asked for once and kept; h.added is the net of appends and removals since
// the last commit. Ten rows with two appends and one removal give 11. A failed count is not kept,
// so the next call asks again.
std::size_t Messages::head_count(const std::string& conversation, Head& h) const {
  if (!h.rows) {
    std::size_t n = 0;
    if (rows_ && !rows_->count(conversation, n)) {
      unreadable_ = true;
      return 0;
    }
    h.rows = n;
  }
  const auto n = static_cast<std::ptrdiff_t>(*h.rows) + h.added;
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// h.last has two levels: the outer one says whether the last place is known, the inner one is
// empty for a list without messages. A failed scan keeps nothing, so a later call tries again.
std::optional<std::int64_t> Messages::head_last(const std::string& conversation, Head& h) const {
  if (!h.last) {
    std::optional<std::int64_t> at;
    Rows::Ask ask;
    ask.newest = true;
    ask.limit = 1;
    if (!scan(conversation, h, ask, [&](std::int64_t p, const Message&) {
          at = p;
          return false;
        }))
      return std::nullopt;
    h.last = at;
  }
  return *h.last;
}

// Leaves h.added and h.last alone: a change in place affects neither, and append, which uses a new
// place, sets them itself.
void Messages::put_rowed(const std::string& conversation, Head& h, std::int64_t at, Message m) {
  // Has to come before the move, which takes the message's contents.
  note_time_up(h.earliest, m);
  h.put.insert_or_assign(at, std::move(m));
  note_put(conversation, at);
}

// To be called once for a message that is there, as `added` drops each time. h.earliest is not
// raised here; take_expired works it out again.
void Messages::gone_rowed(const std::string& conversation, Head& h, std::int64_t at) {
  h.put.erase(at);
  h.gone.insert(at);
  --h.added;
  // The next append or head_last must look for the new last place, since the message that held it
  // is gone.
  if (h.last && *h.last == at) h.last.reset();
  note_gone(conversation, at);
}

// Each message goes back to the place it came from, so the order and the count of the list stay
// the same.
std::size_t Messages::change_rowed(const std::string& conversation, Head& h, Placed found,
                                   const Change& change) {
  for (auto& [at, m] : found) {
    change(m);
    put_rowed(conversation, h, at, std::move(m));
  }
  return found.size();
}

// Null only for an unknown conversation. The places are carried over as they are, so what the
// journal has noted by place still holds and nothing new is noted.
Message::List* Messages::hold(std::string_view conversation) const {
  const std::string key(conversation);
  if (auto it = lists_.find(key); it != lists_.end()) {
    touch(key);
    return &it->second;
  }
  Head* h = rowed(conversation);
  if (!h) return nullptr;
  Message::List list;
  std::vector<std::int64_t> at;
  scan(key, *h, {}, [&](std::int64_t p, const Message& m) {
    list.push_back(m);
    at.push_back(p);
    return true;
  });
  // `conversation` may be a view of the very key erased here, as when hold_all calls, so the lines
  // below use the copy in `key`. `h` is gone as well.
  rowed_.erase(rowed_.find(conversation));
  Message::List& held = lists_[key] = std::move(list);
  places_[key] = std::move(at);
  // Must follow the store into lists_, because reindex reads the list from there.
  reindex(key);
  touch(key);
  return &held;
}

void Messages::hold_all() const {
  while (!rowed_.empty()) hold(rowed_.begin()->first);
}

// Merges the keys of two sorted maps into one ascending list; a conversation is in one of them,
// not both. The names are copies, so callers may hold or drop lists while they walk the result.
std::vector<std::string> Messages::names() const {
  std::vector<std::string> out;
  out.reserve(lists_.size() + rowed_.size());
  auto a = lists_.begin();
  auto b = rowed_.begin();
  while (a != lists_.end() || b != rowed_.end()) {
    if (b == rowed_.end() || (a != lists_.end() && a->first < b->first))
      out.push_back((a++)->first);
    else
      out.push_back((b++)->first);
  }
  return out;
}

// A counter, not a clock: the larger number is the later use, and committed() sorts by it.
void Messages::touch(const std::string& conversation) const {
  used_[conversation] = ++tick_;
}

// Rows from the same source as the present ones are not swapped in. Passing null lets go of the
// present rows.
void Messages::bind(std::shared_ptr<Rows> rows) const {
  if (!rows_ || !rows || rows_->source() != rows->source()) rows_ = std::move(rows);
}

Messages::Messages(std::shared_ptr<Rows> rows, const std::vector<std::string>& lists)
    : rows_(std::move(rows)) {
  for (const std::string& conv : lists) {
    // Only the earliest expiry is asked for at the start; the count and the last place wait until
    // they are needed. The predicate names places to leave out, and with no changes yet there are
    // none.
    Head& h = rowed_[conv];
    if (rows_ && !rows_->earliest(
                     conv, [](std::int64_t) { return false; }, h.earliest))
      unreadable_ = true;
  }
}

// Both hold every list until their next save: whichever saves first, the other's lists are still
// its own (the rows then hold the other's).
Messages::Messages(const Messages& o) : Messages() {
  // This changes `o` as well, though it is const: its rowed lists all come into memory. The copy
  // is not given rows_, so it could not read them later. It gets no use counts either.
  o.hold_all();
  lists_ = o.lists_;
  index_ = o.index_;
  places_ = o.places_;
  held_limit_ = o.held_limit_;
  unreadable_ = o.unreadable_;
  journal_ = o.journal_;
  base_ = o.base_;
}

Messages& Messages::operator=(const Messages& o) {
  if (this != &o) *this = Messages(o);
  return *this;
}

// Compares contents only. Places, the journal and whether a list is held or rowed do not matter.
// The counts go first, so lists of unequal length are not read in full.
bool operator==(const Messages& a, const Messages& b) {
  const std::vector<std::string> names = a.names();
  if (names != b.names()) return false;
  for (const std::string& conv : names)
    if (a.count(conv) != b.count(conv) || a.list(conv) != b.list(conv)) return false;
  return true;
}

// To be called once the noted changes are in the rows: it forgets the journal and the changes in
// each Head, which would otherwise be laid over rows that already have them.
void Messages::committed(std::uint64_t id) const {
  base_ = id;
  // `all` has to be false from here on, as with it set the note methods return early and no single
  // change is recorded.
  journal_ = Journal{false, {}};
  for (auto& [conv, h] : rowed_) {
    h.put.clear();
    h.gone.clear();
    // Before `added` goes to zero: 10 rows with 2 added become 12 rows with 0. A count not yet
    // known stays unknown, and the rows will answer with the changes included.
    if (h.rows) h.rows = head_count(conv, h);
    h.added = 0;
  }
  // Without rows a list that left memory could not be read back, so all stay.
  if (!rows_) return;
  // The lists used longest ago leave memory first, until the rest is within the bound.
  std::size_t held = 0;
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const auto& [conv, list] : lists_) {
    held += list.size();
    auto u = used_.find(conv);
    // A list with no recorded use counts as 0 and goes first; reads through the const find_list
    // record none.
    order.emplace_back(u == used_.end() ? 0 : u->second, conv);
  }
  // With no room at all, empty lists leave too.
  auto over = [&] { return held > held_limit_ || (held_limit_ == 0 && !lists_.empty()); };
  if (!over()) return;
  std::ranges::sort(order);
  // The bound is on messages, not lists. Lists of 3000, 2000 and 500, used longest ago first,
  // under a limit of 4096: the sum of 5500 falls to 2500 when the first leaves, and the other two
  // stay.
  for (const auto& [_, conv] : order) {
    if (!over()) break;
    auto list = lists_.find(conv);
    Head h;
    // What the held list already knows goes into the new Head, which saves asking the rows for the
    // count, the last place and the earliest expiry.
    h.rows = list->second.size();
    const std::vector<std::int64_t>& at = places_[conv];
    h.last = at.empty() ? std::optional<std::int64_t>() : std::optional<std::int64_t>(at.back());
    if (const Index* ix = index(conv)) h.earliest = ix->earliest;
    held -= list->second.size();
    lists_.erase(list);
    places_.erase(conv);
    index_.erase(conv);
    used_.erase(conv);
    rowed_.insert_or_assign(conv, std::move(h));
  }
}

// A set expires_ms goes before the ttl, which is counted in thousands of ts units: ts 5000 with
// ttl 10 gives 15000. Nothing is returned for a message that does not expire.
std::optional<std::uint64_t> Messages::time_up(const Message& m) {
  if (m.expires_ms) return m.expires_ms;
  if (!m.ttl) return std::nullopt;
  const std::uint64_t ms = saturating_mul<std::uint64_t>(*m.ttl, 1000);
  if (m.ts > std::numeric_limits<std::uint64_t>::max() - ms) return std::nullopt;  // beyond the range: never
  return m.ts + ms;
}

// Counts as a use of the list, unlike the const form below. It does not bring in a rowed list, for
// which it returns null.
Message::List* Messages::find_list(std::string_view conversation) {
  auto it = lists_.find(std::string(conversation));
  if (it == lists_.end()) return nullptr;
  touch(it->first);
  return &it->second;
}

// A read of a held list writes nothing, so readers of one state may read it at once.
const Message::List* Messages::find_list(std::string_view conversation) const {
  auto it = lists_.find(std::string(conversation));
  return it == lists_.end() ? nullptr : &it->second;
}

Messages::Messages(Message::Map lists) : lists_(std::move(lists)) {
  for (const auto& [id, list] : lists_) {
    reindex(id);
    std::vector<std::int64_t>& at = places(id);
    at.resize(list.size());
    // The gaps leave free numbers between neighbours, so merge can put messages in between without
    // renumbering the rest.
    for (std::size_t i = 0; i < list.size(); ++i) at[i] = static_cast<std::int64_t>(i) * kGap;
  }
}

// An index counts along the held list, so a rowed one is brought into memory first. The result is
// -1 if the list is unknown or too short.
std::int64_t Messages::position(std::string_view conversation, std::size_t index) const {
  hold(conversation);
  auto it = places_.find(std::string(conversation));
  return it == places_.end() || index >= it->second.size() ? -1 : it->second[index];
}

// The places must match the list in number and rise strictly, since for_places searches them by
// halving. On a mismatch the present places stay. The index needs no rebuild, as it stores
// indexes, not places.
bool Messages::adopt_positions(std::string_view conversation, std::vector<std::int64_t> at) {
  const Message::List* list = hold(conversation);
  if (!list || list->size() != at.size()) return false;
  for (std::size_t i = 1; i < at.size(); ++i)
    if (at[i] <= at[i - 1]) return false;
  places_[std::string(conversation)] = std::move(at);
  return true;
}

void Messages::for_places(std::string_view conversation, const std::set<std::int64_t>& at,
                          const VisitAt& visit) const {
  // For a rowed list only the uncommitted changes are looked at, so a place whose message is
  // unchanged since the last commit is not visited.
  if (Head* h = rowed(conversation)) {
    for (const std::int64_t p : at)
      if (auto it = h->put.find(p); it != h->put.end()) visit(p, it->second);
    return;
  }
  const Message::List* list = find_list(conversation);
  auto it = places_.find(std::string(conversation));
  if (!list || it == places_.end()) return;
  const std::vector<std::int64_t>& placed = it->second;
  for (const std::int64_t p : at) {
    auto found = std::lower_bound(placed.begin(), placed.end(), p);
    // A place noted as put stays in the journal even if its message is removed later, so a miss
    // here is normal and is skipped.
    if (found == placed.end() || *found != p) continue;
    const auto i = static_cast<std::size_t>(found - placed.begin());
    if (i < list->size()) visit(p, (*list)[i]);
  }
}

void Messages::for_each_placed(std::string_view conversation, const VisitAt& visit) const {
  if (Head* h = rowed(conversation)) {
    scan(std::string(conversation), *h, {}, [&](std::int64_t at, const Message& m) {
      visit(at, m);
      return true;
    });
    return;
  }
  const Message::List* list = find_list(conversation);
  if (!list) return;
  for (std::size_t i = 0; i < list->size(); ++i) visit(position(conversation, i), (*list)[i]);
}

// Once everything, or the whole list, is marked, single places are not collected, as the wider
// mark covers them.
void Messages::note_put(std::string_view conversation, std::int64_t at) const {
  if (journal_.all) return;
  Changes& c = journal_.lists[std::string(conversation)];
  if (!c.whole) c.put.insert(at);
}

void Messages::note_gone(std::string_view conversation, std::int64_t at) const {
  if (journal_.all) return;
  Changes& c = journal_.lists[std::string(conversation)];
  if (!c.whole) c.gone.insert(at);
}

// The wide mark replaces the places noted so far. remove_list uses it too, so a list marked whole
// may no longer exist.
void Messages::note_whole(std::string_view conversation) const {
  if (journal_.all) return;
  Changes& c = journal_.lists[std::string(conversation)];
  c.whole = true;
  c.put.clear();
  c.gone.clear();
}

// rows_, the limit and unreadable_ stay as they were.
void Messages::clear() {
  lists_.clear();
  rowed_.clear();
  used_.clear();
  index_.clear();
  places_.clear();
  journal_ = Journal{};
}

// Rebuilds the index from nothing. It has to run whenever messages are inserted, removed or moved,
// since `first` stores indexes into the list. For a list that is not held, it drops the index
// instead.
void Messages::reindex(std::string_view conversation) const {
  const std::string key(conversation);
  auto list = lists_.find(key);
  if (list == lists_.end()) {
    index_.erase(key);
    return;
  }
  Index ix;
  ix.first.reserve(list->second.size());
  for (std::size_t i = 0; i < list->second.size(); ++i) {
    const Message& m = list->second[i];
    // A repeated id keeps its first index, from which update and find_ordinary walk forward.
    ix.first.try_emplace(m.id, i);
    // A message that names itself as its thread is the root and is not counted as a reply.
    if (m.thread && *m.thread != m.id) ++ix.threads[*m.thread];
    note_time_up(ix.earliest, m);
    if (m.att) ++ix.files[m.att->id];
  }
  index_.insert_or_assign(key, std::move(ix));
}

const Messages::Index* Messages::index(std::string_view conversation) const {
  auto it = index_.find(std::string(conversation));
  return it == index_.end() ? nullptr : &it->second;
}

std::optional<std::size_t> Messages::place(std::string_view conversation, std::string_view id) const {
  const Index* ix = index(conversation);
  if (!ix) return std::nullopt;
  auto at = ix->first.find(std::string(id));
  if (at == ix->first.end()) return std::nullopt;
  return at->second;
}

// The list must be held and the index in range, as neither is checked. The values the index is
// built from are copied before the change and compared after it, so the full rebuild runs only if
// one differs. A new field used by reindex has to be compared here as well.
void Messages::change_one(std::string_view conversation, std::size_t index, const Change& change) {
  Message& m = (*find_list(conversation))[index];
  note_put(conversation, position(conversation, index));
  const std::string id = m.id;
  const std::optional<std::string> thread = m.thread;
  const std::optional<std::uint64_t> up = time_up(m);
  const std::optional<std::string> file = m.att ? std::optional(m.att->id) : std::nullopt;
  change(m);
  if (m.id != id || m.thread != thread || time_up(m) != up ||
      (m.att ? std::optional(m.att->id) : std::nullopt) != file)
    reindex(conversation);
}

std::optional<Message> Messages::find(std::string_view conversation, std::string_view id) const {
  if (Head* h = rowed(conversation)) {
    Rows::Ask ask{Rows::By::id, id};
    ask.limit = 1;
    std::optional<Message> out;
    scan(std::string(conversation), *h, ask, [&](std::int64_t, const Message& m) {
      out = m;
      return false;
    });
    return out;
  }
  const auto at = place(conversation, id);
  if (!at) return std::nullopt;
  return (*find_list(conversation))[*at];
}

std::optional<Message> Messages::find_ordinary(std::string_view conversation, std::string_view id) const {
  if (Head* h = rowed(conversation)) {
    std::optional<Message> out;
    // No limit is set, because the first message with this id may be a system one with the
    // ordinary one behind it.
    scan(std::string(conversation), *h, {Rows::By::id, id}, [&](std::int64_t, const Message& m) {
      if (m.system) return true;
      out = m;
      return false;
    });
    return out;
  }
  const auto at = place(conversation, id);
  if (!at) return std::nullopt;
  const Message::List& list = *find_list(conversation);
  for (std::size_t i = *at; i < list.size(); ++i)
    if (list[i].id == id && !list[i].system) return list[i];
  return std::nullopt;
}

std::optional<Message> Messages::find_if(std::string_view conversation, const Test& test) const {
  if (Head* h = rowed(conversation)) {
    std::optional<Message> out;
    scan(std::string(conversation), *h, {}, [&](std::int64_t, const Message& m) {
      if (!test(m)) return true;
      out = m;
      return false;
    });
    return out;
  }
  const Message::List* list = find_list(conversation);
  if (!list) return std::nullopt;
  for (const Message& m : *list)
    if (test(m)) return m;
  return std::nullopt;
}

bool Messages::contains(std::string_view conversation, std::string_view id) const {
  if (rowed(conversation)) return find(conversation, id).has_value();
  return place(conversation, id).has_value();
}

bool Messages::any(std::string_view conversation, const Test& test) const {
  // An empty name asks about all the lists.
  if (conversation.empty()) {
    for (const std::string& conv : names())
      if (any(conv, test)) return true;
    return false;
  }
  return find_if(conversation, test).has_value();
}

bool Messages::has_list(std::string_view conversation) const {
  return find_list(conversation) != nullptr || rowed(conversation) != nullptr;
}

std::vector<std::string> Messages::lists() const {
  return names();
}

std::size_t Messages::count(std::string_view conversation) const {
  if (Head* h = rowed(conversation)) return head_count(std::string(conversation), *h);
  const Message::List* list = find_list(conversation);
  return list ? list->size() : 0;
}

std::size_t Messages::total() const {
  std::size_t n = 0;
  for (const auto& [_, list] : lists_) n += list.size();
  for (auto& [conv, h] : rowed_) n += head_count(conv, h);
  return n;
}

Message::List Messages::list(std::string_view conversation) const {
  if (Head* h = rowed(conversation)) {
    Message::List out;
    // Reserves only if the number of rows is already known; otherwise head_count would cost a
    // query of its own.
    if (h->rows) out.reserve(head_count(std::string(conversation), *h));
    scan(std::string(conversation), *h, {}, [&](std::int64_t, const Message& m) {
      out.push_back(m);
      return true;
    });
    return out;
  }
  const Message::List* list = find_list(conversation);
  return list ? *list : Message::List{};
}

Message::Map Messages::all() const {
  Message::Map out;
  for (const std::string& conv : names()) out.emplace(conv, list(conv));
  return out;
}

// A rowed list is read from its end, so that n messages are enough, and then turned round: for A B
// C D and n = 2, D and C are read and C, D returned.
Message::List Messages::newest(std::string_view conversation, std::size_t n) const {
  if (Head* h = rowed(conversation)) {
    Rows::Ask ask;
    ask.newest = true;
    ask.limit = n;
    Message::List out;
    scan(std::string(conversation), *h, ask, [&](std::int64_t, const Message& m) {
      out.push_back(m);
      return true;
    });
    std::ranges::reverse(out);
    return out;
  }
  const Message::List* list = find_list(conversation);
  if (!list) return {};
  const std::size_t from = list->size() > n ? list->size() - n : 0;
  return Message::List(list->begin() + static_cast<std::ptrdiff_t>(from), list->end());
}

std::optional<Message> Messages::last(std::string_view conversation) const {
  if (rowed(conversation)) {
    Message::List one = newest(conversation, 1);
    if (one.empty()) return std::nullopt;
    return std::move(one.front());
  }
  const Message::List* list = find_list(conversation);
  if (!list || list->empty()) return std::nullopt;
  return list->back();
}

// The root is left out in both forms: the scan tests for it, and the held index did not count it.
std::size_t Messages::thread_size(std::string_view conversation, std::string_view root) const {
  if (Head* h = rowed(conversation)) {
    std::size_t n = 0;
    scan(std::string(conversation), *h, {Rows::By::thread, root}, [&](std::int64_t, const Message& m) {
      if (m.id != root) ++n;
      return true;
    });
    return n;
  }
  const Index* ix = index(conversation);
  if (!ix) return 0;
  auto at = ix->threads.find(std::string(root));
  return at == ix->threads.end() ? 0 : at->second;
}

// Held lists answer from their index, without a query. For the rest, the rows name the
// conversations that carry the file; the names must come sorted for the binary search. A named
// list is still scanned, as its message may have been changed or removed since the last commit.
bool Messages::carries_file(std::string_view attachment) const {
  const std::string key(attachment);
  for (const auto& [_, ix] : index_)
    if (ix.files.contains(key)) return true;
  if (rowed_.empty()) return false;
  std::vector<std::string> carrying;
  if (rows_ && !rows_->carrying(attachment, carrying)) unreadable_ = true;
  for (auto& [conv, h] : rowed_) {
    // A list with uncommitted changes is scanned even if it is not named, as a changed message may
    // carry the file while its row does not.
    if (h.put.empty() && !std::ranges::binary_search(carrying, conv)) continue;
    Rows::Ask ask{Rows::By::file, attachment};
    ask.limit = 1;
    bool found = false;
    scan(conv, h, ask, [&](std::int64_t, const Message&) {
      found = true;
      return false;
    });
    if (found) return true;
  }
  return false;
}

void Messages::for_each(std::string_view conversation, const Visit& visit) const {
  if (Head* h = rowed(conversation)) {
    scan(std::string(conversation), *h, {}, [&](std::int64_t, const Message& m) {
      visit(m);
      return true;
    });
    return;
  }
  if (const Message::List* list = find_list(conversation))
    for (const Message& m : *list) visit(m);
}

void Messages::for_each(const VisitIn& visit) const {
  for (const std::string& conv : names()) for_each(conv, [&](const Message& m) { visit(conv, m); });
}

void Messages::for_each_in_thread(std::string_view conversation, std::string_view root,
                                  const Visit& visit) const {
  if (Head* h = rowed(conversation)) {
    scan(std::string(conversation), *h, {Rows::By::thread, root}, [&](std::int64_t, const Message& m) {
      if (m.id != root) visit(m);
      return true;
    });
    return;
  }
  if (const Message::List* list = find_list(conversation))
    for (const Message& m : *list)
      if (m.thread == root && m.id != root) visit(m);
}

void Messages::for_each_unread(std::string_view conversation, const Visit& visit) const {
  if (Head* h = rowed(conversation)) {
    scan(std::string(conversation), *h, {Rows::By::unread}, [&](std::int64_t, const Message& m) {
      visit(m);
      return true;
    });
    return;
  }
  if (const Message::List* list = find_list(conversation))
    for (const Message& m : *list)
      if (!m.mine && !m.read) visit(m);
}

// A new message goes one kGap after the last place, or to 0 in an empty list.
void Messages::append(std::string_view conversation, Message m) {
  const std::string key(conversation);
  if (Head* h = rowed(conversation)) {
    const std::optional<std::int64_t> last = head_last(key, *h);
    const std::int64_t at = last ? *last + kGap : 0;
    put_rowed(key, *h, at, std::move(m));
    h->last = at;
    ++h->added;
    return;
  }
  touch(key);
  Message::List& list = lists_[key];
  Index& ix = index_[key];
  // The index is extended in step here instead of being rebuilt, so these lines have to match
  // reindex. They run before push_back, while list.size() is still the index the message will get
  // and `m` has not been moved from.
  ix.first.try_emplace(m.id, list.size());
  if (m.thread && *m.thread != m.id) ++ix.threads[*m.thread];
  note_time_up(ix.earliest, m);
  if (m.att) ++ix.files[m.att->id];
  list.push_back(std::move(m));
  std::vector<std::int64_t>& at = places(key);
  at.push_back(at.empty() ? 0 : at.back() + kGap);
  note_put(key, at.back());
}

void Messages::make_list(std::string_view conversation) {
  if (rowed(conversation)) return;
  // An empty list has no place to note, so a new one is marked whole. A list that exists is left
  // as it is.
  if (lists_.try_emplace(std::string(conversation)).second) note_whole(conversation);
  index_.try_emplace(std::string(conversation));
}

bool Messages::update(std::string_view conversation, std::string_view id, const Change& change,
                      bool ordinary) {
  if (Head* h = rowed(conversation)) {
    const std::string key(conversation);
    Placed found;
    // Only copies the message and stops; the change waits until the scan is over, because it
    // writes to h.put.
    scan(key, *h, {Rows::By::id, id}, [&](std::int64_t at, const Message& m) {
      if (ordinary && m.system) return true;
      found.emplace_back(at, m);
      return false;
    });
    return change_rowed(key, *h, std::move(found), change) > 0;
  }
  const auto at = place(conversation, id);
  if (!at) return false;
  Message::List& list = *find_list(conversation);
  // Starts at the first message with this id and goes on, since with `ordinary` that one may be a
  // system message to pass over.
  for (std::size_t i = *at; i < list.size(); ++i)
    if (list[i].id == id && !(ordinary && list[i].system)) {
      change_one(conversation, i, change);
      return true;
    }
  return false;
}

std::size_t Messages::update_if(std::string_view conversation, const Test& test, const Change& change) {
  // An empty name covers all the lists, and the result is the sum over them.
  if (conversation.empty()) {
    std::size_t n = 0;
    for (const std::string& conv : names()) n += update_if(conv, test, change);
    return n;
  }
  if (Head* h = rowed(conversation)) {
    const std::string key(conversation);
    return change_rowed(key, *h, pick(key, *h, {}, test), change);
  }
  std::size_t n = 0;
  if (auto it = lists_.find(std::string(conversation)); it != lists_.end())
    for (std::size_t i = 0; i < it->second.size(); ++i)
      if (test(it->second[i])) {
        // May rebuild the index but does not move messages, so the loop can go on by number.
        change_one(it->first, i, change);
        ++n;
      }
  return n;
}

std::size_t Messages::update_ids(std::string_view conversation, const std::vector<std::string>& ids,
                                 const Change& change) {
  if (Head* h = rowed(conversation)) {
    const std::string key(conversation);
    Placed found;
    std::vector<std::string_view> wanted(ids.begin(), ids.end());
    std::ranges::sort(wanted);
    // Each id is looked up on its own, so a repeated one would pick its message twice and count it
    // twice.
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (const std::string_view id : wanted) {
      Placed one = pick(key, *h, {Rows::By::id, id});
      for (auto& f : one) found.push_back(std::move(f));
    }
    // The matches come grouped by id; sorting puts them in list order, the order in which
    // update_if changes a held list.
    by_place(found);
    return change_rowed(key, *h, std::move(found), change);
  }
  std::vector<std::string_view> wanted(ids.begin(), ids.end());
  std::ranges::sort(wanted);
  return update_if(
      conversation,
      [&](const Message& m) { return std::ranges::binary_search(wanted, std::string_view(m.id)); }, change);
}

std::size_t Messages::update_unread(std::string_view conversation, const Change& change) {
  if (Head* h = rowed(conversation)) {
    const std::string key(conversation);
    Placed found = pick(key, *h, {Rows::By::unread});
    // By::unread lets system messages through, and the test for a held list below leaves them out,
    // so they are dropped here.
    std::erase_if(found, [](const auto& f) { return f.second.system.has_value(); });
    return change_rowed(key, *h, std::move(found), change);
  }
  return update_if(
      conversation, [](const Message& m) { return !m.mine && !m.system && !m.read; }, change);
}

std::size_t Messages::update_replies_to(std::string_view conversation, std::string_view id,
                                        const Change& change) {
  if (Head* h = rowed(conversation)) {
    const std::string key(conversation);
    return change_rowed(key, *h, pick(key, *h, {Rows::By::reply_to, id}), change);
  }
  return update_if(
      conversation, [&](const Message& m) { return m.reply && m.reply->id == id; }, change);
}

std::size_t Messages::update_file(std::string_view attachment, const Change& change) {
  const std::string key(attachment);
  std::vector<std::string> carrying;
  if (!rowed_.empty() && rows_ && !rows_->carrying(attachment, carrying)) unreadable_ = true;
  std::size_t n = 0;
  for (const std::string& conversation : names()) {
    if (Head* h = rowed(conversation)) {
      // As in carries_file, a rowed list is skipped only if it has no uncommitted changed messages
      // and the rows do not name it.
      if (h->put.empty() && !std::ranges::binary_search(carrying, conversation)) continue;
      n += change_rowed(conversation, *h, pick(conversation, *h, {Rows::By::file, attachment}), change);
      continue;
    }
    const Index* ix = index(conversation);
    if (!ix || !ix->files.contains(key)) continue;
    n += update_if(
        conversation, [&](const Message& m) { return m.att && m.att->id == key; }, change);
  }
  return n;
}

Message::List Messages::remove_if(std::string_view conversation, const Test& test) {
  Message::List gone;
  if (Head* h = rowed(conversation)) {
    const std::string key(conversation);
    for (auto& [at, m] : pick(key, *h, {}, test)) {
      gone_rowed(key, *h, at);
      gone.push_back(std::move(m));
    }
    return gone;
  }
  Message::List* list = find_list(conversation);
  if (!list) return gone;
  Message::List kept;
  std::vector<std::int64_t>& at = places(std::string(conversation));
  std::vector<std::int64_t> kept_at;
  std::vector<std::int64_t> gone_at;
  for (std::size_t i = 0; i < list->size(); ++i) {
    Message& m = (*list)[i];
    // The test must run before the message is moved out.
    const bool goes = test(m);
    (goes ? gone : kept).push_back(std::move(m));
    (goes ? gone_at : kept_at).push_back(i < at.size() ? at[i] : -1);
  }
  *list = std::move(kept);
  // Places are split along with messages, so the kept ones do not shift: removing the middle of 0,
  // kGap and 2 * kGap leaves 0 and 2 * kGap, and only kGap is noted as gone.
  at = std::move(kept_at);
  if (!gone.empty()) {
    reindex(conversation);
    if (!journal_.all) {
      Changes& c = journal_.lists[std::string(conversation)];
      if (!c.whole) c.gone.insert(gone_at.begin(), gone_at.end());
    }
  }
  return gone;
}

// Removes all messages with this id and returns how many there were.
std::size_t Messages::remove(std::string_view conversation, std::string_view id) {
  if (Head* h = rowed(conversation)) {
    const std::string key(conversation);
    const Placed found = pick(key, *h, {Rows::By::id, id});
    for (const auto& f : found) gone_rowed(key, *h, f.first);
    return found.size();
  }
  // The index shows at once that nothing has the id, which spares a walk through the list.
  if (!contains(conversation, id)) return 0;
  return remove_if(conversation, [&](const Message& m) { return m.id == id; }).size();
}

// The first pass picks lists by their earliest time alone, so those with nothing due are not read.
// As that time may be too early for a rowed list, an entry can come back with nothing in it.
std::vector<Messages::Expired> Messages::take_expired(std::uint64_t now) {
  std::vector<Expired> out;
  for (const std::string& conversation : names()) {
    std::optional<std::uint64_t> earliest;
    if (Head* h = rowed(conversation))
      earliest = h->earliest;
    else if (const Index* ix = index(conversation))
      earliest = ix->earliest;
    if (!earliest || *earliest > now) continue;
    out.push_back({conversation, {}});
  }
  for (Expired& e : out) {
    if (Head* h = rowed(e.conversation)) {
      Rows::Ask ask{Rows::By::up_to};
      ask.up = now;
      for (auto& [at, m] : pick(e.conversation, *h, ask)) {
        gone_rowed(e.conversation, *h, at);
        e.gone.push_back(std::move(m));
      }
      // The soonest of what is left: the rows not changed since, and the changed ones.
      std::optional<std::uint64_t> up;
      // Changed places are left out because their rows hold old times: a row due at 500 whose
      // message now expires at 900 would keep the earliest at 500, and the list would be scanned
      // without need on each call.
      if (rows_ && !rows_->earliest(
                       e.conversation,
                       [&](std::int64_t at) { return h->put.contains(at) || h->gone.contains(at); }, up))
        unreadable_ = true;
      for (const auto& [_, m] : h->put) note_time_up(up, m);
      h->earliest = up;
      continue;
    }
    e.gone = remove_if(e.conversation, [&](const Message& m) {
      const auto t = time_up(m);
      return t && *t <= now;
    });
  }
  return out;
}

void Messages::remove_list(std::string_view conversation) {
  if (auto it = rowed_.find(conversation); it != rowed_.end()) {
    rowed_.erase(it);
    note_whole(conversation);
  }
  used_.erase(std::string(conversation));
  if (lists_.erase(std::string(conversation)) > 0) note_whole(conversation);
  places_.erase(std::string(conversation));
  // With the list gone from lists_, this drops its index.
  reindex(conversation);
}

// The list has to be held or already replaced, as lists_[key] would otherwise start an empty one
// beside the rowed. All places change, so the ones noted before mean nothing and the list is
// marked whole.
void Messages::renumber(std::string_view conversation) {
  const std::string key(conversation);
  std::vector<std::int64_t>& at = places(key);
  at.resize(lists_[key].size());
  for (std::size_t i = 0; i < at.size(); ++i) at[i] = static_cast<std::int64_t>(i) * kGap;
  note_whole(conversation);
  reindex(conversation);
}

void Messages::set(std::string_view conversation, Message::List list) {
  // The Head goes without being read, as the new list replaces both the rows and the changes.
  if (auto it = rowed_.find(conversation); it != rowed_.end()) rowed_.erase(it);
  touch(std::string(conversation));
  lists_.insert_or_assign(std::string(conversation), std::move(list));
  renumber(conversation);
}

// Sorts the incoming messages in among the held ones and tries to keep the held places, so that
// only the new messages are noted. If that cannot be done, the list is renumbered and noted whole.
void Messages::merge(std::string_view conversation, Message::List incoming, const Before& before) {
  const std::string key(conversation);
  hold(conversation);
  Message::List& list = lists_[key];
  std::vector<std::int64_t>& at = places(key);
  at.resize(list.size());
  struct Item {
    Message m;
    std::optional<std::int64_t> place;  // none for an incoming message
  };
  std::vector<Item> all;
  all.reserve(incoming.size() + list.size());
  // Incoming messages go in ahead of the held ones, and the sort is stable, so where `before`
  // ranks two alike the incoming one comes first.
  for (Message& m : incoming) all.push_back({std::move(m), std::nullopt});
  for (std::size_t i = 0; i < list.size(); ++i) all.push_back({std::move(list[i]), at[i]});
  std::stable_sort(all.begin(), all.end(), [&](const Item& a, const Item& b) { return before(a.m, b.m); });
  // The places of the held messages must still rise, with room for the new ones between them.
  bool fits = true;
  std::optional<std::int64_t> last;
  std::size_t fresh = 0;
  for (const Item& item : all) {
    if (!item.place) {
      ++fresh;
      continue;
    }
    // With no held message before it, `low` is put far enough down that the new ones fit.
    // Otherwise the distance must exceed their number: between 10 and 12 one fits, at 11, but two
    // do not. Held messages that the sort put in another order fail the first test.
    const std::int64_t low = last ? *last : *item.place - kGap * static_cast<std::int64_t>(fresh + 1);
    if ((last && *item.place <= *last) || *item.place - low <= static_cast<std::int64_t>(fresh)) {
      fits = false;
      break;
    }
    last = item.place;
    fresh = 0;
  }
  list.clear();
  std::vector<std::int64_t> placed;
  placed.reserve(all.size());
  // Only the messages are moved out; the places in `all` are still needed below.
  for (Item& item : all) list.push_back(std::move(item.m));
  if (!fits) {
    renumber(conversation);
    return;
  }
  // The new ones spread evenly between their held neighbours (after the last, a gap apart).
  std::size_t i = 0;
  while (i < all.size()) {
    if (all[i].place) {
      placed.push_back(*all[i].place);
      ++i;
      continue;
    }
    // i to j is a run of new messages between two held ones or an end of the list.
    std::size_t j = i;
    while (j < all.size() && !all[j].place) ++j;
    const auto n = static_cast<std::int64_t>(j - i);
    const bool has_low = !placed.empty(), has_high = j < all.size();
    const std::int64_t low = has_low ? placed.back() : 0;
    const std::int64_t high = has_high ? *all[j].place : 0;
    // Two new messages between 0 and 300 get 100 and 200. Two ahead of a first place of 0 get -2 *
    // kGap and -kGap, so places may be negative. With no held messages at all they start at 0.
    for (std::int64_t k = 1; k <= n; ++k) {
      std::int64_t p;
      if (has_low && has_high)
        p = low + (high - low) * k / (n + 1);
      else if (has_low)
        p = low + kGap * k;
      else if (has_high)
        p = high - kGap * (n + 1 - k);
      else
        p = kGap * (k - 1);
      placed.push_back(p);
      // Only new places are noted; the held messages keep theirs.
      note_put(conversation, p);
    }
    i = j;
  }
  at = std::move(placed);
  reindex(conversation);
}

void Messages::rewrite(std::string_view conversation, const std::function<void(Message::List&)>& change) {
  hold(conversation);
  touch(std::string(conversation));
  // `change` may do anything to the list, so no old place or index can be relied on afterwards,
  // and renumber replaces them all.
  change(lists_[std::string(conversation)]);
  renumber(conversation);
}

// Writes one object with an array per conversation, names ascending. `newest` bounds each array,
// and the largest size_t means no bound.
void Messages::write_json(jsonrec::Writer& w, std::size_t newest) const {
  w.begin_object();
  for (const std::string& id : names()) {
    w.key(id);
    w.begin_array();
    if (Head* h = rowed(id)) {
      // Streamed from the rows, one message at a time.
      if (newest == static_cast<std::size_t>(-1)) {
        scan(id, *h, {}, [&](std::int64_t, const Message& m) {
          jsonrec::Codec<Message>::write(w, m);
          return true;
        });
      } else {
        for (const Message& m : this->newest(id, newest)) jsonrec::Codec<Message>::write(w, m);
      }
      w.end_array();
      continue;
    }
    // A name that is not rowed came from lists_, so the lookup finds it.
    const Message::List& list = lists_.find(id)->second;
    const std::size_t from = list.size() > newest ? list.size() - newest : 0;
    for (std::size_t i = from; i < list.size(); ++i) jsonrec::Codec<Message>::write(w, list[i]);
    w.end_array();
  }
  w.end_object();
}

}  // namespace zolt_client::inline state
