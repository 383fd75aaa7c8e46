#pragma once
// Small glue over the record toolkit: whole-text reading and writing of one value, and an upper
// bound of a value's written size (so a
// buffer holding secret JSON can be sized before it is written and never has to grow).

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jsonrec/jsonrec.hpp"

namespace zolt_client::json {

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
jsonrec::Result<T> read(std::string_view text) {
  return jsonrec::from_str<T>(text);
}

// --- upper bounds of the compact text
inline std::size_t bound_text(std::string_view s) {
  return 6 * s.size() + 2;
}
std::size_t bound(const jsonrec::Content& c);
inline std::size_t bound(const std::string& s) {
  return bound_text(s);
}
inline std::size_t bound(bool) {
  return 5;
}
template <class T>
requires std::is_integral_v<T> std::size_t bound(T) {
  return 21;
}
template <class T>
std::size_t bound(const std::optional<T>& v);
template <class T>
std::size_t bound(const std::vector<T>& v);
template <class T>
std::size_t bound(const std::set<T>& v);
template <class T>
std::size_t bound(const std::map<std::string, T>& v);
template <class T>
requires requires {
  jsonrec::Codec<T>::table();
} || requires {
  T::json_table();
}
std::size_t bound(const T& v);

template <class T>
std::size_t bound(const std::optional<T>& v) {
  return v ? bound(*v) : 4;
}
template <class T>
std::size_t bound(const std::vector<T>& v) {
  std::size_t n = 2;
  for (const auto& e : v) n += bound(e) + 1;
  return n;
}
template <class T>
std::size_t bound(const std::set<T>& v) {
  std::size_t n = 2;
  for (const auto& e : v) n += bound(e) + 1;
  return n;
}
template <class T>
std::size_t bound(const std::map<std::string, T>& v) {
  std::size_t n = 2;
  for (const auto& [k, e] : v) n += bound_text(k) + 2 + bound(e);
  return n;
}
template <class T>
requires requires {
  jsonrec::Codec<T>::table();
} || requires {
  T::json_table();
}
std::size_t bound(const T& v) {
  auto table = [] {
    if constexpr (requires { T::json_table(); })
      return T::json_table();
    else
      return jsonrec::Codec<T>::table();
  }();
  std::size_t n = 2;
  std::apply([&](const auto&... f) { ((n += bound_text(f.key) + 2 + bound(v.*(f.member))), ...); },
             table.fields);
  return n;
}

}  // namespace zolt_client::json
