#include "zolt_client/state/messages.hpp"

#include <algorithm>
#include <limits>

#include "zolt_client/base/saturate.hpp"

namespace zolt_client::inline state {

namespace {
void note_time_up(std::optional<std::uint64_t>& earliest, const Message& m) {
  if (auto t = Messages::time_up(m); t && (!earliest || *t < *earliest)) earliest = t;
}
}  // namespace

std::optional<std::uint64_t> Messages::time_up(const Message& m) {
  if (m.expires_ms) return m.expires_ms;
  if (!m.ttl) return std::nullopt;
  const std::uint64_t ms = saturating_mul<std::uint64_t>(*m.ttl, 1000);
  if (m.ts > std::numeric_limits<std::uint64_t>::max() - ms) return std::nullopt;  // beyond the range: never
  return m.ts + ms;
}

Message::List* Messages::find_list(std::string_view conversation) {
  auto it = lists_.find(std::string(conversation));
  return it == lists_.end() ? nullptr : &it->second;
}

const Message::List* Messages::find_list(std::string_view conversation) const {
  auto it = lists_.find(std::string(conversation));
  return it == lists_.end() ? nullptr : &it->second;
}

Messages::Messages(Message::Map lists) : lists_(std::move(lists)) {
  for (const auto& [id, list] : lists_) {
    reindex(id);
    std::vector<std::int64_t>& at = places(id);
    at.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) at[i] = static_cast<std::int64_t>(i) * kGap;
  }
}

std::int64_t Messages::position(std::string_view conversation, std::size_t index) const {
  auto it = places_.find(std::string(conversation));
  return it == places_.end() || index >= it->second.size() ? -1 : it->second[index];
}

bool Messages::adopt_positions(std::string_view conversation, std::vector<std::int64_t> at) {
  const Message::List* list = find_list(conversation);
  if (!list || list->size() != at.size()) return false;
  for (std::size_t i = 1; i < at.size(); ++i)
    if (at[i] <= at[i - 1]) return false;
  places_[std::string(conversation)] = std::move(at);
  return true;
}

void Messages::for_places(std::string_view conversation, const std::set<std::int64_t>& at,
                          const VisitAt& visit) const {
  const Message::List* list = find_list(conversation);
  auto it = places_.find(std::string(conversation));
  if (!list || it == places_.end()) return;
  const std::vector<std::int64_t>& placed = it->second;
  for (const std::int64_t p : at) {
    auto found = std::lower_bound(placed.begin(), placed.end(), p);
    if (found == placed.end() || *found != p) continue;
    const auto i = static_cast<std::size_t>(found - placed.begin());
    if (i < list->size()) visit(p, (*list)[i]);
  }
}

void Messages::for_each_placed(std::string_view conversation, const VisitAt& visit) const {
  const Message::List* list = find_list(conversation);
  if (!list) return;
  for (std::size_t i = 0; i < list->size(); ++i) visit(position(conversation, i), (*list)[i]);
}

void Messages::note_put(std::string_view conversation, std::int64_t at) {
  if (journal_.all) return;
  Changes& c = journal_.lists[std::string(conversation)];
  if (!c.whole) c.put.insert(at);
}

void Messages::note_whole(std::string_view conversation) {
  if (journal_.all) return;
  Changes& c = journal_.lists[std::string(conversation)];
  c.whole = true;
  c.put.clear();
  c.gone.clear();
}

void Messages::clear() {
  lists_.clear();
  index_.clear();
  places_.clear();
  journal_ = Journal{};
}

void Messages::reindex(std::string_view conversation) {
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
    ix.first.try_emplace(m.id, i);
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
  const auto at = place(conversation, id);
  if (!at) return std::nullopt;
  return (*find_list(conversation))[*at];
}

std::optional<Message> Messages::find_ordinary(std::string_view conversation, std::string_view id) const {
  const auto at = place(conversation, id);
  if (!at) return std::nullopt;
  const Message::List& list = *find_list(conversation);
  for (std::size_t i = *at; i < list.size(); ++i)
    if (list[i].id == id && !list[i].system) return list[i];
  return std::nullopt;
}

std::optional<Message> Messages::find_if(std::string_view conversation, const Test& test) const {
  const Message::List* list = find_list(conversation);
  if (!list) return std::nullopt;
  for (const Message& m : *list)
    if (test(m)) return m;
  return std::nullopt;
}

bool Messages::contains(std::string_view conversation, std::string_view id) const {
  return place(conversation, id).has_value();
}

bool Messages::any(std::string_view conversation, const Test& test) const {
  if (conversation.empty()) {
    for (const auto& [_, list] : lists_)
      if (std::ranges::any_of(list, test)) return true;
    return false;
  }
  const Message::List* list = find_list(conversation);
  return list && std::ranges::any_of(*list, test);
}

bool Messages::has_list(std::string_view conversation) const {
  return find_list(conversation) != nullptr;
}

std::vector<std::string> Messages::lists() const {
  std::vector<std::string> out;
  out.reserve(lists_.size());
  for (const auto& [id, _] : lists_) out.push_back(id);
  return out;
}

std::size_t Messages::count(std::string_view conversation) const {
  const Message::List* list = find_list(conversation);
  return list ? list->size() : 0;
}

std::size_t Messages::total() const {
  std::size_t n = 0;
  for (const auto& [_, list] : lists_) n += list.size();
  return n;
}

Message::List Messages::list(std::string_view conversation) const {
  const Message::List* list = find_list(conversation);
  return list ? *list : Message::List{};
}

Message::List Messages::newest(std::string_view conversation, std::size_t n) const {
  const Message::List* list = find_list(conversation);
  if (!list) return {};
  const std::size_t from = list->size() > n ? list->size() - n : 0;
  return Message::List(list->begin() + static_cast<std::ptrdiff_t>(from), list->end());
}

std::optional<Message> Messages::last(std::string_view conversation) const {
  const Message::List* list = find_list(conversation);
  if (!list || list->empty()) return std::nullopt;
  return list->back();
}

std::size_t Messages::thread_size(std::string_view conversation, std::string_view root) const {
  const Index* ix = index(conversation);
  if (!ix) return 0;
  auto at = ix->threads.find(std::string(root));
  return at == ix->threads.end() ? 0 : at->second;
}

bool Messages::carries_file(std::string_view attachment) const {
  const std::string key(attachment);
  for (const auto& [_, ix] : index_)
    if (ix.files.contains(key)) return true;
  return false;
}

void Messages::for_each(std::string_view conversation, const Visit& visit) const {
  if (const Message::List* list = find_list(conversation))
    for (const Message& m : *list) visit(m);
}

void Messages::for_each(const VisitIn& visit) const {
  for (const auto& [id, list] : lists_)
    for (const Message& m : list) visit(id, m);
}

void Messages::append(std::string_view conversation, Message m) {
  const std::string key(conversation);
  Message::List& list = lists_[key];
  Index& ix = index_[key];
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
  if (lists_.try_emplace(std::string(conversation)).second) note_whole(conversation);
  index_.try_emplace(std::string(conversation));
}

bool Messages::update(std::string_view conversation, std::string_view id, const Change& change,
                      bool ordinary) {
  const auto at = place(conversation, id);
  if (!at) return false;
  Message::List& list = *find_list(conversation);
  for (std::size_t i = *at; i < list.size(); ++i)
    if (list[i].id == id && !(ordinary && list[i].system)) {
      change_one(conversation, i, change);
      return true;
    }
  return false;
}

std::size_t Messages::update_if(std::string_view conversation, const Test& test, const Change& change) {
  std::size_t n = 0;
  auto over = [&](const std::string& id, Message::List& list) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (test(list[i])) {
        change_one(id, i, change);
        ++n;
      }
  };
  if (conversation.empty()) {
    for (auto& [id, list] : lists_) over(id, list);
  } else if (auto it = lists_.find(std::string(conversation)); it != lists_.end()) {
    over(it->first, it->second);
  }
  return n;
}

std::size_t Messages::update_ids(std::string_view conversation, const std::vector<std::string>& ids,
                                 const Change& change) {
  std::vector<std::string_view> wanted(ids.begin(), ids.end());
  std::ranges::sort(wanted);
  return update_if(
      conversation,
      [&](const Message& m) { return std::ranges::binary_search(wanted, std::string_view(m.id)); }, change);
}

std::size_t Messages::update_replies_to(std::string_view conversation, std::string_view id,
                                        const Change& change) {
  return update_if(
      conversation, [&](const Message& m) { return m.reply && m.reply->id == id; }, change);
}

std::size_t Messages::update_file(std::string_view attachment, const Change& change) {
  const std::string key(attachment);
  std::size_t n = 0;
  for (auto& [conversation, list] : lists_) {
    const Index* ix = index(conversation);
    if (!ix || !ix->files.contains(key)) continue;
    n += update_if(
        conversation, [&](const Message& m) { return m.att && m.att->id == key; }, change);
  }
  return n;
}

Message::List Messages::remove_if(std::string_view conversation, const Test& test) {
  Message::List gone;
  Message::List* list = find_list(conversation);
  if (!list) return gone;
  Message::List kept;
  std::vector<std::int64_t>& at = places(std::string(conversation));
  std::vector<std::int64_t> kept_at;
  std::vector<std::int64_t> gone_at;
  for (std::size_t i = 0; i < list->size(); ++i) {
    Message& m = (*list)[i];
    const bool goes = test(m);
    (goes ? gone : kept).push_back(std::move(m));
    (goes ? gone_at : kept_at).push_back(i < at.size() ? at[i] : -1);
  }
  *list = std::move(kept);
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

std::size_t Messages::remove(std::string_view conversation, std::string_view id) {
  if (!contains(conversation, id)) return 0;
  return remove_if(conversation, [&](const Message& m) { return m.id == id; }).size();
}

std::vector<Messages::Expired> Messages::take_expired(std::uint64_t now) {
  std::vector<Expired> out;
  for (const auto& [conversation, list] : lists_) {
    const Index* ix = index(conversation);
    if (!ix || !ix->earliest || *ix->earliest > now) continue;
    out.push_back({conversation, {}});
  }
  for (Expired& e : out)
    e.gone = remove_if(e.conversation, [&](const Message& m) {
      const auto t = time_up(m);
      return t && *t <= now;
    });
  return out;
}

void Messages::remove_list(std::string_view conversation) {
  if (lists_.erase(std::string(conversation)) > 0) note_whole(conversation);
  places_.erase(std::string(conversation));
  reindex(conversation);
}

void Messages::renumber(std::string_view conversation) {
  const std::string key(conversation);
  std::vector<std::int64_t>& at = places(key);
  at.resize(lists_[key].size());
  for (std::size_t i = 0; i < at.size(); ++i) at[i] = static_cast<std::int64_t>(i) * kGap;
  note_whole(conversation);
  reindex(conversation);
}

void Messages::set(std::string_view conversation, Message::List list) {
  lists_.insert_or_assign(std::string(conversation), std::move(list));
  renumber(conversation);
}

void Messages::merge(std::string_view conversation, Message::List incoming, const Before& before) {
  const std::string key(conversation);
  Message::List& list = lists_[key];
  std::vector<std::int64_t>& at = places(key);
  at.resize(list.size());
  struct Item {
    Message m;
    std::optional<std::int64_t> place;  // none for an incoming message
  };
  std::vector<Item> all;
  all.reserve(incoming.size() + list.size());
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
    std::size_t j = i;
    while (j < all.size() && !all[j].place) ++j;
    const auto n = static_cast<std::int64_t>(j - i);
    const std::optional<std::int64_t> low = placed.empty() ? std::nullopt : std::optional(placed.back());
    const std::optional<std::int64_t> high = j < all.size() ? all[j].place : std::nullopt;
    for (std::int64_t k = 1; k <= n; ++k) {
      std::int64_t p;
      if (low && high)
        p = *low + (*high - *low) * k / (n + 1);
      else if (low)
        p = *low + kGap * k;
      else if (high)
        p = *high - kGap * (n + 1 - k);
      else
        p = kGap * (k - 1);
      placed.push_back(p);
      note_put(conversation, p);
    }
    i = j;
  }
  at = std::move(placed);
  reindex(conversation);
}

void Messages::rewrite(std::string_view conversation, const std::function<void(Message::List&)>& change) {
  change(lists_[std::string(conversation)]);
  renumber(conversation);
}

void Messages::write_json(jsonrec::Writer& w, std::size_t newest) const {
  w.begin_object();
  for (const auto& [id, list] : lists_) {
    w.key(id);
    w.begin_array();
    const std::size_t from = list.size() > newest ? list.size() - newest : 0;
    for (std::size_t i = from; i < list.size(); ++i) jsonrec::Codec<Message>::write(w, list[i]);
    w.end_array();
  }
  w.end_object();
}

}  // namespace zolt_client::inline state
