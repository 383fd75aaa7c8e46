/*
 * Finds which alternative of a fixed word list some JSON names and returns its position in that
 * list. read_word takes a bare string or a one-member object such as {"word": null}, while
 * read_tagged looks for a tag inside an object or at the head of an array. The tag may come after
 * other members, so read_tagged buffers everything else in TagRead, for the alternative to be read
 * once its index is known. Each step hands its error straight up, and the first failure ends the
 * read with the source left where it stopped.
 */
#include "jsonrec/union.hpp"

namespace jsonrec::detail {
namespace {

// A linear search whose result is the position itself, so callers depend on the order of the
// words. If a word is listed twice, the first position wins.
std::optional<std::size_t> find(std::span<const std::string_view> words, std::string_view w) {
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == w) return i;
  return std::nullopt;
}

Result<std::size_t> word_index(Source& s, std::span<const std::string_view> words, const std::string& w) {
  if (auto i = find(words, w)) return *i;
  return std::unexpected(s.place(errors::unknown_variant(w, words)));
}

// Words a buffered value for a type error. It works from the Content because the value has already
// been taken from the source when its kind is judged.
std::string describe(const Content& c) {
  switch (c.kind) {
    case Kind::null:
      return errors::found_null();
    case Kind::boolean:
      return errors::found_bool(c.boolean);
    case Kind::number:
      // The number's type says which of u, i and f holds the value, so it must be checked before
      // one is read.
      if (c.number.type == Number::Type::unsigned_) return errors::found_unsigned(c.number.u);
      if (c.number.type == Number::Type::negative) return errors::found_signed(c.number.i);
      return errors::found_float(c.number.f);
    case Kind::string:
      return errors::found_string(c.string);
    case Kind::array:
      return errors::found_sequence();
    case Kind::object:
      return errors::found_map();
  }
  return {};
}

// {"word": null} from text: the key, a colon, null and the closing brace.
Result<std::size_t> read_word_object_text(Source& s, std::span<const std::string_view> words) {
  if (auto r = s.enter_object(); !r) return std::unexpected(std::move(r.error()));
  auto key = s.next_key();
  if (!key) return std::unexpected(std::move(key.error()));
  // An empty object stops here with a syntax error, whereas the parsed form reports a map without
  // a single key.
  if (!*key) return std::unexpected(s.place(errors::syntax(Syntax::expected_value)));
  // The word is checked before its value is looked at, so {"nope": 5} fails as an unknown word and
  // not as a wrong type.
  auto i = word_index(s, words, **key);
  if (!i) return i;
  auto k = s.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != Kind::null) return std::unexpected(s.invalid_type("unit"));
  if (auto r = s.take_null(); !r) return std::unexpected(std::move(r.error()));
  auto more = s.next_key();
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) return std::unexpected(s.place(errors::syntax(Syntax::expected_value)));
  if (auto r = s.leave_object(); !r) return std::unexpected(std::move(r.error()));
  return i;
}

// The same from a parsed value: exactly one member, whose value is null.
Result<std::size_t> read_word_object_parsed(Source& s, std::span<const std::string_view> words) {
  auto single = [&] {
    return std::unexpected(s.place(errors::invalid_value("map", "map with a single key")));
  };
  if (auto r = s.enter_object(); !r) return std::unexpected(std::move(r.error()));
  auto key = s.next_key();
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return single();
  // The value is buffered, not judged, because the member count is checked first. With {"nope": 1,
  // "b": 2} the error is about the single key, not about the word or the number.
  auto value = s.take_content();
  if (!value) return std::unexpected(std::move(value.error()));
  auto more = s.next_key();
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) return single();
  if (auto r = s.leave_object(); !r) return std::unexpected(std::move(r.error()));
  auto i = word_index(s, words, **key);
  if (!i) return i;
  if (value->kind != Kind::null)
    return std::unexpected(s.place(errors::invalid_type(describe(*value), "unit")));
  return i;
}

// The tag's value: a text naming one of the alternatives.
Result<std::size_t> read_tag(Source& s, std::span<const std::string_view> words) {
  auto k = s.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != Kind::string) return std::unexpected(s.invalid_type("variant identifier"));
  auto w = s.take_string();
  if (!w) return std::unexpected(std::move(w.error()));
  return word_index(s, words, *w);
}

// The array form: the tag, then the alternative's fields in table order (buffered).
Result<TagRead> read_tagged_array(Source& s, std::string_view tag, std::span<const std::string_view> words) {
  if (auto r = s.enter_array(); !r) return std::unexpected(std::move(r.error()));
  auto first = s.next_element();
  if (!first) return std::unexpected(std::move(first.error()));
  // An empty array has no place for the tag, so it is reported as the tag field missing.
  if (!*first) return std::unexpected(s.place(errors::missing_field(tag)));
  auto i = read_tag(s, words);
  if (!i) return std::unexpected(std::move(i.error()));
  TagRead out;
  out.index = *i;
  out.rest.kind = Kind::array;
  // With the words text and leave, ["text", 0, "x"] gives index 0 and buffers the items 0 and "x".
  // The tag itself is not among them.
  for (;;) {
    auto more = s.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto v = s.take_content();
    if (!v) return std::unexpected(std::move(v.error()));
    out.rest.items.push_back(std::move(*v));
  }
  if (auto r = s.leave_array(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

Result<std::size_t> read_word(Source& s, std::span<const std::string_view> words) {
  auto k = s.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k == Kind::string) {
    auto w = s.take_string();
    if (!w) return std::unexpected(std::move(w.error()));
    return word_index(s, words, *w);
  }
  // The two roads fail differently: on text, a kind other than string or object is a syntax error,
  // while a parsed value gets a type error naming what was expected.
  bool text = s.road() == Road::text;
  if (*k == Kind::object) return text ? read_word_object_text(s, words) : read_word_object_parsed(s, words);
  if (text) return std::unexpected(s.place(errors::syntax(Syntax::expected_value)));
  return std::unexpected(s.invalid_type("string or map"));
}

Result<TagRead> read_tagged(Source& s, std::string_view tag, std::span<const std::string_view> words,
                            std::string_view expected) {
  auto k = s.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k == Kind::array) return read_tagged_array(s, tag, words);
  if (*k != Kind::object) return std::unexpected(s.invalid_type(expected));
  if (auto r = s.enter_object(); !r) return std::unexpected(std::move(r.error()));
  TagRead out;
  out.rest.kind = Kind::object;
  bool have_tag = false;
  for (;;) {
    auto key = s.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key == tag) {
      // Tested before the second tag's value is read, so a repeated tag is refused even when both
      // name the same word.
      if (have_tag) return std::unexpected(s.place(errors::duplicate_field(tag)));
      auto i = read_tag(s, words);
      if (!i) return std::unexpected(std::move(i.error()));
      out.index = *i;
      have_tag = true;
      continue;
    }
    auto v = s.take_content();
    if (!v) return std::unexpected(std::move(v.error()));
    // Other members keep their input order and their repeats; nothing is merged here.
    out.rest.members.emplace_back(std::move(**key), std::move(*v));
  }
  if (auto r = s.leave_object(); !r) return std::unexpected(std::move(r.error()));
  // A missing tag is known only once the whole object has been read. With the words text and
  // leave, {"v": 0, "t": "leave"} passes with index 1 and v as the one buffered member.
  if (!have_tag) return std::unexpected(s.place(errors::missing_field(tag)));
  return out;
}

}  // namespace jsonrec::detail
