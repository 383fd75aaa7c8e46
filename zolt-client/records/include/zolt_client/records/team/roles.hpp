// Workspace roles and who-may rules, with their texts and rank.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace zolt_client::inline records {

// Declared highest rank first; rules compare roles by position.
enum class TeamRole : std::uint8_t { owner, admin, member, guest };
enum class Allowed : std::uint8_t { admins, everyone };

constexpr bool is_admin_role(TeamRole r) {
  return r == TeamRole::owner || r == TeamRole::admin;
}
constexpr bool is_non_guest(TeamRole r) {
  return r != TeamRole::guest;
}
// Whether an account of role `actor` may remove, ban or change the role of one of role `target`.
constexpr bool may_act_on(TeamRole actor, TeamRole target) {
  if (actor == TeamRole::owner) return true;
  if (actor == TeamRole::admin) return target == TeamRole::member || target == TeamRole::guest;
  return false;
}

// Account to role; an account that is not held is a member.
using RoleMap = std::map<std::string, TeamRole>;
TeamRole role_of(const RoleMap& roles, const std::string& account);

constexpr auto team_words(TeamRole) {
  return jsonrec::words<TeamRole>("TeamRole", {{TeamRole::owner, "owner"},
                                               {TeamRole::admin, "admin"},
                                               {TeamRole::member, "member"},
                                               {TeamRole::guest, "guest"}});
}
constexpr auto team_words(Allowed) {
  return jsonrec::words<Allowed>("Allowed", {{Allowed::admins, "admins"}, {Allowed::everyone, "everyone"}});
}

namespace detail {
// A word as "word" or {"word": null}; inside a log operation (buffered road) {"word": {}} too.
[[nodiscard]] jsonrec::Result<std::size_t> read_team_word(jsonrec::Source& s,
                                                          std::span<const std::string_view> words);
}  // namespace detail

// The codec of an enumeration with `team_words`.
template <class E>
struct TeamWordCodec {
  static std::string expected() { return team_words(E{}).expected(); }
  static void write(jsonrec::Writer& w, E v) { team_words(E{}).write(w, v); }
  [[nodiscard]] static jsonrec::Result<void> read(jsonrec::Source& s, E& out) {
    constexpr auto table = team_words(E{});
    std::array<std::string_view, table.list.size()> words{};
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = table.list[i].second;
    auto i = detail::read_team_word(s, words);
    if (!i) return std::unexpected(std::move(i.error()));
    out = table.list[*i].first;
    return {};
  }
};

}  // namespace zolt_client::inline records

template <>
struct jsonrec::Codec<zolt_client::TeamRole> : zolt_client::TeamWordCodec<zolt_client::TeamRole> {};
template <>
struct jsonrec::Codec<zolt_client::Allowed> : zolt_client::TeamWordCodec<zolt_client::Allowed> {};
