/*
 * Looks up team roles and reads team words from JSON. An account without an entry counts as a
 * plain member, so the result does not prove it was listed.
 */
#include "zolt_client/records/team/roles.hpp"

namespace zolt_client::inline records {

TeamRole role_of(const RoleMap& roles, const std::string& account) {
  auto it = roles.find(account);
  return it == roles.end() ? TeamRole::member : it->second;
}

namespace detail {

jsonrec::Result<std::size_t> read_team_word(jsonrec::Source& s, std::span<const std::string_view> words) {
  if (s.road() != jsonrec::Road::buffered) return jsonrec::detail::read_word(s, words);
  auto k = s.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != jsonrec::Kind::object) return jsonrec::detail::read_word(s, words);
  auto c = s.take_content();
  if (!c) return std::unexpected(std::move(c.error()));
  if (c->members.size() == 1) {
    auto& v = c->members.front().second;
    // On the buffered road `{"word":{}}` has its empty object swapped for a default Content before
    // the word is read.
    if (v.kind == jsonrec::Kind::object && v.members.empty()) v = jsonrec::Content{};
  }
  auto src = jsonrec::content_source(*c);
  return jsonrec::detail::read_word(*src, words);
}

}  // namespace detail
}  // namespace zolt_client::inline records
