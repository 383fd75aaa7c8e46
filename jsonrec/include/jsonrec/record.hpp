// Field tables: a record lists its fields once and gets its writer and its readers from them.
#pragma once

#include <array>
#include <cstddef>
#include <span>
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

// The records' reading and writing loops are one routine for every record (record.cpp); a
// record's table hands it a plan of its fields, and each member type's codec is reached through
// plain function pointers. So a record's code is its plan and the routines of its member types,
// which every record holding the same types shares, not a loop compiled again per record.
struct MemberOps {
  void (*write)(Writer& w, const void* m);
  Result<void> (*read)(Source& s, void* m);
  // Reads into a fresh value and moves it in only when it read (lenient fields keep their default).
  Result<void> (*read_replacing)(Source& s, void* m);
  bool (*equal)(const void* a, const void* b);  // null when the type has no ==
  bool (*vacant)(const void* m);                // absent optional, empty container; else null
};

template <class M>
struct MemberRoutines {
  static void write(Writer& w, const void* m) { Codec<M>::write(w, *static_cast<const M*>(m)); }
  [[nodiscard]] static Result<void> read(Source& s, void* m) {
    return Codec<M>::read(s, *static_cast<M*>(m));
  }
  [[nodiscard]] static Result<void> read_replacing(Source& s, void* m) {
    M converted{};
    if (auto r = Codec<M>::read(s, converted); !r) return r;
    *static_cast<M*>(m) = std::move(converted);
    return {};
  }
  static bool equal(const void* a, const void* b) {
    return *static_cast<const M*>(a) == *static_cast<const M*>(b);
  }
  static bool vacant(const void* m) {
    if constexpr (Optional<M>)
      return !static_cast<const M*>(m)->has_value();
    else
      return static_cast<const M*>(m)->empty();
  }
};

// Only the routines a type supports: taking the address of `equal` or `vacant` compiles it.
template <class M>
constexpr auto equal_of() -> decltype(MemberOps::equal) {
  if constexpr (std::equality_comparable<M>)
    return &MemberRoutines<M>::equal;
  else
    return nullptr;
}
template <class M>
constexpr auto vacant_of() -> decltype(MemberOps::vacant) {
  if constexpr (Optional<M> || requires(const M& m) { m.empty(); })
    return &MemberRoutines<M>::vacant;
  else
    return nullptr;
}

template <class M>
inline constexpr MemberOps member_ops{&MemberRoutines<M>::write, &MemberRoutines<M>::read,
                                      &MemberRoutines<M>::read_replacing, equal_of<M>(), vacant_of<M>()};

inline constexpr std::size_t no_offset = static_cast<std::size_t>(-1);

struct FieldPlan {
  std::string_view key;
  std::size_t offset = 0;  // of the member in the record
  const MemberOps* ops = nullptr;
  Presence presence = Presence::required;
  Mode mode = Mode::strict;
  Omit omit = Omit::never;
  bool optional = false;
};

struct RecordPlan {
  std::string_view name;
  bool variant = false;
  bool deny_unknown = false;
  bool array_form = true;
  std::size_t misses = no_offset;  // offset of the record's Misses
  MissObserver observer = nullptr;
  const void* defaults = nullptr;  // a record holding its defaults
  std::span<const FieldPlan> fields;
};

std::string record_expected(std::string_view name, bool variant);
void write_record(const RecordPlan& plan, Writer& w, const void* v);
void write_record_members(const RecordPlan& plan, Writer& w, const void* v);
// Reads into `out`, which holds the record's defaults.
[[nodiscard]] Result<void> read_record(const RecordPlan& plan, Source& s, void* out);

// One record of defaults per type: what `.skip_if_default()` and the kept values compare with,
// and where the members' offsets are measured.
template <class R>
const R& defaults_of() {
  static const R defaults{};
  return defaults;
}

// Measured on one record: a member lies at the same offset in every record of its type.
template <class R, class M>
std::size_t offset_of(const R& r, M R::*member) {
  return static_cast<std::size_t>(reinterpret_cast<const char*>(&(r.*member)) -
                                  reinterpret_cast<const char*>(&r));
}

template <class R, class M>
FieldPlan plan_of(const Field<R, M>& f, const R& defaults) {
  return {f.key, offset_of(defaults, f.member), &member_ops<M>, f.presence, f.mode, f.omit, Optional<M>};
}

// A record's table as the routine takes it (`RecordTable::compile`).
template <class R, std::size_t N>
struct CompiledRecord {
  RecordPlan header;  // all but the fields, which are lent from `fields` on each use
  std::array<FieldPlan, N> fields;

  RecordPlan plan() const {
    RecordPlan p = header;
    p.fields = fields;
    return p;
  }
  std::string expected() const { return record_expected(header.name, header.variant); }
  void write(Writer& w, const R& v) const { write_record(plan(), w, &v); }
  void write_members(Writer& w, const R& v) const { write_record_members(plan(), w, &v); }
  [[nodiscard]] Result<void> read(Source& s, R& out) const { return read_record(plan(), s, &out); }
};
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

  std::string expected() const { return detail::record_expected(name, variant); }
  std::string length_expected() const { return errors::struct_length_expected(expected(), size); }

  // The table measured for the routine: its fields' plans, built once where the table is kept.
  detail::CompiledRecord<R, size> compile() const {
    const R& defaults = detail::defaults_of<R>();
    detail::CompiledRecord<R, size> c;
    const std::size_t misses_at = misses ? detail::offset_of(defaults, misses) : detail::no_offset;
    c.header = {name, variant, deny_unknown, array_form, misses_at, observer, &defaults, {}};
    c.fields = std::apply(
        [&](const auto&... f) {
          return std::array<detail::FieldPlan, size>{detail::plan_of(f, defaults)...};
        },
        fields);
    return c;
  }

  void write(Writer& w, const R& v) const { compile().write(w, v); }
  // The members alone, for a union that writes its tag first.
  void write_members(Writer& w, const R& v) const { compile().write_members(w, v); }
  // Reads into `out`, which holds the record's defaults.
  [[nodiscard]] Result<void> read(Source& s, R& out) const { return compile().read(s, out); }
};

template <class R, class... F>
constexpr RecordTable<R, F...> record(std::string_view name, F... fields) {
  return RecordTable<R, F...>{name, std::tuple<F...>{fields...}};
}

namespace detail {
// A record's table is kept compiled (`RecordTable::compile`); a union's as it is.
template <class R, class... F>
CompiledRecord<R, sizeof...(F)> compiled(const RecordTable<R, F...>& table) {
  return table.compile();
}
template <class Table>
Table compiled(Table table) {
  return table;
}

template <class T>
const auto& table_of() {
  static const auto table = compiled(T::json_table());
  return table;
}
}  // namespace detail

}  // namespace jsonrec
