// A member that is never lost: when its value does not read, the text is kept and written back
// unchanged by the next save, so a newer or damaged member survives an older reader.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "jsonrec/codec.hpp"
#include "jsonrec/misses.hpp"

namespace jsonrec {

// Reads like a lenient field (taken whole, converted as a generic value). On failure `value`
// is the type's default, `unread` holds the member's JSON text and `error` says why, for the
// holder's one warning. Writing gives back `unread` when it is set, else `value`.
template <class T>
struct Kept {
  T value{};
  std::optional<std::string> unread;
  std::string error;

  // A new value replaces the kept text.
  void set(T v) {
    value = std::move(v);
    unread.reset();
    error.clear();
  }
  bool kept() const { return unread.has_value(); }
  friend bool operator==(const Kept&, const Kept&) = default;
};

template <class T>
struct Codec<Kept<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static void write(Writer& w, const Kept<T>& v) {
    if (v.unread)
      w.raw(*v.unread);
    else
      Codec<T>::write(w, v.value);
  }
  [[nodiscard]] static Result<void> read(Source& s, Kept<T>& out) {
    auto text = s.take_raw();
    if (!text) return std::unexpected(std::move(text.error()));
    out = Kept<T>{};
    auto parsed = parse_value(*text);
    if (!parsed) return std::unexpected(s.place(std::move(parsed.error())));
    auto src = value_source(*parsed);
    T converted{};
    const std::size_t mark = detail::miss_mark();
    if (auto r = Codec<T>::read(*src, converted); r) {
      out.value = std::move(converted);
    } else {
      detail::drop_misses(mark);
      out.unread = std::move(*text);
      out.error = std::move(r.error().message);
    }
    return {};
  }
};

}  // namespace jsonrec
