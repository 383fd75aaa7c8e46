/*
 * Tests the naming rules from the bottom up: single parts, then homes, then whole identities and
 * user ids. Part rules cover length in bytes, forbidden characters and well-formed UTF-8; a home
 * must also meet rules on dots and capitals. The parsers split at "@" and "/" and report a refusal
 * with the complete input.
 */
#include "zolt_proto/identity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace zolt_proto;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ValidPart, LengthCountsBytes) {
  EXPECT_TRUE(valid_part(repeat("a", 128)));
  EXPECT_FALSE(valid_part(repeat("a", 129)));
  EXPECT_FALSE(valid_part(""));
  // 43 three-byte characters: 129 bytes although only 43 characters.
  EXPECT_FALSE(valid_part(repeat("\u20AC", 43)));
  // 42 times three bytes plus two is 128, exactly the limit.
  EXPECT_TRUE(valid_part(repeat("\u20AC", 42) + "ab"));
}

TEST(ValidPart, ForbiddenCharacters) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\x0bb" would be read as one escape, not as a control byte and a "b".
  const char* refused[] = {
      "a\tb",
      "a b",
      "a\nb",
      "a\rb",
      "a\x0b"
      "b",
      "a\x0c"
      "b",
      "a\x01"
      "b",
      "a\x1f"
      "b",
      "a\x7f"
      "b",
      "a\u0080b",
      "a\u0085b",
      "a\u009fb",
      "a\u00a0b",
      "a\u1680b",
      "a\u2000b",
      "a\u200ab",
      "a\u2028b",
      "a\u2029b",
      "a\u202fb",
      "a\u205fb",
      "a\u3000b",
      "a/b",
      "a@b",
  };
  for (const char* text : refused) EXPECT_FALSE(valid_part(text)) << text;
  // The length is given because a plain C string would end at the zero byte and leave just "a".
  EXPECT_FALSE(valid_part(std::string("a\0b", 3)));
}

TEST(ValidPart, AllowedCharacters) {
  // The second row opens with the zero-width space, the Mongolian vowel separator and the soft
  // hyphen. They are invisible but are not among the refused characters, so each is a valid part
  // by itself.
  const char* allowed[] = {
      "alice",  "Alice",  "ALICE.bob-c_d+e", "\u00e9l\u00e8ve", "\u0416\u0435\u043d\u044f",
      "\u200b", "\u180e", "\u00ad",          "\U0001F600",      "!#$%&*()[]{}<>=?^~|;:,'\"\\",
  };
  for (const char* text : allowed) EXPECT_TRUE(valid_part(text)) << text;
}

// Encodes one code point by hand, without checking it. U+00E9 takes the two-byte branch: 0xC0 | 3
// gives C3 and 0x80 | 0x29 gives A9. The caller has to leave out surrogates, which have no valid
// UTF-8 form.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Every character of the Basic Multilingual Plane (where all white space and controls live) is
// refused exactly when it is in the lists the rule names.
TEST(ValidPart, RefusesExactlyTheListedCharacters) {
  const auto listed = [](char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000 || c == U'/' || c == U'@';
  };
  for (char32_t c = 0; c <= 0xFFFF; ++c) {
    // Surrogates would be refused as malformed UTF-8 although the list does not name them, so they
    // would break the comparison.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Letters on both sides keep the part from being empty and place the character in the middle.
    ASSERT_EQ(valid_part("a" + utf8(c) + "b"), !listed(c)) << "U+" << std::hex << static_cast<unsigned>(c);
  }
  // The highest code point there is, which also covers the four-byte form.
  EXPECT_TRUE(valid_part(utf8(0x10FFFF)));
}

TEST(ValidPart, RefusesMalformedUtf8) {
  // The overlong forms matter because a lenient decoder would turn them into "/", the character
  // that separates home and device.
  const char* refused[] = {
      "\x80",              // lone continuation byte
      "a\xc3",             // truncated sequence
      "\xc0\xaf",          // overlong "/"
      "\xe0\x80\xaf",      // overlong "/"
      "\xed\xa0\x80",      // surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xff",
  };
  for (const char* text : refused) EXPECT_FALSE(valid_part(text)) << text;
}

TEST(CheckHome, Rules) {
  // A home needs a dot that is neither first nor last. Two dots in a row are accepted, so this is
  // looser than a host name check.
  const std::pair<const char*, bool> cases[] = {
      {"example.com", true},
      {"a..b", true},
      {"1.2", true},
      {"-x.example", true},
      {"\u00c9cole.fr", true},  // non-ASCII capital is not examined
      {"examplecom", false},
      {".example.com", false},
      {"example.com.", false},
      {"Example.com", false},
      {"exAmple.com", false},
      {"ex ample.com", false},
      {"", false},
      {".", false},
      {"a/b.c", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(check_home(text), ok) << text;
}

TEST(ParseIdentity, SplitsIntoViews) {
  const std::string text = "Alice@example.com/Laptop 1";
  EXPECT_FALSE(parse_identity(text).has_value());  // the blank in the device name
  const std::string good = "Alice@example.com/Laptop-1";
  const auto id = parse_identity(good);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->account, "Alice");
  EXPECT_EQ(id->home, "example.com");
  EXPECT_EQ(id->device, "Laptop-1");
  // Equal addresses show that the parts point into the input, so the input string must outlive the
  // result.
  EXPECT_EQ(id->account.data(), good.data());  // a view, not a copy
}

TEST(ParseIdentity, RefusesWithTheWholeInput) {
  const char* refused[] = {
      "",
      "@/",
      "alice@example.com",      // no "/"
      "aliceexample.com/dev",   // no "@"
      "@example.com/dev",       // empty account
      "alice@/dev",             // empty home
      "alice@example.com/",     // empty device
      "alice@Example.com/dev",  // capital in the home
      "alice@examplecom/dev",   // no "." in the home
      "alice@.example.com/dev",
      "alice@example.com./dev",
      "alice@example.com/dev@x",  // second "@"
      "al@ice@example.com/dev",   // second "@"
      "a/lice@example.com/dev",   // "/" before "@": the account is invalid
      "alice@example.com/dev/2",  // second "/"
      "alice@example.com/d\u00a0ev",
  };
  for (const char* text : refused) {
    const auto id = parse_identity(text);
    ASSERT_FALSE(id.has_value()) << text;
    // The error repeats everything that was passed in, not just the part that failed.
    EXPECT_EQ(id.error(), ProtoError(ProtoError::InvalidIdentity{text}));
  }
  EXPECT_EQ(parse_identity("").error().to_string(), "invalid identity ");
}

TEST(ParseIdentity, CapitalsAllowedOutsideTheHome) {
  EXPECT_TRUE(parse_identity("ALICE@example.com/PHONE").has_value());
  // The limit applies to each part and not to the total, which is 269 bytes here. The argument is
  // a temporary, so the result is only asked whether it has a value and its views are not kept.
  EXPECT_TRUE(parse_identity(repeat("a", 128) + "@example.com/" + repeat("d", 128)).has_value());
  EXPECT_FALSE(parse_identity(repeat("a", 129) + "@example.com/d").has_value());
}

TEST(ParseUserId, AcceptsAndRefuses) {
  const auto id = parse_user_id("alice@example.com");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->account, "alice");
  EXPECT_EQ(id->home, "example.com");
  // A full identity is refused too: with no device split off, "/dev" would belong to the home,
  // where a slash is not allowed.
  const char* refused[] = {"alice",
                           "",
                           "@example.com",
                           "alice@",
                           "alice@example.com/dev",
                           "a@b@example.com",
                           "alice@EXAMPLE.com",
                           "a/b@example.com"};
  for (const char* text : refused) {
    const auto r = parse_user_id(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), ProtoError(ProtoError::InvalidIdentity{text}));
  }
}

TEST(UserIdOf, CutsAtTheSlashOrPassesTheError) {
  EXPECT_EQ(user_id_of("alice@example.com/laptop").value(), "alice@example.com");
  EXPECT_EQ(user_id_of("bad").error(), parse_identity("bad").error());
  // This is a valid user id already, but user_id_of requires a full identity with a device.
  EXPECT_EQ(user_id_of("alice@example.com").error(),
            ProtoError(ProtoError::InvalidIdentity{"alice@example.com"}));
}

}  // namespace
