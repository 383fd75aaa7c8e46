/*
 * Reads one number, boolean or string from a `Source` and checks it against what the caller wants.
 * Each reader peeks at the kind before taking anything, so a value of another kind ends as an
 * invalid-type error instead of reaching the wrong take call. The integer readers then check the
 * class the parser gave the number, and after that its range. Errors built here from a number
 * already taken pass through `s.place`; errors that come from the source are handed on unchanged.
 */
#include "jsonrec/codec.hpp"

#include <string>

namespace jsonrec::detail {
namespace {

Result<Number> read_number(Source& s, std::string_view expected) {
  if (auto r = expect_kind(s, Kind::number, expected); !r) return std::unexpected(std::move(r.error()));
  return s.take_number();
}

}  // namespace

// On a mismatch `invalid_type` takes the value in order to name it, so the caller cannot try the
// same value again as another kind. On a match nothing is taken.
Result<void> expect_kind(Source& s, Kind kind, std::string_view expected) {
  auto k = s.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  if (*k != kind) return std::unexpected(s.invalid_type(expected));
  return {};
}

// Whole numbers only; a fraction or exponent is a floating point number and has the wrong type.
Result<std::uint64_t> read_unsigned(Source& s, std::uint64_t max, std::string_view name) {
  // With `max` 255, 255 is returned, 300 and -1 are invalid values, and 3.0 is an invalid type
  // although it is whole.
  auto n = read_number(s, name);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->type) {
    case Number::Type::unsigned_:
      if (n->u <= max) return n->u;
      return std::unexpected(s.place(errors::invalid_value(errors::found_unsigned(n->u), name)));
    case Number::Type::negative:
      return std::unexpected(s.place(errors::invalid_value(errors::found_signed(n->i), name)));
    case Number::Type::floating:
      break;
  }
  return std::unexpected(s.place(errors::invalid_type(errors::found_float(n->f), name)));
}

Result<std::int64_t> read_signed(Source& s, std::int64_t min, std::int64_t max, std::string_view name) {
  auto n = read_number(s, name);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->type) {
    case Number::Type::unsigned_:
      // Comparing as unsigned rejects numbers beyond the signed 64-bit range before the cast could
      // change them. `max` must not be negative, or its own cast would become a huge bound.
      if (n->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n->u);
      return std::unexpected(s.place(errors::invalid_value(errors::found_unsigned(n->u), name)));
    case Number::Type::negative:
      if (n->i >= min) return n->i;
      return std::unexpected(s.place(errors::invalid_value(errors::found_signed(n->i), name)));
    case Number::Type::floating:
      break;
  }
  return std::unexpected(s.place(errors::invalid_type(errors::found_float(n->f), name)));
}

Result<double> read_double(Source& s) {
  auto n = read_number(s, "f64");
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->type) {
    case Number::Type::unsigned_:
      // Whole numbers are accepted too; above 2^53 they may round, so 9007199254740993 becomes
      // 9007199254740992.
      return static_cast<double>(n->u);
    case Number::Type::negative:
      return static_cast<double>(n->i);
    case Number::Type::floating:
      break;
  }
  return n->f;
}

Result<bool> read_bool(Source& s) {
  if (auto r = expect_kind(s, Kind::boolean, "a boolean"); !r) return std::unexpected(std::move(r.error()));
  return s.take_bool();
}

// `out` is assigned only once the string has been taken, so a failed read leaves its old content
// alone.
Result<void> read_string(Source& s, std::string& out) {
  if (auto r = expect_kind(s, Kind::string, "a string"); !r) return r;
  auto v = s.take_string();
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

}  // namespace jsonrec::detail
