// Where a reader takes its values from. Three roads share one interface:
//   text      straight from JSON text, streaming, with line and column on every error;
//   value     from a generic value (nlohmann::json): one member per key, no places;
//   buffered  from buffered content (internally tagged unions): order and repeats kept, no places.
// Record and field readers are written once against `Source`.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jsonrec/error.hpp"
#include "jsonrec/generic.hpp"
#include "jsonrec/value.hpp"

namespace jsonrec {

// Objects and arrays that may be open at once while reading; opening one more fails.
inline constexpr int max_depth = 127;

enum class Road : std::uint8_t { text, value, buffered };

class Source {
 public:
  virtual ~Source() = default;
  virtual Road road() const = 0;

  // The kind of the next value, without taking it.
  [[nodiscard]] virtual Result<Kind> peek() = 0;
  virtual Result<void> take_null() = 0;
  [[nodiscard]] virtual Result<bool> take_bool() = 0;
  virtual Result<Number> take_number() = 0;
  [[nodiscard]] virtual Result<std::string> take_string() = 0;

  // Arrays: enter, then `next_element` before each element (false at the end), then leave.
  // Leaving early (elements left over) fails with the road's surplus-element error.
  [[nodiscard]] virtual Result<void> enter_array() = 0;
  virtual Result<bool> next_element() = 0;
  [[nodiscard]] virtual Result<void> leave_array() = 0;

  // Objects: enter, then `next_key` before each member value (nullopt at the end), then leave.
  [[nodiscard]] virtual Result<void> enter_object() = 0;
  virtual Result<std::optional<std::string>> next_key() = 0;
  [[nodiscard]] virtual Result<void> leave_object() = 0;

  // Skips the next value after checking it is well-formed JSON, by the grammar alone (nothing is
  // decoded, so a lone surrogate escape or a number beyond double passes); not counted against
  // the depth.
  [[nodiscard]] virtual Result<void> skip() = 0;
  // Takes the next value whole.
  [[nodiscard]] virtual Result<nlohmann::json> take_value() = 0;
  virtual Result<Content> take_content() = 0;
  // Takes the next value as JSON text: on the text road exactly as it stands (after checking
  // it), on the other roads written compactly.
  [[nodiscard]] virtual Result<std::string> take_raw() = 0;

  // Takes the next value to name it in an invalid-type error expecting `expected`. Returns
  // that error, or the syntax error met on the way.
  virtual Error invalid_type(std::string_view expected) = 0;

  // Gives an error of the record rules its place (text road only).
  virtual Error place(Error e) = 0;
};

// Text road over `text`, which must outlive the source.
std::unique_ptr<Source> text_source(std::string_view text);
// After the top-level value: only white space may follow.
[[nodiscard]] Result<void> finish_text(Source& text);

// Value road and buffered road; the node must outlive the source.
std::unique_ptr<Source> value_source(const nlohmann::json& node);
std::unique_ptr<Source> content_source(const Content& node);

// Generic values from text, with the same parser and depth limit as the records.
[[nodiscard]] Result<nlohmann::json> parse_value(std::string_view text);
Result<Content> parse_content(std::string_view text);

// Conversions between the two parsed forms (the generic value keeps the last repeated key).
nlohmann::json to_generic(const Content& c);
Content to_content(const nlohmann::json& v);

}  // namespace jsonrec
