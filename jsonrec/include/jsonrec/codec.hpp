// How each C++ type is written and read: `Codec<T>` has `expected()` (the type's name in
// invalid-type errors), `write(Writer&, const T&)` and `read(Source&, T&)`.
// Built in: bool, the integer types, double, std::string, std::optional, std::vector,
// std::map<std::string, T>, std::set, `Indirect<T>` (as T), nlohmann::json (a free value, kept as it is),
// records and unions (a static `json_table()`), and word enumerations (`json_words`).
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "jsonrec/error.hpp"
#include "jsonrec/generic.hpp"
#include "jsonrec/source.hpp"
#include "jsonrec/writer.hpp"

namespace jsonrec {

template <class T>
struct Codec;

// --- helpers shared by the codecs (out of line, so each width does not get its own copy)
namespace detail {
[[nodiscard]] Result<std::uint64_t> read_unsigned(Source& s, std::uint64_t max, std::string_view name);
Result<std::int64_t> read_signed(Source& s, std::int64_t min, std::int64_t max, std::string_view name);
[[nodiscard]] Result<double> read_double(Source& s);
Result<bool> read_bool(Source& s);
[[nodiscard]] Result<void> read_string(Source& s, std::string& out);
// Peeks and fails with the invalid-type error unless the next value is of `kind`.
[[nodiscard]] Result<void> expect_kind(Source& s, Kind kind, std::string_view expected);

template <class T>
constexpr std::string_view int_name() {
  constexpr bool sig = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return sig ? "i8" : "u8";
    case 2:
      return sig ? "i16" : "u16";
    case 4:
      return sig ? "i32" : "u32";
    default:
      return sig ? "i64" : "u64";
  }
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
concept Integer =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
    !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

template <class T>
concept Optional = detail::is_optional<T>::value;

template <class T>
concept HasTable = requires {
  T::json_table();
};

// A record whose reader and writer are compiled once, in its own source file
// (`JSONREC_ENTRIES` in the record, `JSONREC_DEFINE` in that file); everything else calls these
// entries instead of compiling the table again.
template <class T>
concept HasEntries = requires(Writer& w, Source& s, T& out, const T& v) {
  T::json_write(w, v);
  T::json_write_members(w, v);
  T::json_read(s, out);
  T::json_expected();
};

// A record or union: its table is either in view or compiled into its entries. A record with
// entries may keep its table out of its header (only declared there, defined beside
// `JSONREC_DEFINE`), so files that only read or write it never instantiate the table.
template <class T>
concept Tabled = HasTable<T> || HasEntries<T>;

// A word enumeration declares `constexpr auto json_words(E) { return jsonrec::words<E>(...); }`
// beside the enum (found by argument-dependent lookup).
template <class E>
concept HasWords = std::is_enum_v<E> && requires(E e) {
  json_words(e);
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static void write(Writer& w, bool v) { w.boolean(v); }
  [[nodiscard]] static Result<void> read(Source& s, bool& out) {
    auto v = detail::read_bool(s);
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
  }
};

template <Integer T>
struct Codec<T> {
  static std::string expected() { return std::string(detail::int_name<T>()); }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.signed_(v);
    else
      w.unsigned_(v);
  }
  [[nodiscard]] static Result<void> read(Source& s, T& out) {
    if constexpr (std::is_signed_v<T>) {
      auto v = detail::read_signed(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   detail::int_name<T>());
      if (!v) return std::unexpected(std::move(v.error()));
      out = static_cast<T>(*v);
    } else {
      auto v = detail::read_unsigned(s, std::numeric_limits<T>::max(), detail::int_name<T>());
      if (!v) return std::unexpected(std::move(v.error()));
      out = static_cast<T>(*v);
    }
    return {};
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static void write(Writer& w, double v) { w.floating(v); }
  [[nodiscard]] static Result<void> read(Source& s, double& out) {
    auto v = detail::read_double(s);
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
  }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  [[nodiscard]] static Result<void> read(Source& s, std::string& out) { return detail::read_string(s, out); }
};

// A free JSON value: anything, kept and written as it is (object keys in ascending byte order).
template <>
struct Codec<nlohmann::json> {
  static std::string expected() { return "any valid JSON value"; }
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
  [[nodiscard]] static Result<void> read(Source& s, nlohmann::json& out) {
    auto v = s.take_value();
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
};

// Absent is written as null (unless the field says to leave it out); null reads as absent.
template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
  [[nodiscard]] static Result<void> read(Source& s, std::optional<T>& out) {
    auto k = s.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k == Kind::null) {
      out.reset();
      return s.take_null();
    }
    out.emplace();
    return Codec<T>::read(s, *out);
  }
};

// A value kept on the heap, written and read as the value itself: a large member of a record that
// is moved far more often than read (an event carrying a whole message) moves as one pointer.
// Copies are deep and `==` compares the values. Only a moved-from one holds nothing; it may be
// assigned to or destroyed, nothing else.
template <class T>
class Indirect {
 public:
  Indirect() : p_(std::make_unique<T>()) {}
  Indirect(const T& v) : p_(std::make_unique<T>(v)) {}        // NOLINT: stands in for a T
  Indirect(T&& v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: stands in for a T
  Indirect(const Indirect& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Indirect(Indirect&&) noexcept = default;
  Indirect& operator=(const Indirect& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Indirect& operator=(Indirect&&) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Indirect& a, const Indirect& b) {
    return a.p_ && b.p_ ? *a.p_ == *b.p_ : a.p_ == b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

template <class T>
struct Codec<Indirect<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static void write(Writer& w, const Indirect<T>& v) { Codec<T>::write(w, *v); }
  [[nodiscard]] static Result<void> read(Source& s, Indirect<T>& out) {
    out = Indirect<T>();
    return Codec<T>::read(s, *out);
  }
};

// Lists and sets: JSON arrays. A set is written in ascending order without repeats; repeats
// read are dropped.
template <class C>
struct SequenceCodec {
  using T = typename C::value_type;
  static std::string expected() { return "a sequence"; }
  static void write(Writer& w, const C& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  [[nodiscard]] static Result<void> read(Source& s, C& out) {
    out.clear();
    if (auto r = detail::expect_kind(s, Kind::array, expected()); !r) return r;
    if (auto r = s.enter_array(); !r) return r;
    for (;;) {
      auto more = s.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      T e{};
      if (auto r = Codec<T>::read(s, e); !r) return r;
      out.insert(out.end(), std::move(e));
    }
    return s.leave_array();
  }
};

template <class T>
struct Codec<std::vector<T>> : SequenceCodec<std::vector<T>> {};
template <class T>
struct Codec<std::set<T>> : SequenceCodec<std::set<T>> {};

// A map is an object with its keys in ascending byte order; a repeated key keeps the later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  [[nodiscard]] static Result<void> read(Source& s, std::map<std::string, T>& out) {
    out.clear();
    if (auto r = detail::expect_kind(s, Kind::object, expected()); !r) return r;
    if (auto r = s.enter_object(); !r) return r;
    for (;;) {
      auto key = s.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      T e{};
      if (auto r = Codec<T>::read(s, e); !r) return r;
      out.insert_or_assign(std::move(**key), std::move(e));
    }
    return s.leave_object();
  }
};

namespace detail {
// The table of `T`, built (and a record's compiled) once, on first use (defined in record.hpp).
template <class T>
const auto& table_of();
}  // namespace detail

// Records and unions: the table does the work, through the record's entries when it has them.
template <Tabled T>
struct Codec<T> {
  static std::string expected() {
    if constexpr (HasEntries<T>)
      return T::json_expected();
    else
      return detail::table_of<T>().expected();
  }
  static void write(Writer& w, const T& v) {
    if constexpr (HasEntries<T>)
      T::json_write(w, v);
    else
      detail::table_of<T>().write(w, v);
  }
  [[nodiscard]] static Result<void> read(Source& s, T& out) {
    out = T{};
    if constexpr (HasEntries<T>)
      return T::json_read(s, out);
    else
      return detail::table_of<T>().read(s, out);
  }
};

template <HasWords E>
struct Codec<E> {
  static std::string expected() { return json_words(E{}).expected(); }
  static void write(Writer& w, E v) { json_words(E{}).write(w, v); }
  [[nodiscard]] static Result<void> read(Source& s, E& out) { return json_words(E{}).read(s, out); }
};

template <class T>
concept Codable = requires {
  Codec<T>::expected();
};

}  // namespace jsonrec
