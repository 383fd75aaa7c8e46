// Reading helpers shared by the record readers of this area.
#pragma once

#include <jsonrec/jsonrec.hpp>
#include <optional>

namespace zolt_client::inline records::reads {

// One `T` from the source, or the reader's error.
template <class T>
[[nodiscard]] jsonrec::Result<T> one(jsonrec::Source& s) {
  T out{};
  if (auto r = jsonrec::Codec<T>::read(s, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The strict optional member of a received payload: null gives none; anything else must read.
template <class T>
[[nodiscard]] jsonrec::Result<std::optional<T>> strict_option(jsonrec::Source& s) {
  return one<std::optional<T>>(s);
}

// The lenient optional member of a stored record: the value is taken whole (malformed JSON text
// is the only error); null or a value that does not read as `T` gives none.
template <class T>
[[nodiscard]] jsonrec::Result<std::optional<T>> lenient_option(jsonrec::Source& s) {
  auto whole = s.take_value();
  if (!whole) return std::unexpected(std::move(whole.error()));
  auto v = jsonrec::from_value<std::optional<T>>(*whole);
  return v ? std::move(*v) : std::optional<T>{};
}

}  // namespace zolt_client::inline records::reads
