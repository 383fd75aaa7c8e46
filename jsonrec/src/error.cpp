/*
 * Builds the messages that readers return and turns an Error into printable text. Some functions
 * in errors make a whole Error; the others word one part, what was found or what was expected, for
 * callers to pass into invalid_type, invalid_value or invalid_length. The Error makers set only
 * the message. A source adds line and column later, and text() appends them once has_place() is
 * true. format_double supplies the spelling of floating point numbers.
 */
#include "jsonrec/error.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <system_error>

namespace jsonrec {
namespace {

// Joins pieces in one allocation (and keeps g++ from false -Wrestrict alarms on `"x" + s`).
std::string concat(std::initializer_list<std::string_view> parts) {
  // The first pass sums the sizes, so the appends in the second pass never have to grow the
  // string.
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

std::string Error::text() const {
  if (!has_place()) return message;
  // The strings from std::to_string are temporaries that live until the end of this full
  // expression, so the views in the list stay valid while concat copies them.
  return concat({message, " at line ", std::to_string(line), " column ", std::to_string(column)});
}

namespace errors {

// Each text is a string literal, so the returned view stays valid for the whole run and needs no
// owner.
std::string_view syntax_text(Syntax code) {
  switch (code) {
    case Syntax::eof_value:
      return "EOF while parsing a value";
    case Syntax::eof_list:
      return "EOF while parsing a list";
    case Syntax::eof_object:
      return "EOF while parsing an object";
    case Syntax::eof_string:
      return "EOF while parsing a string";
    case Syntax::expected_colon:
      return "expected `:`";
    case Syntax::expected_list_comma_or_end:
      return "expected `,` or `]`";
    case Syntax::expected_object_comma_or_end:
      return "expected `,` or `}`";
    case Syntax::expected_ident:
      return "expected ident";
    case Syntax::expected_value:
      return "expected value";
    case Syntax::expected_string:
      return "expected `\"`";
    case Syntax::invalid_escape:
      return "invalid escape";
    case Syntax::invalid_number:
      return "invalid number";
    case Syntax::number_out_of_range:
      return "number out of range";
    case Syntax::invalid_unicode:
      return "invalid unicode code point";
    case Syntax::control_character:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::key_must_be_string:
      return "key must be a string";
    case Syntax::lone_surrogate:
      return "lone leading surrogate in hex escape";
    case Syntax::end_of_hex_escape:
      return "unexpected end of hex escape";
    case Syntax::trailing_comma:
      return "trailing comma";
    case Syntax::trailing_characters:
      return "trailing characters";
    case Syntax::recursion_limit:
      return "recursion limit exceeded";
  }
  // Catches a value that no case handles. Leaving out a default label lets a compiler warn when a
  // new code has no case.
  return "expected value";
}

Error syntax(Syntax code) {
  return Error{std::string(syntax_text(code))};
}

Error missing_field(std::string_view key) {
  return Error{concat({"missing field `", key, "`"})};
}

Error duplicate_field(std::string_view key) {
  return Error{concat({"duplicate field `", key, "`"})};
}

// With found 1 and the words of struct_length_expected this reads: invalid length 1, expected
// struct P with 2 elements.
Error invalid_length(std::size_t found, std::string_view expected) {
  return Error{concat({"invalid length ", std::to_string(found), ", expected ", expected})};
}

Error invalid_type(std::string_view found, std::string_view expected) {
  return Error{concat({"invalid type: ", found, ", expected ", expected})};
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return Error{concat({"invalid value: ", found, ", expected ", expected})};
}

// An empty list gets its own wording, because one_of returns an empty string for it and the
// sentence would stop after "expected".
Error unknown_field(std::string_view key, std::span<const std::string_view> known) {
  if (known.empty()) return Error{concat({"unknown field `", key, "`, there are no fields"})};
  return Error{concat({"unknown field `", key, "`, expected ", one_of(known)})};
}

Error unknown_variant(std::string_view word, std::span<const std::string_view> known) {
  if (known.empty()) return Error{concat({"unknown variant `", word, "`, there are no variants"})};
  return Error{concat({"unknown variant `", word, "`, expected ", one_of(known)})};
}

// Words the choice by count: `a` for one name, `a` or `b` for two, and one of `a`, `b`, `c` from
// three on, in the order given.
std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return concat({"`", n, "`"}); };
  if (names.empty()) return {};
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string found_null() {
  return "null";
}
std::string found_bool(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}
std::string found_unsigned(std::uint64_t value) {
  return concat({"integer `", std::to_string(value), "`"});
}
std::string found_signed(std::int64_t value) {
  return concat({"integer `", std::to_string(value), "`"});
}
// Goes through format_double so that a whole number still reads as a float: 1 gives floating point
// `1.0`, where found_unsigned gives integer `1`.
std::string found_float(double value) {
  return concat({"floating point `", format_double(value), "`"});
}
std::string found_sequence() {
  return "sequence";
}
std::string found_map() {
  return "map";
}

// Puts the text in double quotes and turns line breaks and control bytes into visible escapes, so
// they cannot break up the message.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // The bytes must be unsigned: with a signed char, those from 0x80 up would be negative, pass the
  // test for c < 0x20 and be escaped instead of copied as UTF-8.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string found_string(std::string_view value) {
  return "string " + quoted(value);
}

std::string struct_expected(std::string_view name) {
  return concat({"struct ", name});
}

std::string struct_length_expected(std::string_view expected, std::size_t fields) {
  return concat({expected, " with ", std::to_string(fields), fields == 1 ? " element" : " elements"});
}

std::string in_sequence_expected(std::size_t count) {
  return concat({std::to_string(count), count == 1 ? " element in sequence" : " elements in sequence"});
}

}  // namespace errors

std::string format_double(double value) {
  // NaN and the infinities must leave early: to_chars writes them without an exponent, and the
  // code below relies on finding one.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Both zeros compare equal to 0, so only the sign bit can tell them apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits and exponent, then laid out: plain decimals for exponents from
  // -5 to 15, scientific beyond.
  char buf[64];
  // The buffer is ample: the shortest form has at most 17 digits, a sign, a point and a
  // three-digit exponent.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  std::size_t at = 0;
  if (sci[0] == '-') {
    out += '-';
    at = 1;
  }
  auto e = sci.find('e');
  std::string digits;
  for (std::size_t i = at; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  // stoi accepts the plus sign and leading zeros, so the tail of 1.2345e+03 gives 3.
  int exp10 = std::stoi(sci.substr(e + 1));
  int length = static_cast<int>(digits.size());
  int point = exp10 + 1;  // digits before the decimal point
  if (point > 0 && point <= 16) {
    // 100 has digits 1 and point 3, so two zeros are added for 100.0. 1234.5 has digits 12345 and
    // point 4, so the point goes after the fourth digit.
    if (length <= point) {
      out.append(digits).append(static_cast<std::size_t>(point - length), '0').append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point))
          .append(".")
          .append(digits, static_cast<std::size_t>(point));
    }
  } else if (point <= 0 && point > -5) {
    // 0.00012 has digits 12 and point -3, which gives 0. then 000 then 12.
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else {
    // 1.5e300 has digits 15 and point 301, and point - 1 restores the exponent. A single digit
    // gets no decimal point, as in 1e-6.
    out.append(digits, 0, 1);
    if (length > 1) out.append(".").append(digits, 1);
    out.append("e").append(std::to_string(point - 1));
  }
  return out;
}

}  // namespace jsonrec
