#include "zolt_client/state/messages.hpp"

#include <algorithm>
#include <iterator>

namespace zolt_client::inline state {

Message::List* Messages::find_list(std::string_view conversation) {
  auto it = lists_.find(std::string(conversation));
  return it == lists_.end() ? nullptr : &it->second;
}

const Message::List* Messages::find_list(std::string_view conversation) const {
  auto it = lists_.find(std::string(conversation));
  return it == lists_.end() ? nullptr : &it->second;
}

std::optional<Message> Messages::find(std::string_view conversation, std::string_view id) const {
  return find_if(conversation, [&](const Message& m) { return m.id == id; });
}

std::optional<Message> Messages::find_ordinary(std::string_view conversation, std::string_view id) const {
  return find_if(conversation, [&](const Message& m) { return m.id == id && !m.system; });
}

std::optional<Message> Messages::find_if(std::string_view conversation, const Test& test) const {
  const Message::List* list = find_list(conversation);
  if (!list) return std::nullopt;
  for (const Message& m : *list)
    if (test(m)) return m;
  return std::nullopt;
}

bool Messages::contains(std::string_view conversation, std::string_view id) const {
  return any(conversation, [&](const Message& m) { return m.id == id; });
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

void Messages::for_each(std::string_view conversation, const Visit& visit) const {
  if (const Message::List* list = find_list(conversation))
    for (const Message& m : *list) visit(m);
}

void Messages::for_each(const VisitIn& visit) const {
  for (const auto& [id, list] : lists_)
    for (const Message& m : list) visit(id, m);
}

void Messages::append(std::string_view conversation, Message m) {
  lists_[std::string(conversation)].push_back(std::move(m));
}

void Messages::make_list(std::string_view conversation) {
  lists_.try_emplace(std::string(conversation));
}

bool Messages::update(std::string_view conversation, std::string_view id, const Change& change,
                      bool ordinary) {
  Message::List* list = find_list(conversation);
  if (!list) return false;
  for (Message& m : *list)
    if (m.id == id && !(ordinary && m.system)) {
      change(m);
      return true;
    }
  return false;
}

std::size_t Messages::update_if(std::string_view conversation, const Test& test, const Change& change) {
  std::size_t n = 0;
  auto over = [&](Message::List& list) {
    for (Message& m : list)
      if (test(m)) {
        change(m);
        ++n;
      }
  };
  if (conversation.empty()) {
    for (auto& [_, list] : lists_) over(list);
  } else if (Message::List* list = find_list(conversation)) {
    over(*list);
  }
  return n;
}

Message::List Messages::remove_if(std::string_view conversation, const Test& test) {
  Message::List gone;
  Message::List* list = find_list(conversation);
  if (!list) return gone;
  Message::List kept;
  for (Message& m : *list) (test(m) ? gone : kept).push_back(std::move(m));
  *list = std::move(kept);
  return gone;
}

std::size_t Messages::remove(std::string_view conversation, std::string_view id) {
  return remove_if(conversation, [&](const Message& m) { return m.id == id; }).size();
}

void Messages::remove_list(std::string_view conversation) {
  lists_.erase(std::string(conversation));
}

void Messages::set(std::string_view conversation, Message::List list) {
  lists_.insert_or_assign(std::string(conversation), std::move(list));
}

void Messages::rewrite(std::string_view conversation, const std::function<void(Message::List&)>& change) {
  change(lists_[std::string(conversation)]);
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
