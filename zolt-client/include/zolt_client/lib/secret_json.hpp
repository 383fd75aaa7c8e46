#pragma once
// Compact JSON written straight into a self-zeroing buffer, for the state file's plaintext.
//
// The state text holds the signing secret and every stored message, so no copy of it may be
// released unzeroed. The record toolkit's writer appends to a std::string, whose growth frees
// old copies as they are; this writer appends to crypto::SecretBytes instead, whose allocator
// zeroes every block it releases, so the buffer may grow freely and no size bound is needed.
// It writes the same bytes as the toolkit: the same field tables, the same omissions, the same
// escaping (only '"', '\' and bytes below 0x20). Stored values kept from failed reads go back
// as the toolkit's storage writes give them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "jsonrec/jsonrec.hpp"
#include "zolt_client/lib/link.hpp"
#include "zolt_client/message/conv_prefs.hpp"
#include "zolt_client/message/kept.hpp"
#include "zolt_client/payload/calls.hpp"
#include "zolt_client/payload/tree_task.hpp"
#include "zolt_client/rich/upload.hpp"
#include "zolt_client/sealed/state.hpp"
#include "zolt_client/team/roles.hpp"
#include "zolt_client/workspace/prefs.hpp"

namespace zolt_client {

class SecretWriter {
 public:
  // Appends to `out` (which keeps what it holds).
  explicit SecretWriter(crypto::SecretBytes& out);
  ~SecretWriter() { finish(); }
  SecretWriter(const SecretWriter&) = delete;
  SecretWriter& operator=(const SecretWriter&) = delete;

  void ch(char c) { *room(1) = c, ++size_; }
  void raw(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(room(s.size()), s.data(), s.size());
    size_ += s.size();
  }
  void null() { raw("null"); }
  void boolean(bool v) { raw(v ? std::string_view("true") : std::string_view("false")); }
  void unsigned_(std::uint64_t v);
  void signed_(std::int64_t v);
  void floating(double v);
  void number(const jsonrec::Number& v);
  void string(std::string_view s);
  // "key": (the caller writes the comma before it).
  void key(std::string_view k) {
    string(k);
    ch(':');
  }
  // Gives the bytes to `out` (its size trimmed to what was written); no further writes.
  void finish();

 private:
  char* room(std::size_t n) {
    if (out_.size() - size_ < n) grow(n);
    return reinterpret_cast<char*>(out_.data()) + size_;
  }
  void grow(std::size_t n);
  crypto::SecretBytes& out_;
  std::size_t size_;
  bool done_ = false;
};

namespace secret_json {

template <class T>
void put(SecretWriter& w, const T& v);

void put_value(SecretWriter& w, const nlohmann::json& v);
void put_content(SecretWriter& w, const jsonrec::Content& v);

template <class T>
inline constexpr bool always_false = false;

template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};
template <class T>
struct is_sequence : std::false_type {};
template <class T>
struct is_sequence<std::vector<T>> : std::true_type {};
template <class T>
struct is_sequence<std::set<T>> : std::true_type {};
template <class T>
struct is_kept : std::false_type {};
template <class T>
struct is_kept<jsonrec::Kept<T>> : std::true_type {};

// A value whose toolkit codec is hand-written and only ever short (a word or a number): it is
// written by that codec into a scratch text reserved far above its size, so the scratch never
// grows, and zeroed after.
template <class T>
void put_by_codec(SecretWriter& w, const T& v) {
  std::string scratch;
  scratch.reserve(256);
  {
    jsonrec::Writer jw(scratch);
    jsonrec::Codec<T>::write(jw, v);
  }
  w.raw(scratch);
  crypto::wipe(scratch.data(), scratch.size());
}

// The fields of a record, each preceded by a comma unless it is the first written.
// Tables that keep missed values themselves put them back as the toolkit's writer does.
template <class R, class... F>
void put_members(SecretWriter& w, const jsonrec::RecordTable<R, F...>& t, const R& v, bool first) {
  jsonrec::detail::for_each_indexed(t.fields, [&](const auto& f, auto) {
    const auto& m = v.*(f.member);
    if constexpr (requires { t.kept_for(v, f); }) {
      if (const nlohmann::json* kept = t.kept_for(v, f)) {
        if (!first) w.ch(',');
        first = false;
        w.key(f.key);
        put_value(w, *kept);
        return;
      }
    }
    if (jsonrec::detail::omitted(f, m)) return;
    if (!first) w.ch(',');
    first = false;
    w.key(f.key);
    put(w, m);
  });
}

// A record whose lenient members keep what did not read: its inner table puts them back.
template <class R, class Table>
void put_members(SecretWriter& w, const KeepingTable<R, Table>& t, const R& v, bool first) {
  put_members(w, t.inner, v, first);
}

template <class R, class... F>
void put_table(SecretWriter& w, const jsonrec::RecordTable<R, F...>& t, const R& v) {
  if constexpr (requires { t.kept_whole(v); }) {
    if (const nlohmann::json* whole = t.kept_whole(v)) return put_value(w, *whole);
  }
  w.ch('{');
  put_members(w, t, v, true);
  w.ch('}');
}

template <class R, class Table>
void put_table(SecretWriter& w, const KeepingTable<R, Table>& t, const R& v) {
  put_table(w, t.inner, v);
}

template <class U, class V, class... T>
void put_table(SecretWriter& w, const jsonrec::TaggedTable<U, V, T...>& t, const U& u) {
  std::visit(
      [&](const auto& value) {
        using A = std::remove_cvref_t<decltype(value)>;
        w.ch('{');
        w.key(t.tag);
        w.string(std::get<jsonrec::Alt<A>>(t.alts).word);
        static const auto inner = A::json_table();
        put_members(w, inner, value, false);
        w.ch('}');
      },
      u.*(t.member));
}

template <class T>
void put(SecretWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (jsonrec::Integer<T>) {
    if constexpr (std::is_signed_v<T>)
      w.signed_(v);
    else
      w.unsigned_(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.floating(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    put_value(w, v);
  } else if constexpr (std::is_same_v<T, jsonrec::Content>) {
    put_content(w, v);
  } else if constexpr (jsonrec::Optional<T>) {
    if (v)
      put(w, *v);
    else
      w.null();
  } else if constexpr (is_sequence<T>::value) {
    w.ch('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.ch(',');
      first = false;
      put(w, e);
    }
    w.ch(']');
  } else if constexpr (is_map<T>::value) {
    w.ch('{');
    bool first = true;
    for (const auto& [key, e] : v) {
      if (!first) w.ch(',');
      first = false;
      w.key(key);
      put(w, e);
    }
    w.ch('}');
  } else if constexpr (std::is_same_v<T, KeyText>) {
    w.string(v.view());
  } else if constexpr (is_kept<T>::value) {
    if (v.unread)
      w.raw(*v.unread);
    else
      put(w, v.value);
  } else if constexpr (std::is_same_v<T, sealed::CurrentCap>) {
    w.ch('[');
    w.unsigned_(v.epoch);
    w.ch(',');
    w.string(v.hash);
    w.ch(']');
  } else if constexpr (std::is_same_v<T, BlobExpiry>) {
    w.ch('[');
    w.string(v.id);
    w.ch(',');
    w.unsigned_(v.expires);
    w.ch(']');
  } else if constexpr (std::is_same_v<T, TreeTaskList>) {
    put(w, v.tasks);
  } else if constexpr (std::is_same_v<T, MuteUntil> || std::is_same_v<T, DefaultLevel> ||
                       std::is_same_v<T, SignalKind> || std::is_same_v<T, TeamRole> ||
                       std::is_same_v<T, Allowed>) {
    put_by_codec(w, v);
  } else if constexpr (jsonrec::HasTable<T>) {
    static const auto table = T::json_table();
    put_table(w, table, v);
  } else if constexpr (jsonrec::HasWords<T>) {
    static constexpr auto words = json_words(T{});
    w.string(words.word(v));
  } else {
    static_assert(always_false<T>, "no secret JSON writer for this type");
  }
}

}  // namespace secret_json
}  // namespace zolt_client
