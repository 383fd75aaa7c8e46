#pragma once
// UTF-8, the one decoder and encoder of the tree: JSON text is UTF-8, and every other reader of
// text (identities, names, the client's text helpers) follows the same well-formedness rule.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace jsonrec::utf8 {

// The scalar value at `pos`, advancing `pos` past it. Nothing (and `pos` unchanged) at the end of
// the text or for a sequence that is not well formed: a stray continuation byte, a cut-short
// sequence, an overlong form, a surrogate, or a value above U+10FFFF.
std::optional<char32_t> next(std::string_view text, std::size_t& pos);

// Whether the text ends inside the sequence at `pos` while that sequence is well formed as far as
// it goes (the text was cut, not spoiled): "\xE2\x82" at the end is, "\xE2\x41" and "\xF4\x90" are not.
bool cut_short(std::string_view text, std::size_t pos);

// Whether the whole text is well-formed UTF-8.
bool valid(std::string_view text);

// Appends the encoding of a scalar value (not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t scalar);

}  // namespace jsonrec::utf8
