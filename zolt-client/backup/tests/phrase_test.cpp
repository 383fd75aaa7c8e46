// The recovery phrase: reading typed text, word completions, the sheet and the mail link, and the
// words against python3-mnemonic.

#include "zolt_client/backup/phrase.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "bip39/mnemonic.hpp"
#include "reference.hpp"

namespace zolt_client::backup {
namespace {

// The BIP-39 vector of 32 bytes of 0x7f.
const std::string kVectorWords =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful "
    "legal winner thank year wave sausage worth title";

// Splits without the parser under test; `>>` skips runs of white space, so no word is empty.
std::vector<std::string> split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The view points into the temporary that join_words returns, so it is copied before the statement
// ends.
std::string joined(const std::vector<KeyText>& words, char sep = ' ') {
  return std::string(join_words(words, sep).view());
}

// Gives an empty string when the text parses, which then differs from the error a caller expects.
// Each refusal must also be of kind Invalid.
std::string error_of(std::string_view text) {
  auto r = parse_phrase(text);
  if (r) return "";
  EXPECT_EQ(r.error().kind(), Error::Kind::Invalid);
  return r.error().to_string();
}

TEST(Phrase, TypedFormsReadAsTheListWords) {
  auto words = split(kVectorWords);
  std::string numbered, short_forms, dashed;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Pads one-digit numbers as the printed sheet does: " 1. legal", then "10. winner". Digits,
    // dots and line ends must all be passed over.
    numbered += (i + 1 < 10 ? " " : "") + std::to_string(i + 1) + ". " + words[i] + "   \n";
    // Word 1 becomes "lega," and word 2 "winnXQ,": from four letters on, only the first four
    // choose the word.
    short_forms += words[i].substr(0, 4) + (i % 2 ? "XQ" : "") + ",";  // a misspelt ending resolves
    dashed += (i ? "-" : "") + words[i];
  }
  std::string shouting = kVectorWords;
  // Every third character is raised, "LegAl WinNer", so capitals fall inside words as well as at
  // their start.
  for (std::size_t i = 0; i < shouting.size(); i += 3)
    shouting[i] = static_cast<char>(std::toupper(shouting[i]));
  // Position 5 is the space after "legal": one case widens it, another puts a two-byte UTF-8
  // letter there, which has to separate words just as well. All cases must come back as the same
  // 24 lower-case words.
  struct Case {
    std::string name, text;
  } cases[] = {
      {"spaces", kVectorWords},
      {"around and between", "  \t" + std::string(kVectorWords).insert(5, "   ") + " \n\u3000"},
      {"numbered sheet lines", numbered},
      {"four letters", short_forms},
      {"qr text", std::string(kQrPrefix) + dashed},
      {"mixed case", shouting},
      {"leading product words", "ZOLT zolt " + kVectorWords},
      {"non-ascii separators", std::string(kVectorWords).replace(5, 1, "\u00e9")},
  };
  for (const auto& c : cases) {
    auto r = parse_phrase(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(joined(*r), kVectorWords) << c.name;
  }
}

TEST(Phrase, BadInputGivesItsText) {
  const std::string count = "a recovery phrase has 24 words; found ";
  std::string broken = kVectorWords;
  broken.replace(broken.rfind("title"), 5, "trust");  // a list word, the checksum no longer holds
  // The order of the checks shows here: an unknown word is reported before a wrong count, and the
  // count before the checksum. "legal winner Xyzzy" names word 3 though it has only three words.
  // Below four letters a word must match whole, so "aba" does not stand for "abandon", and "zolt"
  // is skipped only ahead of the first word.
  const struct {
    std::string name, text, error;
  } cases[] = {
      {"empty", "", count + "0"},
      {"white space only", " \n\t ", count + "0"},
      {"23 words", kVectorWords.substr(0, kVectorWords.rfind(' ')), count + "23"},
      {"25 words", kVectorWords + " legal", count + "25"},
      {"unknown word before the count", "legal winner Xyzzy", "word 3 is not a recovery word"},
      {"23 and one unknown", kVectorWords.substr(0, kVectorWords.rfind(' ')) + " qqqq",
       "word 24 is not a recovery word"},
      {"three letters of a longer word", "aba " + kVectorWords, "word 1 is not a recovery word"},
      {"zolt after a word", "legal zolt", "word 2 is not a recovery word"},
      // "ZOLT" is a leading product word and "RECOVERY" resolves by its first four letters; "v" does not.
      {"prefix in another case", "ZOLT-RECOVERY:v1:" + kVectorWords, "word 2 is not a recovery word"},
      {"checksum", broken, "these words are not a valid recovery phrase (check for a typo)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.name;
  // In the English list the first four letters of every word of four or more letters are unique;
  // a start that no word has, or that only a shorter word would need, is an unknown word.
  const auto& list = bip39::english_words();
  // Neighbours are enough because the list is sorted: words sharing four letters stand together,
  // and a word between them would share those letters too.
  for (std::size_t i = 1; i < list.size(); ++i)
    if (list[i].size() >= 4 && list[i - 1].size() >= 4) {
      ASSERT_NE(list[i].substr(0, 4), list[i - 1].substr(0, 4));
    }
  // "act" is a list word, but four typed letters are looked up as four, and no word begins with
  // "actx".
  EXPECT_EQ(error_of("actx"), "word 1 is not a recovery word");
  EXPECT_EQ(error_of("qxzz legal"), "word 1 is not a recovery word");
}

// A word misspelt in its first four letters is named by its place: neither it nor any other word
// of the phrase is in the text, which may end up in a log.
TEST(Phrase, AnErrorRepeatsNoWordOfThePhrase) {
  const auto words = split(kVectorWords);
  // First, middle and last place, to catch a count that is off by one at either end.
  for (std::size_t at : {0u, 6u, 23u}) {
    std::string typed;
    std::string misspelt = words[at];
    // No list word starts with "qz", so "legal" typed as "Qzgal" cannot resolve.
    misspelt.replace(0, 2, "Qz");
    for (std::size_t i = 0; i < words.size(); ++i) typed += (i ? " " : "") + (i == at ? misspelt : words[i]);
    const std::string e = error_of(typed);
    EXPECT_EQ(e, "word " + std::to_string(at + 1) + " is not a recovery word") << typed;
    EXPECT_EQ(e.find(misspelt), std::string::npos);
    // Without its capital, "zgal" is also found in a lower-cased copy of the typed word.
    EXPECT_EQ(e.find(misspelt.substr(1)), std::string::npos);
    for (const auto& w : words) EXPECT_EQ(e.find(w), std::string::npos) << w;
  }
}

TEST(Phrase, Suggestions) {
  // Blank input suggests nothing instead of the start of the list. The prefix is trimmed and its
  // case ignored, and at most eight words come back in list order: "a" stops at "abstract" though
  // "absurd" follows.
  const struct {
    std::string prefix;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"qx", {}},
      {"a", {"abandon", "ability", "able", "about", "above", "absent", "absorb", "abstract"}},
      {" ZOO ", {"zoo"}},
      {"wint", {"winter"}},
  };
  for (const auto& c : cases) EXPECT_EQ(word_suggestions(c.prefix), c.words) << c.prefix;
}

TEST(Phrase, NewPhrasesAreValidAndDifferAgreeingWithPythonMnemonic) {
  auto a = new_phrase();
  auto b = new_phrase();
  ASSERT_EQ(a.size(), 24u);
  EXPECT_NE(joined(a), joined(b));
  // A generated phrase has to pass the same parser as a typed one, or its owner could not restore
  // with it.
  auto back = parse_phrase(joined(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(joined(*back), joined(a));
  auto entropy = bip39::mnemonic_to_entropy(joined(a));
  ASSERT_TRUE(entropy);
  auto py = backup_test::reference("to-entropy " + joined(a));
  ASSERT_EQ(py.status, 0) << "python3-mnemonic refused " << joined(a);
  std::string hex;
  for (auto byte : *entropy) {
    char buf[3];
    // Two digits per byte, so 5 prints as "05" and the 32 bytes always make 64 digits; the
    // buffer's third char is the terminating null.
    std::snprintf(buf, sizeof buf, "%02x", byte);
    hex += buf;
  }
  EXPECT_EQ(py.out, hex + "\n");
}

TEST(Phrase, PythonMnemonicWordsReadBackAndBrokenOnesAreRefusedByBoth) {
  const std::string entropies[] = {std::string(64, '0'), std::string(64, 'f'),
                                   "68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c"};
  for (const auto& e : entropies) {
    auto py = backup_test::reference("to-words " + e);
    ASSERT_EQ(py.status, 0);
    // Drops the newline that ends the script's output; the comparison with the joined words is
    // exact.
    const std::string words = py.out.substr(0, py.out.size() - 1);
    auto r = parse_phrase(words);
    ASSERT_TRUE(r) << words;
    EXPECT_EQ(joined(*r), words);
    // The last word changed to another list word: both refuse the checksum (or, by chance, both accept).
    std::string other = words.substr(0, words.rfind(' ')) + (words.ends_with(" zoo") ? " zone" : " zoo");
    // Agreement is compared, not refusal: with 8 checksum bits, about one changed last word in 256
    // is valid again.
    const bool ours = parse_phrase(other).has_value();
    const bool theirs = backup_test::reference("to-entropy " + other).status == 0;
    EXPECT_EQ(ours, theirs) << other;
  }
}

TEST(Sheet, LayoutAndMailLink) {
  auto words = *parse_phrase(kVectorWords);
  const std::string sheet = phrase_sheet(words, "alice@zolt.test");
  std::vector<std::string> lines;
  std::istringstream in(sheet);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Twelve lines: four of heading, six rows of four words, a blank and the restore hint.
  ASSERT_EQ(lines.size(), 12u);
  // Checked separately, since getline yields the same lines with or without a final newline.
  EXPECT_EQ(sheet.back(), '\n');
  EXPECT_EQ(lines[0], "ZOLT recovery phrase for alice@zolt.test");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2],
            "Keep this private. Anyone with these words AND your alice@zolt.test sign-in can read your "
            "backed-up messages.");
  // Three cells of 17 characters and a last one of 14 make the 65 checked below. Trailing spaces
  // are kept, and words run across the row, so the third row starts at 9.
  EXPECT_EQ(lines[4], " 1. legal         2. winner        3. thank         4. year      ");
  EXPECT_EQ(lines[6], " 9. legal        10. winner       11. thank        12. year      ");
  for (int i = 4; i < 10; ++i) EXPECT_EQ(lines[i].size(), 65u) << i;
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11],
            "Restore: install ZOLT, sign in, choose \"Restore from backup\" and enter or scan these words.");

  // The plus sign is encoded because some readers take it for a space, while "@" stays as it is.
  // The body is the whole sheet, its line breaks written as %0A; the checks below look at its
  // start, its quotes and its last newline.
  const std::string link = mailto_link(words, "me+x@example.org", "alice@zolt.test");
  EXPECT_EQ(
      link.find("mailto:me%2Bx@example.org?subject=ZOLT%20recovery%20phrase%20for%20alice@zolt.test&body="
                "ZOLT%20recovery%20phrase%20for%20alice@zolt.test%0A%0AKeep%20this"),
      0u)
      << link;
  EXPECT_NE(link.find("choose%20%22Restore%20from%20backup%22"), std::string::npos);
  EXPECT_TRUE(link.ends_with("words.%0A"));
  // Without a recipient the link is still valid and the address is left to the mail program.
  // Letters outside ASCII are encoded byte by byte in UTF-8.
  EXPECT_EQ(
      mailto_link(words, "", "b\u00e9@h").find("mailto:?subject=ZOLT%20recovery%20phrase%20for%20b%C3%A9@h&"),
      0u);
}

TEST(Sheet, MailAddresses) {
  // The domain part "@x.org.uk" has 9 characters, so this local part fills the address to exactly
  // 254; one more "a" makes 255 and is refused.
  const std::string local(254 - 9, 'a');
  // An empty `accepted` means refusal, while an empty string is a valid answer: no address given,
  // which mailto_link takes as no recipient. White space is trimmed at the ends but refused
  // inside. Commas, semicolons, "?" and "&" are refused because in a mailto link they could add
  // recipients or fields.
  const struct {
    std::string typed;
    std::optional<std::string> accepted;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  me@example.org \n", "me@example.org"},
      {"me @example.org", std::nullopt},
      {"me\u00a0x@example.org", std::nullopt},
      {"example.org", std::nullopt},
      {local + "@x.org.uk", local + "@x.org.uk"},
      {local + "a@x.org.uk", std::nullopt},
      {"<me@example.org>", std::nullopt},
      {"me@example.org,you@x", std::nullopt},
      {"me@example.org;", std::nullopt},
      {"me@example.org?cc=x", std::nullopt},
      {"me@example.org&body=x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = mail_address(c.typed);
    if (c.accepted) {
      ASSERT_TRUE(r) << c.typed;
      EXPECT_EQ(*r, *c.accepted);
    } else {
      ASSERT_FALSE(r) << c.typed;
      EXPECT_EQ(r.error().to_string(), "that is not an email address");
    }
  }
}

}  // namespace
}  // namespace zolt_client::backup
