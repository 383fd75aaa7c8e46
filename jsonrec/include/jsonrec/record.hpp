// Field tables: a record lists its fields once and gets its writer and its readers from them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "jsonrec/codec.hpp"
#include "jsonrec/misses.hpp"

namespace jsonrec {

// What a reader does when the key is missing.
enum class Presence : std::uint8_t {
  required,   // "missing field `{}`" (an optional field is simply absent in the object form)
  defaulted,  // the record's own default for the member (its initializer, or value-initialized)
};

// How the value is read.
enum class Mode : std::uint8_t {
  strict,   // the value must read as the field's type, or the record fails
  lenient,  // taken whole as a generic value, then converted; a failed conversion leaves the
            // default and the rest of the record reads on (malformed JSON still fails)
};

// When the writer leaves the key out.
enum class Omit : std::uint8_t {
  never,         // always written; an absent optional is written as null
  when_absent,   // an absent optional is left out
  when_empty,    // an empty text, list or map is left out
  when_default,  // a value equal to the record's default is left out (false, 0, ...)
};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence = Presence::required;
  Mode mode = Mode::strict;
  Omit omit = Omit::never;

  // Missing key takes the member's default (its initializer in the record).
  constexpr Field or_default() const {
    return with([](Field& f) { f.presence = Presence::defaulted; });
  }
  // Lenient reading; implies the default for a missing key.
  constexpr Field lenient() const {
    return with([](Field& f) {
      f.mode = Mode::lenient;
      f.presence = Presence::defaulted;
    });
  }

  constexpr Field skip_if_absent() const requires Optional<M> {
    return with([](Field& f) { f.omit = Omit::when_absent; });
  }
  constexpr Field null_if_absent() const requires Optional<M> {
    return with([](Field& f) { f.omit = Omit::never; });
  }
  constexpr Field skip_if_empty() const requires requires(const M& m) { m.empty(); }
  {
    return with([](Field& f) { f.omit = Omit::when_empty; });
  }
  constexpr Field skip_if_default() const requires std::equality_comparable<M> {
    return with([](Field& f) { f.omit = Omit::when_default; });
  }

  // May a short array form end before this field?
  constexpr bool has_default() const { return presence == Presence::defaulted; }
  // Must the key be present in the object form?
  constexpr bool must_appear() const { return presence == Presence::required && !Optional<M>; }

 private:
  template <class F>
  constexpr Field with(F change) const {
    Field f = *this;
    change(f);
    return f;
  }
};

template <class R, class M>
requires Codable<M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{key, member};
}

namespace detail {
template <class Tuple, class F, std::size_t... I>
constexpr void for_each_indexed(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::get<I>(t), std::integral_constant<std::size_t, I>{}), ...);
}
template <class... T, class F>
constexpr void for_each_indexed(const std::tuple<T...>& t, F&& f) {
  for_each_indexed(t, std::forward<F>(f), std::index_sequence_for<T...>{});
}

// Whether `v` still holds the record's default in the field's member.
template <class R, class M>
bool holds_default(const Field<R, M>& f, const R& v) {
  if constexpr (std::equality_comparable<M>) {
    static const R defaults{};
    return v.*(f.member) == defaults.*(f.member);
  }
  return false;
}

template <class R, class M>
bool omitted(const Field<R, M>& f, const M& v) {
  switch (f.omit) {
    case Omit::never:
      return false;
    case Omit::when_absent:
      if constexpr (Optional<M>) return !v.has_value();
      return false;
    case Omit::when_empty:
      if constexpr (requires { v.empty(); }) return v.empty();
      return false;
    case Omit::when_default:
      if constexpr (std::equality_comparable<M>) {
        static const R defaults{};
        return v == defaults.*(f.member);
      }
      return false;
  }
  return false;
}
}  // namespace detail

// The table of one record. Build it with `record<R>(name, field(...), ...)`.
template <class R, class... F>
struct RecordTable {
  std::string_view name;
  std::tuple<F...> fields;
  bool variant = false;             // named "struct variant {name}" (a variant of a tagged union)
  bool deny_unknown = false;        // unknown keys fail with "unknown field `{}`, expected ..."
  bool array_form = true;           // also read from a JSON array of the values in table order
  Misses R::*misses = nullptr;      // where lenient fields that did not read keep their value
  MissObserver observer = nullptr;  // told about each lenient field that did not read

  static constexpr std::size_t size = sizeof...(F);

  // The record is a variant of a tagged union: its texts read "struct variant {name}".
  constexpr RecordTable as_variant() const {
    auto t = *this;
    t.variant = true;
    return t;
  }
  constexpr RecordTable deny_unknown_fields() const {
    auto t = *this;
    t.deny_unknown = true;
    return t;
  }
  constexpr RecordTable object_form_only() const {
    auto t = *this;
    t.array_form = false;
    return t;
  }

  // Lenient fields that do not read keep their value in `R::*m` under their key; a writer of
  // the stored form puts it back while the member still holds its default.
  constexpr RecordTable keep_misses(Misses R::*m) const {
    auto t = *this;
    t.misses = m;
    return t;
  }
  // Each lenient field that does not read is reported to `o` (record name and key).
  constexpr RecordTable on_miss(MissObserver o) const {
    auto t = *this;
    t.observer = o;
    return t;
  }

  // Every member holds the record's default.
  bool all_default(const R& v) const {
    bool all = true;
    detail::for_each_indexed(fields, [&](const auto& f, auto) { all = all && detail::holds_default(f, v); });
    return all;
  }

  // The kept value that a stored write puts in place of field `f` of `v`, or null: only in
  // the stored form, and only while the member still holds its default.
  template <class M>
  const nlohmann::json* kept_for(Form form, const R& v, const Field<R, M>& f) const {
    if (f.mode != Mode::lenient || !detail::holds_default(f, v)) return nullptr;
    return kept_value(form, v, f.key);
  }
  // The kept value of the whole record (kept under ""), while every member holds its default.
  const nlohmann::json* kept_whole(Form form, const R& v) const {
    const nlohmann::json* whole = kept_value(form, v, "");
    return whole && all_default(v) ? whole : nullptr;
  }

  std::string expected() const {
    return errors::struct_expected(variant ? std::string("variant ").append(name) : std::string(name));
  }
  std::string length_expected() const { return errors::struct_length_expected(expected(), size); }

  std::array<std::string_view, size> keys() const {
    std::array<std::string_view, size> k{};
    detail::for_each_indexed(fields, [&](const auto& f, auto i) { k[i] = f.key; });
    return k;
  }

  void write(Writer& w, const R& v) const {
    if (const nlohmann::json* whole = kept_whole(w.form(), v)) return w.value(*whole);
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  // The members alone, for a union that writes its tag first.
  void write_members(Writer& w, const R& v) const {
    detail::for_each_indexed(fields, [&](const auto& f, auto) {
      const auto& m = v.*(f.member);
      if (const nlohmann::json* kept = kept_for(w.form(), v, f)) {
        w.key(f.key);
        w.value(*kept);
        return;
      }
      if (detail::omitted(f, m)) return;
      w.key(f.key);
      Codec<std::remove_cvref_t<decltype(m)>>::write(w, m);
    });
  }

  // Reads into `out`, which holds the record's defaults.
  Result<void> read(Source& s, R& out) const {
    auto k = s.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k == Kind::object) return read_object(s, out);
    if (*k == Kind::array && array_form) return read_array(s, out);
    return std::unexpected(s.invalid_type(expected()));
  }

  Result<void> read_object(Source& s, R& out) const {
    if (auto r = s.enter_object(); !r) return r;
    std::array<bool, size> seen{};
    for (;;) {
      auto key = s.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      Result<void> r;
      bool known = false;
      detail::for_each_indexed(fields, [&](const auto& f, auto i) {
        if (known || f.key != **key) return;
        known = true;
        if (seen[i]) {
          r = std::unexpected(s.place(errors::duplicate_field(f.key)));
          return;
        }
        seen[i] = true;
        r = read_field(s, f, out);
      });
      if (!known) {
        if (deny_unknown) {
          auto k = keys();
          return std::unexpected(s.place(errors::unknown_field(**key, k)));
        }
        r = s.skip();
      }
      if (!r) return r;
    }
    if (auto r = s.leave_object(); !r) return r;
    Result<void> missing;
    detail::for_each_indexed(fields, [&](const auto& f, auto i) {
      if (missing && !seen[i] && f.must_appear())
        missing = std::unexpected(s.place(errors::missing_field(f.key)));
    });
    return missing;
  }

  Result<void> read_array(Source& s, R& out) const {
    if (auto r = s.enter_array(); !r) return r;
    Result<void> r;
    detail::for_each_indexed(fields, [&](const auto& f, auto i) {
      if (!r) return;
      auto more = s.next_element();
      if (!more) {
        r = std::unexpected(std::move(more.error()));
      } else if (!*more) {
        if (!f.has_default()) r = std::unexpected(s.place(errors::invalid_length(i, length_expected())));
      } else {
        r = read_field(s, f, out);
      }
    });
    if (!r) return r;
    return s.leave_array();
  }

 private:
  const nlohmann::json* kept_value(Form form, const R& v, std::string_view key) const {
    if (!misses || form != Form::stored) return nullptr;
    const Misses& kept = v.*misses;
    if (kept.empty()) return nullptr;
    auto it = kept.find(std::string(key));
    return it == kept.end() ? nullptr : &it->second;
  }

  // Reads one field's value into its member by the field's mode.
  template <class M>
  Result<void> read_field(Source& s, const Field<R, M>& f, R& out) const {
    M& member = out.*(f.member);
    if (f.mode == Mode::strict) return Codec<M>::read(s, member);
    auto whole = s.take_value();
    if (!whole) return std::unexpected(std::move(whole.error()));
    {
      auto src = value_source(*whole);
      M converted{};
      if (Codec<M>::read(*src, converted)) {
        member = std::move(converted);
        return {};
      }
    }
    if (observer) observer(name, f.key);
    if (misses) (out.*misses).insert_or_assign(std::string(f.key), std::move(*whole));
    return {};
  }
};

template <class R, class... F>
constexpr RecordTable<R, F...> record(std::string_view name, F... fields) {
  return RecordTable<R, F...>{name, std::tuple<F...>{fields...}};
}

}  // namespace jsonrec
