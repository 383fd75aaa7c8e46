/*
 * Reads a mute time from JSON and brings a conversation's preferences within their limits. The
 * codec takes a JSON number and yields an unsigned 64-bit value; normalize() returns a corrected
 * copy and leaves the original as it was. A mute time of 0 reads without error and is dropped only
 * in normalize().
 */
#include "zolt_client/records/message/conv_prefs.hpp"

#include <cmath>

#include "zolt_client/base/text.hpp"

namespace jsonrec {

Result<void> Codec<zolt_client::MuteUntil>::read(Source& s, zolt_client::MuteUntil& out) {
  auto kind = s.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::number) return std::unexpected(s.invalid_type(expected()));
  auto n = s.take_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->type) {
    case Number::Type::unsigned_:
      out.value = n->u;
      return {};
    case Number::Type::negative:
      return std::unexpected(errors::invalid_value(errors::found_signed(n->i), expected()));
    case Number::Type::floating:
      break;
  }
  // A fraction is cut toward zero, so 12.9 gives 12 and 0.5 gives 0. The test !(x >= 0) is also
  // true for NaN, which must not reach the cast: converting NaN, or a value too large for the
  // type, is undefined.
  const double x = n->f;
  if (!(x >= 0) || std::isnan(x))
    return std::unexpected(errors::invalid_value(errors::found_float(x), expected()));
  // 18446744073709549568 is the largest double below 2^64.
  out.value = x > 18446744073709549568.0 ? UINT64_MAX : static_cast<std::uint64_t>(x);
  return {};
}

}  // namespace jsonrec

namespace zolt_client::inline records {

ConvPrefs ConvPrefs::normalize() const {
  ConvPrefs out = *this;
  // Trimming comes first, so blanks at the ends do not count toward max_section_chars.
  if (out.section) {
    const auto trimmed = text::trim(*out.section);
    if (trimmed.empty() || text::scalar_count(trimmed) > max_section_chars || text::has_control(trimmed))
      out.section.reset();
    else
      out.section = std::string(trimmed);
  }
  while (out.people.size() > max_people) out.people.erase(std::prev(out.people.end()));
  // A time of 0 and an absent one end up the same.
  if (out.mute_until && out.mute_until->value == 0) out.mute_until.reset();
  return out;
}

}  // namespace zolt_client::inline records

// The record, compiled once here.
namespace zolt_client::inline records {
constexpr auto ConvPrefs::json_table() {
  using jsonrec::field;
  using P = ConvPrefs;
  return jsonrec::record<P>("ConvPrefs", field("hidden", &P::hidden).lenient(),
                            field("starred", &P::starred).lenient(), field("section", &P::section).lenient(),
                            field("notify", &P::notify).lenient(),
                            field("mute_until", &P::mute_until).lenient(),
                            field("people", &P::people).lenient(), field("updated", &P::updated).lenient());
}
JSONREC_DEFINE(ConvPrefs)
}  // namespace zolt_client::inline records
