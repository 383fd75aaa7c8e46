#pragma once
// The recovery phrase: 24 words of the BIP-39 English list over 32 random bytes. A new phrase,
// the reading of a typed or pasted one (four-letter short forms, any separators, the QR text),
// word completions, and the recovery sheet that goes to the person's own mail program.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/state/link.hpp"

namespace zolt_client::backup {

inline constexpr std::size_t kPhraseWords = 24;
// What starts the QR text of a phrase, the words following joined by "-".
inline constexpr std::string_view kQrPrefix = "zolt-recovery:v1:";

// 24 words of 32 fresh random bytes; the bytes are wiped once the words exist.
std::vector<KeyText> new_phrase();

// The 24 list words of a typed text, or Invalid with the text shown to the person. No error text
// holds any part of the input: a word that is not a recovery word is named by its place.
[[nodiscard]] std::expected<std::vector<KeyText>, Error> parse_phrase(std::string_view text);

// At most 8 list words beginning with the trimmed, lower-cased prefix, in list order.
std::vector<std::string> word_suggestions(std::string_view prefix);

// The words joined by single spaces, in a buffer that is wiped when freed.
KeyText join_words(const std::vector<KeyText>& words, char separator = ' ');

// The plain-text recovery sheet: title, warning, the 24 numbered words four to a line, how to
// restore; every line ends with a line feed.
std::string phrase_sheet(const std::vector<KeyText>& words, std::string_view user_id);

// "mailto:{address}?subject={subject}&body={sheet}", each part percent-encoded ("@" kept).
std::string mailto_link(const std::vector<KeyText>& words, std::string_view address,
                        std::string_view user_id);

// The address as the mail command takes it: trimmed; empty, or at most 254 bytes with "@" and
// without white space or any of < > , ; ? &. Otherwise Invalid "that is not an email address".
[[nodiscard]] std::expected<std::string, Error> mail_address(std::string_view typed);

}  // namespace zolt_client::backup
