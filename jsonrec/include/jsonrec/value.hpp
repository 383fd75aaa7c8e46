// Parsed values: numbers as the parser classified them, and buffered content that keeps member
// order and repeated keys (the generic value, nlohmann::json, keeps only the last of a key).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace jsonrec {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// A JSON number. Whole numbers without fraction or exponent that fit are `unsigned_` (0 and
// up) or `negative`; everything else (fraction, exponent, "-0", too large) is `floating`.
struct Number {
  enum class Type : std::uint8_t { unsigned_, negative, floating };
  Type type = Type::unsigned_;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  static Number from_unsigned(std::uint64_t v) { return {Type::unsigned_, v, 0, 0}; }
  static Number from_signed(std::int64_t v) {
    return v < 0 ? Number{Type::negative, 0, v, 0} : from_unsigned(static_cast<std::uint64_t>(v));
  }
  static Number from_double(double v) { return {Type::floating, 0, 0, v}; }
  friend bool operator==(const Number&, const Number&) = default;
};

// Buffered content: one parsed JSON value with its members in document order, repeats kept.
struct Content {
  Kind kind = Kind::null;
  bool boolean = false;
  Number number;
  std::string string;
  std::vector<Content> items;                            // array elements
  std::vector<std::pair<std::string, Content>> members;  // object members

  friend bool operator==(const Content&, const Content&) = default;
};

}  // namespace jsonrec
