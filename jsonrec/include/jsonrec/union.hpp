// Word enumerations and internally tagged unions.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "jsonrec/record.hpp"

namespace jsonrec {

namespace detail {
// Reads the externally tagged form of a word: "word", or {"word": null}. Returns the index.
[[nodiscard]] Result<std::size_t> read_word(Source& s, std::span<const std::string_view> words);
}  // namespace detail

// An enumeration written as one of its lower-case words.
template <class E, std::size_t N>
struct Words {
  std::string_view name;
  std::array<std::pair<E, std::string_view>, N> list;

  std::string expected() const { return std::string("enum ").append(name); }
  std::string_view word(E v) const {
    for (const auto& [e, w] : list)
      if (e == v) return w;
    return {};
  }
  void write(Writer& w, E v) const { w.string(word(v)); }
  [[nodiscard]] Result<void> read(Source& s, E& out) const {
    std::array<std::string_view, N> words{};
    for (std::size_t i = 0; i < N; ++i) words[i] = list[i].second;
    auto i = detail::read_word(s, words);
    if (!i) return std::unexpected(std::move(i.error()));
    out = list[*i].first;
    return {};
  }
};

template <class E, std::size_t N>
constexpr Words<E, N> words(std::string_view name, const std::pair<E, std::string_view> (&list)[N]) {
  Words<E, N> w{name, {}};
  for (std::size_t i = 0; i < N; ++i) w.list[i] = list[i];
  return w;
}

// One alternative of a tagged union: the record type and its tag word.
template <class T>
struct Alt {
  using type = T;
  std::string_view word;
};
template <class T>
requires Tabled<T>
constexpr Alt<T> alt(std::string_view word) {
  return Alt<T>{word};
}

namespace detail {
struct TagRead {
  std::size_t index = 0;
  Content rest;  // the other members (or elements), in order, repeats kept
};
// Reads an object, taking the tag out of it and buffering the other members.
[[nodiscard]] Result<TagRead> read_tagged(Source& s, std::string_view tag,
                                          std::span<const std::string_view> words, std::string_view expected);
}  // namespace detail

// A union written as one object whose member `tag` names the alternative and whose other
// members are that alternative's fields. The tag may stand anywhere when read; the members are
// buffered and the alternative is read from that buffered content. Also read from an array: the
// tag first, then the alternative's fields in table order.
template <class U, class V, class... T>
struct TaggedTable {
  std::string_view name;
  std::string_view tag;
  V U::*member;
  std::tuple<Alt<T>...> alts;

  std::string expected() const { return std::string("internally tagged enum ").append(name); }

  // The tag word of the alternative `u` holds.
  std::string_view word_of(const U& u) const {
    return std::visit(
        [&](const auto& value) { return std::get<Alt<std::remove_cvref_t<decltype(value)>>>(alts).word; },
        u.*member);
  }

  void write(Writer& w, const U& u) const {
    std::visit(
        [&](const auto& value) {
          using A = std::remove_cvref_t<decltype(value)>;
          w.begin_object();
          w.key(tag);
          w.string(std::get<Alt<A>>(alts).word);
          if constexpr (HasEntries<A>)
            A::json_write_members(w, value);
          else
            detail::table_of<A>().write_members(w, value);
          w.end_object();
        },
        u.*member);
  }

  [[nodiscard]] Result<void> read(Source& s, U& out) const {
    std::array<std::string_view, sizeof...(T)> words{std::get<Alt<T>>(alts).word...};
    auto tagged = detail::read_tagged(s, tag, words, expected());
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    Result<void> r;
    detail::for_each_indexed(alts, [&](const auto& a, auto i) {
      if (i != tagged->index) return;
      using A = typename std::remove_cvref_t<decltype(a)>::type;
      A value{};
      auto src = content_source(tagged->rest);
      if constexpr (HasEntries<A>)
        r = A::json_read(*src, value);
      else
        r = detail::table_of<A>().read(*src, value);
      if (r)
        (out.*member).template emplace<A>(std::move(value));
      else
        r = std::unexpected(s.place(std::move(r.error())));
    });
    return r;
  }
};

template <class U, class V, class... T>
constexpr TaggedTable<U, V, T...> internally_tagged(std::string_view name, std::string_view tag, V U::*member,
                                                    Alt<T>... alts) {
  return TaggedTable<U, V, T...>{name, tag, member, std::tuple<Alt<T>...>{alts...}};
}

}  // namespace jsonrec
