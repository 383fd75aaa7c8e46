/*
 * Creates the 24-word phrase, reads it back from typed text and lays it out for mail. parse_phrase
 * lowers each run of letters, has resolve map it to a list word, then joins the words and checks
 * the mnemonic as a whole. join_words builds the single-spaced sentence that the mnemonic decoder
 * reads, here and in key derivation. mailto_link carries the complete text of phrase_sheet as its
 * body, so a change to the sheet changes the mail too.
 */
#include "zolt_client/backup/phrase.hpp"

#include <array>

#include "bip39/mnemonic.hpp"
#include "crypto/crypto.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/state_ops/notify.hpp"

namespace zolt_client::backup {
namespace {

// Plain ranges do not depend on the locale, and a byte of a multi-byte character counts as no
// letter, hence as a separator.
bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The list word a typed word stands for: itself, or the one list word of four or more letters
// sharing its first four letters.
std::optional<std::string_view> resolve(std::string_view lowered) {
  const auto& list = bip39::english_words();
  // The exact match comes first, so list words of three letters are found before the length test
  // turns short input away.
  if (auto at = bip39::word_index(lowered)) return list[*at];
  if (lowered.size() < 4) return std::nullopt;
  std::optional<std::string_view> found;
  for (std::string_view w : list) {
    // Only four letters are compared, so "aban" and "abandoned" both give "abandon"; a wrong
    // ending is not noticed here.
    if (w.size() < 4 || w.substr(0, 4) != lowered.substr(0, 4)) continue;
    // A second candidate makes the short form ambiguous, and none is chosen.
    if (found) return std::nullopt;
    found = w;
  }
  return found;
}

}  // namespace

std::vector<KeyText> new_phrase() {
  crypto::SecretBytes entropy(32);
  crypto::random_fill(entropy);
  auto sentence = bip39::entropy_to_mnemonic(entropy);
  // 32 bytes always encode; the sentence's buffer is wiped when it goes.
  std::vector<KeyText> words;
  words.reserve(kPhraseWords);
  // A view into sentence, which must outlive the loop; each word is copied out of it.
  std::string_view rest(sentence->data(), sentence->size());
  while (!rest.empty()) {
    auto space = rest.find(' ');
    // For the last word space is npos, so substr takes all that remains and the next line ends the
    // loop.
    words.emplace_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  }
  return words;
}

std::expected<std::vector<KeyText>, Error> parse_phrase(std::string_view typed_text) {
  std::string_view rest = text::trim(typed_text);
  if (rest.starts_with(kQrPrefix)) rest.remove_prefix(kQrPrefix.size());

  std::vector<KeyText> accepted;
  bip39::SecretString lowered;
  std::size_t i = 0;
  while (i < rest.size()) {
    // Digits and punctuation only separate, so a numbered line such as "1. abandon   2. ability"
    // reads as two words.
    if (!ascii_letter(rest[i])) {
      ++i;
      continue;
    }
    const std::size_t from = i;
    while (i < rest.size() && ascii_letter(rest[i])) ++i;
    const std::string_view typed = rest.substr(from, i - from);
    lowered.assign(typed.size(), '\0');
    for (std::size_t k = 0; k < typed.size(); ++k) lowered[k] = lower(typed[k]);
    const std::string_view word(lowered.data(), lowered.size());
    // Skipped only before the first accepted word; later on it is resolved like any other and
    // refused.
    if (word == "zolt" && accepted.empty()) continue;
    auto listed = resolve(word);
    // Named by its place in the phrase: the typed word may be a secret word misspelt.
    if (!listed)
      return std::unexpected(
          Error::invalid("word " + std::to_string(accepted.size() + 1) + " is not a recovery word"));
    accepted.emplace_back(*listed);
  }
  if (accepted.size() != kPhraseWords)
    return std::unexpected(Error::invalid("a recovery phrase has " + std::to_string(kPhraseWords) +
                                          " words; found " + std::to_string(accepted.size())));
  const KeyText sentence = join_words(accepted);
  // 24 words carry 264 bits, 256 of entropy and 8 of checksum, so about one wrong but listed
  // phrase in 256 still passes.
  if (!bip39::mnemonic_to_entropy(sentence.view()))
    return std::unexpected(Error::invalid("these words are not a valid recovery phrase (check for a typo)"));
  return accepted;
}

std::vector<std::string> word_suggestions(std::string_view prefix) {
  std::string p(text::trim(prefix));
  for (char& c : p) c = lower(c);
  std::vector<std::string> out;
  // Every word starts with an empty prefix, so without this the first eight would be offered.
  if (p.empty()) return out;
  for (std::string_view w : bip39::english_words()) {
    if (!w.starts_with(p)) continue;
    out.emplace_back(w);
    if (out.size() == 8) break;
  }
  return out;
}

// The separator goes in only once something has been written, so there is none at either end, and
// no words give an empty text.
KeyText join_words(const std::vector<KeyText>& words, char separator) {
  crypto::SecretBytes out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(static_cast<std::uint8_t>(separator));
    out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  }
  return KeyText(crypto::ByteView(out));
}

std::string phrase_sheet(const std::vector<KeyText>& words, std::string_view user_id) {
  std::string s;
  s.append("ZOLT recovery phrase for ").append(user_id).append("\n\n");
  s.append("Keep this private. Anyone with these words AND your ")
      .append(user_id)
      .append(" sign-in can read your backed-up messages.\n\n");
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    if (n.size() < 2) s.push_back(' ');
    s.append(n).append(". ").append(words[i].view());
    // List words have at most eight letters, so padding to ten keeps the four columns aligned.
    for (std::size_t pad = words[i].size(); pad < 10; ++pad) s.push_back(' ');
    s.append(i % 4 == 3 ? "\n" : "   ");
  }
  // 24 words end on a full row, whose line feed the loop has written; this closes a partial row
  // for other counts.
  if (words.size() % 4 != 0) s.push_back('\n');
  s.append(
      "\nRestore: install ZOLT, sign in, choose \"Restore from backup\" and enter or scan these words.\n");
  return s;
}

std::string mailto_link(const std::vector<KeyText>& words, std::string_view address,
                        std::string_view user_id) {
  std::string sheet = phrase_sheet(words, user_id);
  std::string link = "mailto:" + notify::percent_encode_mailto(address) + "?subject=" +
                     notify::percent_encode_mailto("ZOLT recovery phrase for " + std::string(user_id)) +
                     "&body=" + notify::percent_encode_mailto(sheet);
  // The sheet holds the words in clear. The returned link carries them too, percent-encoded, and
  // is as secret as the phrase.
  crypto::wipe(sheet.data(), sheet.size());
  return link;
}

std::expected<std::string, Error> mail_address(std::string_view typed) {
  const std::string_view a = text::trim(typed);
  if (a.empty()) return std::string();
  static constexpr std::string_view kRefused = "<>,;?&";
  bool white = false;
  // next_scalar moves i on, so the loop has no step of its own; it reads code points, not bytes,
  // and stops at the first white space.
  for (std::size_t i = 0; i < a.size() && !white;) white = text::is_white_space(text::next_scalar(a, i));
  // A comma or semicolon could name a second recipient, and "?" or "&" begin further fields in a
  // mailto link.
  const bool ok = a.size() <= 254 && a.find('@') != std::string_view::npos && !white &&
                  a.find_first_of(kRefused) == std::string_view::npos;
  if (!ok) return std::unexpected(Error::invalid("that is not an email address"));
  return std::string(a);
}

}  // namespace zolt_client::backup
