// The text road: a streaming reader over JSON text that knows where it is.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "jsonrec/source.hpp"
#include "jsonrec/utf8.hpp"
#include "walk.hpp"

namespace jsonrec {
namespace {

// JSON allows just these four as white space, so std::isspace, which accepts more, would not do.
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for a character that is not a hex digit, which hex4 reports as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at `p`, 0 when it is malformed, or kCutShort when
// the input ends inside a sequence that is well-formed as far as it goes.
constexpr std::size_t kCutShort = static_cast<std::size_t>(-1);
// Works on a copy of the position: utf8::next moves `end` past the sequence, and the difference is
// its length.
std::size_t utf8_sequence(std::string_view in, std::size_t p) {
  std::size_t end = p;
  if (utf8::next(in, end)) return end - p;
  return utf8::cut_short(in, p) ? kCutShort : 0;
}

// A cursor over a view of the text, which must outlive the source. Callers peek first: the take
// functions and enter read or step over the byte at pos_ without testing for the end. After
// enter_array or enter_object, calls to next_element or next_key alternate with reading one value,
// until they report the end and the matching leave function takes the closing bracket.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view in) : in_(in) {}

  Road road() const override { return Road::text; }

  // Judges by the first byte alone and leaves it unread, so `nope` counts as null here and is
  // refused by take_null. White space is consumed, which leaves pos_ on the value.
  Result<Kind> peek() override {
    skip_ws();
    if (eof()) return fail_end(Syntax::eof_value);
    switch (in_[pos_]) {
      case 'n':
        return Kind::null;
      case 't':
      case 'f':
        return Kind::boolean;
      case '"':
        return Kind::string;
      case '[':
        return Kind::array;
      case '{':
        return Kind::object;
      default:
        if (in_[pos_] == '-' || is_digit(in_[pos_])) return Kind::number;
        return fail_here(Syntax::expected_value);
    }
  }

  Result<void> take_null() override { return ident("null"); }

  Result<bool> take_bool() override {
    // After peek the byte is t or f, so anything but t can be tried as false; ident checks the
    // remaining letters.
    bool v = in_[pos_] == 't';
    if (auto r = ident(v ? "true" : "false"); !r) return std::unexpected(std::move(r.error()));
    return v;
  }

  Result<Number> take_number() override;
  Result<std::string> take_string() override;

  Result<void> enter_array() override { return enter(true); }
  Result<bool> next_element() override;
  Result<void> leave_array() override;
  Result<void> enter_object() override { return enter(true); }
  Result<std::optional<std::string>> next_key() override;
  Result<void> leave_object() override;

  // By the grammar alone: a value nobody reads may hold what the readers refuse to decode (a lone
  // surrogate escape, a number beyond double) and still be well-formed JSON.
  Result<void> skip() override {
    // Containers are entered uncounted, so max_depth does not limit a skipped value. The flag is
    // cleared on failure too, because walk returns its error as a result.
    detail::SkipBuilder b;
    grammar_only_ = true;
    auto r = detail::walk(*this, b, [&](Kind) { return enter(false); });
    grammar_only_ = false;
    return r;
  }

  Result<nlohmann::json> take_value() override { return take_built<detail::JsonBuilder>(); }
  Result<Content> take_content() override { return take_built<detail::ContentBuilder>(); }

  Result<std::string> take_raw() override {
    // White space goes first, so the slice starts at the value itself. Unlike skip, this decodes
    // strings and numbers and counts depth, so a lone surrogate is refused here.
    skip_ws();
    std::size_t start = pos_;
    if (auto r = take_built<detail::SkipBuilder>(); !r) return std::unexpected(std::move(r.error()));
    return std::string(in_.substr(start, pos_ - start));
  }

  // Reads a scalar in full to quote it in the message, so a malformed one yields its own syntax
  // error instead. Arrays and objects are named without being entered. For {"a": 12} the cursor
  // ends after 12, and the place is column 8, its last digit.
  Error invalid_type(std::string_view expected) override {
    auto k = peek();
    if (!k) return std::move(k.error());
    std::string found;
    switch (*k) {
      case Kind::null: {
        if (auto r = take_null(); !r) return std::move(r.error());
        found = errors::found_null();
        break;
      }
      case Kind::boolean: {
        auto v = take_bool();
        if (!v) return std::move(v.error());
        found = errors::found_bool(*v);
        break;
      }
      case Kind::number: {
        auto v = take_number();
        if (!v) return std::move(v.error());
        found = v->type == Number::Type::unsigned_  ? errors::found_unsigned(v->u)
                : v->type == Number::Type::negative ? errors::found_signed(v->i)
                                                    : errors::found_float(v->f);
        break;
      }
      case Kind::string: {
        auto v = take_string();
        if (!v) return std::move(v.error());
        found = errors::found_string(*v);
        break;
      }
      case Kind::array:
        found = errors::found_sequence();
        break;
      case Kind::object:
        found = errors::found_map();
        break;
    }
    return place(errors::invalid_type(found, expected));
  }

  // A place set deeper in the read is kept, since it is nearer to the cause.
  Error place(Error e) override {
    if (!e.has_place()) locate(e, pos_, false);
    return e;
  }

  Result<void> finish() {
    skip_ws();
    if (!eof()) return fail_here(Syntax::trailing_characters);
    return {};
  }

 private:
  // One entry per open container. `first` holds until its first element or key is asked for;
  // `counted` tells leave() whether to give back a level of depth.
  struct Open {
    bool first;
    bool counted;
  };

  bool eof() const { return pos_ >= in_.size(); }
  void skip_ws() {
    while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
  }

  // Line from 1; the column of the byte at `index` (from 1), or of the last byte read.
  void locate(Error& e, std::size_t index, bool at_byte) const {
    std::size_t line = 1, start = 0;
    for (std::size_t i = 0; i < index && i < in_.size(); ++i)
      if (in_[i] == '\n') {
        ++line;
        start = i + 1;
      }
    e.line = line;
    e.column = index - start + (at_byte ? 1 : 0);
  }
  // A syntax error at the byte about to be read.
  std::unexpected<Error> fail_here(Syntax code) const { return fail_at(code, pos_); }
  std::unexpected<Error> fail_at(Syntax code, std::size_t index) const {
    auto e = errors::syntax(code);
    // Past the last byte there is nothing to point at, so the column falls back to the last byte
    // of the input.
    locate(e, index, index < in_.size());
    return std::unexpected(std::move(e));
  }
  // A syntax error at the end of the input.
  std::unexpected<Error> fail_end(Syntax code) const {
    auto e = errors::syntax(code);
    locate(e, in_.size(), false);
    return std::unexpected(std::move(e));
  }

  // Input that ends inside the word, as in `nul`, is an end-of-input error, while `nulx` is
  // refused at the x. What follows the word is left to the next read: `nullx` passes here and
  // fails there.
  Result<void> ident(std::string_view word) {
    ++pos_;  // the first letter was peeked
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (eof()) return fail_end(Syntax::eof_value);
      if (in_[pos_] != word[i]) return fail_at(Syntax::expected_ident, pos_);
      ++pos_;
    }
    return {};
  }

  // Takes one whole value into a builder; what it opens counts against the depth.
  template <class Builder>
  auto take_built() -> Result<decltype(Builder::root)> {
    Builder b;
    if (auto r = detail::walk(*this, b, [&](Kind) { return enter(true); }); !r)
      return std::unexpected(std::move(r.error()));
    return std::move(b.root);
  }

  Result<void> enter(bool counted) {
    if (counted) {
      // Tested before the bracket is consumed, so the error points at the bracket that goes too
      // deep.
      if (depth_ >= max_depth) return fail_here(Syntax::recursion_limit);
      ++depth_;
    }
    ++pos_;
    open_.push_back({true, counted});
    return {};
  }
  // Expects pos_ on the closing bracket. The entry is looked at before it is popped, so that
  // depth_ falls only if enter() raised it.
  void leave() {
    if (open_.back().counted) --depth_;
    open_.pop_back();
    ++pos_;
  }

  Result<std::uint32_t> hex4();
  Result<void> escape(std::string& out);

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<Open> open_;
  bool grammar_only_ = false;  // while skipping: check the form, decode nothing
};

// Checks the JSON grammar by hand while adding up the integer part, then picks the narrowest
// fitting form: unsigned, negative or floating point. Text that passes the grammar goes to
// from_chars only when an integer will not do.
Result<Number> TextSource::take_number() {
  std::size_t start = pos_;
  bool negative = in_[pos_] == '-';
  if (negative) ++pos_;
  if (eof()) return fail_end(Syntax::eof_value);
  std::uint64_t mag = 0;
  bool overflow = false;
  // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused at the 1.
  if (in_[pos_] == '0') {
    ++pos_;
    if (!eof() && is_digit(in_[pos_])) return fail_here(Syntax::invalid_number);
  } else if (is_digit(in_[pos_])) {
    while (!eof() && is_digit(in_[pos_])) {
      unsigned d = static_cast<unsigned>(in_[pos_] - '0');
      // Tests before multiplying, as the product could wrap unseen. At 1844674407370955161 a next
      // digit 5 still fits and gives the largest 64-bit value, while 6 sets overflow.
      if (mag > (UINT64_MAX - d) / 10) overflow = true;
      mag = mag * 10 + d;
      ++pos_;
    }
  } else {
    return fail_here(Syntax::invalid_number);
  }
  // After an overflow `mag` has wrapped and is meaningless, so the number must go through the
  // floating point path.
  bool floating = overflow;
  auto digits_after = [&]() -> Result<void> {
    if (eof()) return fail_end(Syntax::eof_value);
    if (!is_digit(in_[pos_])) return fail_here(Syntax::invalid_number);
    while (!eof() && is_digit(in_[pos_])) ++pos_;
    return {};
  };
  if (!eof() && in_[pos_] == '.') {
    ++pos_;
    if (auto r = digits_after(); !r) return std::unexpected(std::move(r.error()));
    floating = true;
  }
  if (!eof() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    // The sign is optional, but digits_after still demands a digit, so 1e+ is refused.
    if (!eof() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (auto r = digits_after(); !r) return std::unexpected(std::move(r.error()));
    floating = true;
  }
  // The form has been checked and the value is not wanted, so 1e999 passes when it is skipped.
  if (grammar_only_) return Number{};
  // 5 becomes unsigned and -5 negative. The lowest 64-bit integer has magnitude 2^63, which still
  // passes below; the unsigned subtraction 0 - mag wraps to exactly its bits.
  if (!floating) {
    if (!negative) return Number::from_unsigned(mag);
    // "-0" and magnitudes beyond i64 are floating point, as the generic value keeps them.
    if (mag != 0 && mag <= (std::uint64_t{1} << 63))
      return Number{Number::Type::negative, 0, static_cast<std::int64_t>(0 - mag), 0};
  }
  std::string_view text = in_.substr(start, pos_ - start);
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reports overflow and underflow by the same code and leaves `v` unchanged, so the
  // text itself has to tell them apart.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is refused; too small is zero. Decide by the decimal exponent of the first
    // significant digit.
    long exp10 = 0;
    // from_chars takes no plus sign, so it is stepped over. An exponent too long even for its own
    // type is replaced by a large one of the same sign.
    auto e = text.find_first_of("eE");
    if (e != std::string_view::npos) {
      long parsed = 0;
      auto er =
          std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), parsed);
      exp10 = er.ec == std::errc::result_out_of_range ? (text[e + 1] == '-' ? -100000 : 100000) : parsed;
    }
    // What remains is the digits and the point, without sign or exponent.
    auto mant = text.substr(negative ? 1 : 0,
                            e == std::string_view::npos ? std::string_view::npos : e - (negative ? 1 : 0));
    auto dot = mant.find('.');
    long int_digits = static_cast<long>(dot == std::string_view::npos ? mant.size() : dot);
    auto first = mant.find_first_of("123456789");
    // `lead` is the power of ten for which the mantissa equals 0.d... times 10^lead. 123.4 has its
    // first digit at 0 and the point at 3, so lead is 3. In 0.001 the digit is at 4 and the point
    // at 1, so lead is 1 - 4 + 1 = -2.
    long lead = first == std::string_view::npos ? 0
                                                : (dot == std::string_view::npos || first < dot
                                                       ? int_digits - static_cast<long>(first)
                                                       : int_digits - static_cast<long>(first) + 1);
    // Both bounded before they are added: an exponent near the limits of its type never
    // overflows the sum.
    constexpr long kFar = 1L << 40;
    exp10 = std::clamp(exp10, -kFar, kFar);
    lead = std::clamp(lead, -kFar, kFar);
    // 1e400 gives 400 + 1 = 401 and is refused; 0.001e-400 gives -400 - 2 = -402 and becomes zero,
    // with its sign kept.
    if (exp10 + lead > 0) return fail_at(Syntax::number_out_of_range, start);
    v = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || std::isinf(v)) {
    return fail_at(Syntax::number_out_of_range, start);
  }
  return Number::from_double(v);
}

// Leaves pos_ just after the fourth digit, which is why callers report a bad code unit at pos_ -
// 1. On failure pos_ stays on the offending character.
Result<std::uint32_t> TextSource::hex4() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (eof()) return fail_end(Syntax::eof_string);
    int h = hex_value(in_[pos_]);
    if (h < 0) return fail_here(Syntax::invalid_escape);
    v = v * 16 + static_cast<std::uint32_t>(h);
    ++pos_;
  }
  return v;
}

// After the reverse solidus.
Result<void> TextSource::escape(std::string& out) {
  if (eof()) return fail_end(Syntax::eof_string);
  char c = in_[pos_++];
  switch (c) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      // The character was already consumed by the read above, so the error steps back to it.
      return fail_at(Syntax::invalid_escape, pos_ - 1);
  }
  auto first = hex4();
  if (!first) return std::unexpected(std::move(first.error()));
  // Only the four digits matter to the grammar. The second half of a surrogate pair is then met as
  // an escape of its own.
  if (grammar_only_) return {};
  std::uint32_t cp = *first;
  // A low surrogate cannot come first; a high one has to be followed at once by an escape for a
  // low one.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(Syntax::lone_surrogate, pos_ - 1);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (eof()) return fail_end(Syntax::eof_string);
    if (in_[pos_] != '\\') return fail_here(Syntax::end_of_hex_escape);
    ++pos_;
    if (eof()) return fail_end(Syntax::eof_string);
    if (in_[pos_] != 'u') return fail_here(Syntax::end_of_hex_escape);
    ++pos_;
    auto second = hex4();
    if (!second) return std::unexpected(std::move(second.error()));
    if (*second < 0xDC00 || *second > 0xDFFF) return fail_at(Syntax::lone_surrogate, pos_ - 1);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  utf8::append(out, cp);
  return {};
}

Result<std::string> TextSource::take_string() {
  ++pos_;  // the opening quotation mark was peeked
  std::string out;
  // `run` marks the start of the plain bytes not yet copied. They are appended in one piece at the
  // next escape or closing quote, and the run restarts after the escape.
  std::size_t run = pos_;
  for (;;) {
    if (eof()) return fail_end(Syntax::eof_string);
    // Unsigned, so that bytes from 0x80 up reach the UTF-8 check instead of looking like control
    // characters.
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"' || c == '\\') {
      out.append(in_, run, pos_ - run);
      ++pos_;
      if (c == '"') return out;
      if (auto r = escape(out); !r) return std::unexpected(std::move(r.error()));
      run = pos_;
    } else if (c < 0x20) {
      return fail_here(Syntax::control_character);
    } else if (c < 0x80) {
      ++pos_;
    } else {
      std::size_t n = utf8_sequence(in_, pos_);
      // A sequence cut off by the end of the text is an unfinished string; a malformed one is
      // reported at its first byte.
      if (n == kCutShort) return fail_end(Syntax::eof_string);
      if (n == 0) return fail_here(Syntax::invalid_unicode);
      pos_ += n;
    }
  }
}

// Needs an open array. In [1,2] the first call only clears `first`, the second takes the comma,
// and the third sees the bracket and returns false without consuming it, since leave_array does
// that.
Result<bool> TextSource::next_element() {
  skip_ws();
  if (eof()) return fail_end(Syntax::eof_list);
  if (in_[pos_] == ']') return false;
  auto& top = open_.back();
  if (top.first) {
    top.first = false;
    return true;
  }
  if (in_[pos_] != ',') return fail_here(Syntax::expected_list_comma_or_end);
  ++pos_;
  skip_ws();
  if (eof()) return fail_end(Syntax::eof_value);
  // Looking past the comma lets [1,] be reported as a trailing comma rather than as a missing
  // value.
  if (in_[pos_] == ']') return fail_here(Syntax::trailing_comma);
  return true;
}

Result<void> TextSource::leave_array() {
  skip_ws();
  if (eof()) return fail_end(Syntax::eof_list);
  if (in_[pos_] == ']') {
    leave();
    return {};
  }
  // Reached when the reader stops before the array does. The comma is passed so that the error
  // lands on the extra element: the 2 when one field is read from [1,2].
  if (in_[pos_] == ',') {
    ++pos_;
    skip_ws();
    if (!eof() && in_[pos_] == ']') return fail_here(Syntax::trailing_comma);
  }
  return fail_here(Syntax::trailing_characters);
}

// Consumes the key and its colon, so the value comes next. nullopt means the closing brace was
// seen; it stays unread for leave_object.
Result<std::optional<std::string>> TextSource::next_key() {
  skip_ws();
  if (eof()) return fail_end(Syntax::eof_object);
  if (in_[pos_] == '}') return std::nullopt;
  auto& top = open_.back();
  if (!top.first) {
    if (in_[pos_] != ',') return fail_here(Syntax::expected_object_comma_or_end);
    ++pos_;
    skip_ws();
    if (eof()) return fail_end(Syntax::eof_value);
    if (in_[pos_] == '}') return fail_here(Syntax::trailing_comma);
  }
  // `top` is still valid here because nothing in this function opens or closes a container.
  top.first = false;
  // Also catches a comma straight after the opening brace, because the first key skips the comma
  // test.
  if (in_[pos_] != '"') return fail_here(Syntax::key_must_be_string);
  auto key = take_string();
  if (!key) return std::unexpected(std::move(key.error()));
  skip_ws();
  if (eof()) return fail_end(Syntax::eof_object);
  if (in_[pos_] != ':') return fail_here(Syntax::expected_colon);
  ++pos_;
  return std::optional<std::string>(std::move(*key));
}

Result<void> TextSource::leave_object() {
  skip_ws();
  if (eof()) return fail_end(Syntax::eof_object);
  if (in_[pos_] == '}') {
    leave();
    return {};
  }
  // next_key would have consumed a comma before another key, so one found here is reported where
  // it stands.
  if (in_[pos_] == ',') return fail_here(Syntax::trailing_comma);
  return fail_here(Syntax::trailing_characters);
}

}  // namespace

// The source keeps only a view, so the caller must hold the text for as long as the source is
// used.
std::unique_ptr<Source> text_source(std::string_view text) {
  return std::make_unique<TextSource>(text);
}

// The cast is unchecked, so the argument must be a source made by text_source.
Result<void> finish_text(Source& text) {
  return static_cast<TextSource&>(text).finish();
}

// One value must fill the text apart from white space: `1 2` reads the 1, then finish refuses the
// 2 at column 3.
Result<nlohmann::json> parse_value(std::string_view text) {
  TextSource src(text);
  auto v = src.take_value();
  if (!v) return v;
  if (auto r = src.finish(); !r) return std::unexpected(std::move(r.error()));
  return v;
}

// Same steps as parse_value, but built as Content instead of a JSON value.
Result<Content> parse_content(std::string_view text) {
  TextSource src(text);
  auto v = src.take_content();
  if (!v) return v;
  if (auto r = src.finish(); !r) return std::unexpected(std::move(r.error()));
  return v;
}

}  // namespace jsonrec
