// The shape of what a type's writer produces, as a generic value, for readers in other languages
// (the page's command bindings): where a value may be absent or null, what each key holds.
//
//   "string", "number", "boolean", "any"      a value of that kind ("any": a free JSON value)
//   {"nullable": S}                           S or null
//   {"list": S}, {"map": S}                   an array of S, an object whose every value is S
//   {"words": [w...]}                         one of the words
//   {"ref": name}                             the record or union `name` of `Shapes::named`
//
// A record is named {"fields": [{"key": k, "shape": S, "optional": bool}...]} ("optional": the
// writer may leave the key out); a tagged union {"tag": t, "of": [{"word": w, "ref": name}...]}
// (the tag's word, then the members of the record named). A type with a codec of its own is "any".
// A record whose table lives in its source file describes itself there (`json_shape`, declared by
// JSONREC_ENTRIES), so no other file compiles its table.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "jsonrec/codec.hpp"
#include "jsonrec/generic.hpp"
#include "jsonrec/kept.hpp"
#include "jsonrec/record.hpp"
#include "jsonrec/union.hpp"

namespace jsonrec {

// The records and unions met while describing, by name.
class Shapes {
 public:
  nlohmann::json named = nlohmann::json::object();

  // The name under which the type of `id` is described; a second type of the same name gets a
  // number after it. `fresh` is true the first time the type is met.
  std::string name_of(const void* id, std::string_view name, bool* fresh);

 private:
  std::map<const void*, std::string> names_;
};

template <class T>
nlohmann::json describe(Shapes& shapes);

namespace detail {

template <class T>
const void* type_id() {
  static const char id = 0;
  return &id;
}

// A record or union (its entries first: asking whether a table is in view before the source file
// that defines it has done so would change the answer within that file); "any" for the rest.
template <class T>
struct ShapeOf;

template <class R, class... F>
nlohmann::json describe_table(Shapes& shapes, const RecordTable<R, F...>& table) {
  bool fresh = false;
  const std::string name = shapes.name_of(type_id<R>(), table.name, &fresh);
  if (fresh) {
    shapes.named[name] = nullptr;  // a record that holds itself refers to its name
    nlohmann::json fields = nlohmann::json::array();
    std::apply(
        [&](const auto&... f) {
          (fields.push_back(
               {{"key", std::string(f.key)},
                {"shape", describe<std::remove_cvref_t<decltype(std::declval<R>().*f.member)>>(shapes)},
                {"optional", f.omit != Omit::never}}),
           ...);
        },
        table.fields);
    shapes.named[name] = {{"fields", std::move(fields)}};
  }
  return {{"ref", name}};
}

template <class U, class V, class... T>
nlohmann::json describe_table(Shapes& shapes, const TaggedTable<U, V, T...>& table) {
  bool fresh = false;
  const std::string name = shapes.name_of(type_id<U>(), table.name, &fresh);
  if (fresh) {
    shapes.named[name] = nullptr;
    nlohmann::json of = nlohmann::json::array();
    std::apply(
        [&](const auto&... a) {
          (of.push_back({{"word", std::string(a.word)},
                         {"ref", describe<typename std::remove_cvref_t<decltype(a)>::type>(shapes)["ref"]}}),
           ...);
        },
        table.alts);
    shapes.named[name] = {{"tag", std::string(table.tag)}, {"of", std::move(of)}};
  }
  return {{"ref", name}};
}

template <>
struct ShapeOf<bool> {
  static nlohmann::json get(Shapes&) { return "boolean"; }
};
template <>
struct ShapeOf<std::string> {
  static nlohmann::json get(Shapes&) { return "string"; }
};
template <>
struct ShapeOf<double> {
  static nlohmann::json get(Shapes&) { return "number"; }
};
template <Integer T>
struct ShapeOf<T> {
  static nlohmann::json get(Shapes&) { return "number"; }
};
template <class T>
struct ShapeOf<std::optional<T>> {
  static nlohmann::json get(Shapes& s) { return {{"nullable", describe<T>(s)}}; }
};
template <class T>
struct ShapeOf<std::vector<T>> {
  static nlohmann::json get(Shapes& s) { return {{"list", describe<T>(s)}}; }
};
template <class T>
struct ShapeOf<std::set<T>> {
  static nlohmann::json get(Shapes& s) { return {{"list", describe<T>(s)}}; }
};
template <class T>
struct ShapeOf<std::map<std::string, T>> {
  static nlohmann::json get(Shapes& s) { return {{"map", describe<T>(s)}}; }
};
template <class T>
struct ShapeOf<Indirect<T>> {
  static nlohmann::json get(Shapes& s) { return describe<T>(s); }
};
template <class T>
struct ShapeOf<Kept<T>> {
  static nlohmann::json get(Shapes& s) { return describe<T>(s); }
};
template <HasWords E>
struct ShapeOf<E> {
  static nlohmann::json get(Shapes&) {
    nlohmann::json words = nlohmann::json::array();
    for (const auto& entry : json_words(E{}).list) words.push_back(std::string(entry.second));
    return {{"words", std::move(words)}};
  }
};
template <class T>
struct ShapeOf {
  static nlohmann::json get(Shapes& s) {
    if constexpr (HasEntries<T>)
      return T::json_shape(s);
    else if constexpr (HasTable<T>)
      return describe_table(s, T::json_table());
    else
      return "any";
  }
};

}  // namespace detail

template <class T>
nlohmann::json describe(Shapes& shapes) {
  return detail::ShapeOf<std::remove_cvref_t<T>>::get(shapes);
}

}  // namespace jsonrec
