#pragma once
// Small glue over the record toolkit: whole-text reading and writing of one value.

#include <string>
#include <string_view>

#include "jsonrec/jsonrec.hpp"

namespace zolt_client::inline base::json {

template <class T>
std::string write(const T& v) {
  std::string out;
  out.reserve(128);
  jsonrec::Writer w(out);
  jsonrec::Codec<T>::write(w, v);
  return out;
}

// One value of type T; only white space may follow it.
template <class T>
[[nodiscard]] jsonrec::Result<T> read(std::string_view text) {
  return jsonrec::from_str<T>(text);
}

}  // namespace zolt_client::inline base::json
