// Reader errors and the one catalogue that words them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace jsonrec {

// A reader error. `line` is 0 when the error carries no place: errors found while reading a
// generic value or buffered content have none; errors of the text road always have one.
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message as it is shown: followed by " at line {} column {}" when it has a place.
  std::string text() const;
  bool has_place() const { return line != 0; }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The fixed texts of malformed input.
enum class Syntax : std::uint8_t {
  eof_value,
  eof_list,
  eof_object,
  eof_string,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  expected_string,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode,
  control_character,
  key_must_be_string,
  lone_surrogate,
  end_of_hex_escape,
  trailing_comma,
  trailing_characters,
  recursion_limit,
};

// Every reader error text comes from here.
namespace errors {

std::string_view syntax_text(Syntax code);
Error syntax(Syntax code);

Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error invalid_length(std::size_t found, std::string_view expected);
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error unknown_field(std::string_view key, std::span<const std::string_view> known);
Error unknown_variant(std::string_view word, std::span<const std::string_view> known);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// Names of a value found where another was expected.
std::string found_null();
std::string found_bool(bool value);
std::string found_unsigned(std::uint64_t value);
std::string found_signed(std::int64_t value);
std::string found_float(double value);
// A text in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);
std::string found_string(std::string_view value);
std::string found_sequence();
std::string found_map();

// Expected-value texts of records: "struct Name" and "struct Name with N elements".
std::string struct_expected(std::string_view name);
std::string struct_length_expected(std::string_view expected, std::size_t fields);
// The buffered road's text for surplus elements: "N elements in sequence".
std::string in_sequence_expected(std::size_t count);

}  // namespace errors

// Shortest round-trip text of a double in the form JSON writers of this system use:
// "1.5", "1000.0", "1e16", "1.2e-7".
std::string format_double(double value);

}  // namespace jsonrec
