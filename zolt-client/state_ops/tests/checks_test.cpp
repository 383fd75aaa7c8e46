// Scheduling checks, GIF page checks, the two percent-encoders and the channel row order.

#include "zolt_client/state_ops/checks.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <cstdio>

#include "fixture.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state_ops/notify.hpp"

namespace ops_test {
namespace {

// The window is open at the near end and closed at the far end: kNow is refused, kNow + 1 and kNow
// + kMaxAheadMs pass, one millisecond more fails. check_time is given no current time, so these
// cases hold only while the fixture's clock stands at kNow.
TEST_F(OpsTest, ScheduleTimes) {
  const std::pair<std::uint64_t, bool> cases[] = {
      {kNow, false},
      {kNow + 1, true},
      {kNow + zolt_client::state_ops::kMaxAheadMs, true},
      {kNow + zolt_client::state_ops::kMaxAheadMs + 1, false},
      {kNow + zolt_client::state_ops::kMaxAheadMs + 1000, false},
      {kNow - 1, false},
      {0, false},
  };
  for (auto [at, ok] : cases) {
    auto r = zolt_client::state_ops::check_time(at);
    EXPECT_EQ(r.has_value(), ok) << at;
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "pick a time in the future, at most a year ahead");
    }
  }
  // 31,622,400,000 ms. The ull suffix makes the product 64-bit, since it would overflow an int.
  EXPECT_EQ(zolt_client::state_ops::kMaxAheadMs, 366ull * 86400000);
}

TEST(ScheduleText, Validity) {
  EXPECT_FALSE(zolt_client::state_ops::valid_text(" \n\t "));
  EXPECT_FALSE(zolt_client::state_ops::valid_text(""));
  // 3 + 16381 bytes make exactly 16384, the longest text accepted. The next case has 16385 and
  // fails although it is one letter and spaces, so the length is taken before any trimming.
  EXPECT_TRUE(zolt_client::state_ops::valid_text("  x" + std::string(16381, ' ')));
  EXPECT_FALSE(zolt_client::state_ops::valid_text("x" + std::string(16384, ' ')));
}

// The preview path is a valid one, so an item built here is kept or dropped for its id, mp4 or gif
// unless the test overwrites preview.
net::GifItem item(std::string id, std::optional<std::string> mp4, std::optional<std::string> gif) {
  return net::GifItem{std::move(id), 1, 1, "/v1/gifs/media/p.ab", std::move(mp4), std::move(gif), "title"};
}

TEST(GifChecks, MediaPaths) {
  // After the prefix come a name, one dot and an ending of hex digits in either case: "0aF" passes
  // and "cg" fails. The last two rows fix the length limit on the part after the prefix: 4094 + 2
  // = 4096 characters pass, 4097 do not.
  const std::pair<std::string, bool> cases[] = {
      {"/v1/gifs/media/abc-_9.0aF", true},
      {"/v1/gifs/media/a.1", true},
      {"/v1/gifs/media/.ab", false},
      {"/v1/gifs/media/abc.", false},
      {"/v1/gifs/media/abc", false},
      {"/v1/gifs/media/ab.cg", false},
      {"/v1/gifs/media/a/b.ab", false},
      {"/v1/gifs/media/a.b.c", false},
      {"/v1/gifs/media/", false},
      {"/v1/gifs/medi/a.b", false},
      {"https://evil.example/v1/gifs/media/a.b", false},
      {"/v1/gifs/media/" + std::string(4094, 'n') + ".a", true},
      {"/v1/gifs/media/" + std::string(4095, 'n') + ".a", false},
  };
  // The path is cut in the failure message because two of the cases are over 4000 characters long.
  for (const auto& [path, ok] : cases) EXPECT_EQ(gifs::is_media_path(path), ok) << path.substr(0, 40);
}

TEST(GifChecks, CleanPage) {
  net::GifPage page;
  page.results.push_back(item("keep-gif-only", std::nullopt, "/v1/gifs/media/g.ab"));
  page.results.push_back(item("neither", std::nullopt, std::nullopt));
  // One bad path drops the whole item, even though its gif path would pass alone.
  page.results.push_back(item("bad-mp4", "/v1/gifs/media/m.ag", "/v1/gifs/media/g.ab"));
  page.results.push_back(item(std::string(65, 'i'), "/v1/gifs/media/m.ab", std::nullopt));
  auto bad_preview = item("bad-preview", "/v1/gifs/media/m.ab", std::nullopt);
  bad_preview.preview = "/v1/other";
  page.results.push_back(bad_preview);
  auto titled = item(std::string(64, 'i'), "/v1/gifs/media/m.ab", std::nullopt);
  titled.title = "tab\there\nand\u0085" + std::string(200, 'x');
  page.results.push_back(titled);
  for (int i = 0; i < 60; ++i)
    page.results.push_back(item("n" + std::to_string(i), "/v1/gifs/media/m.ab", {}));
  page.next = "123456";
  auto clean = gifs::clean_page(page);
  // Of the 66 items pushed, four are dropped and 62 pass; the cap then keeps the first 50. Dropped
  // items use up no places: two named items and n0 to n47 make the 50.
  ASSERT_EQ(clean.results.size(), 50u);
  EXPECT_EQ(clean.results[0].id, "keep-gif-only");
  EXPECT_EQ(clean.results[1].id, std::string(64, 'i'));
  // Control characters go first, U+0085 among them, and the cut to 140 characters follows: 10 +
  // 130. Cutting first would leave only 127 of the x's.
  EXPECT_EQ(clean.results[1].title, "tabhereand" + std::string(130, 'x'));
  EXPECT_EQ(clean.results[2].id, "n0");
  EXPECT_EQ(clean.results[49].id, "n47");
  EXPECT_EQ(clean.next, "123456");

  // A position is kept only as up to six digits: "123456" above passes and seven digits do not. A
  // bad one becomes nullopt and is not shortened or repaired.
  const std::pair<std::optional<std::string>, std::optional<std::string>> positions[] = {
      {"", ""},
      {"7", "7"},
      {"1234567", std::nullopt},
      {"12a4", std::nullopt},
      {"-1", std::nullopt},
      {std::nullopt, std::nullopt}};
  for (const auto& [next, kept] : positions) {
    net::GifPage p;
    p.next = next;
    EXPECT_EQ(gifs::clean_page(p).next, kept);
  }
}

TEST(GifChecks, MediaTypes) {
  auto bytes = [](std::string s) { return crypto::Bytes(s.begin(), s.end()); };
  // The explicit lengths 12 and 11 are needed because the literals begin with zero bytes, where a
  // plain C string would end. The literals are split after \x18 so that the f of "ftyp" is not
  // read as another hex digit. Eleven bytes are too few for mp4, and "ftyp" counts only at offset
  // 4, so "GIF89aftypxx" stays a GIF.
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {std::string("\0\0\0\x18"
                   "ftypmp42",
                   12),
       "video/mp4"},
      {std::string("\0\0\0\x18"
                   "ftypmp4",
                   11),
       std::nullopt},
      {"GIF89a", "image/gif"},
      {"GIF87a", "image/gif"},
      {"GIF88a", std::nullopt},
      {"GIF89", std::nullopt},
      {"RIFF\x01\x02\x03\x04WEBP", "image/webp"},
      {"RIFF\x01\x02\x03\x04WEBQ", std::nullopt},
      {"GIF89aftypxx", "image/gif"},
      {"xxxxftypxxxx", "video/mp4"},
      {"", std::nullopt},
  };
  for (const auto& [b, want] : cases) EXPECT_EQ(gifs::media_mime(bytes(b)), want) << b;
}

// An encoder written another way: everything is escaped unless it is on the kept list.
std::string reference_encode(std::string_view text, bool keep_at) {
  const std::string kept = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  std::string out;
  // unsigned char matters: a byte such as 0xC3 in a signed char would turn negative and print as
  // more than two hex digits.
  for (unsigned char c : text) {
    if (kept.find(static_cast<char>(c)) != std::string::npos || (keep_at && c == '@')) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST(PercentEncoding, EveryByteAgainstAReference) {
  for (int b = 0; b < 256; ++b) {
    // The count-and-character constructor lets byte 0 give a string of length one.
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(net::percent_encode(one), reference_encode(one, false)) << b;
    EXPECT_EQ(notify::percent_encode_mailto(one), reference_encode(one, true)) << b;
  }
  for (std::string s : {"", "a b+c/d=e", "line\nfeed", "caf\u00e9", "bob@home.test", ".", "..", "a..b"}) {
    EXPECT_EQ(net::percent_encode(s), reference_encode(s, false)) << s;
    EXPECT_EQ(notify::percent_encode_mailto(s), reference_encode(s, true)) << s;
  }
  // These expected strings are written out by hand, so a mistake shared by the encoder and
  // reference_encode would still show. A space becomes %20, not a plus sign.
  EXPECT_EQ(net::percent_encode("a b+/=\n\u00e9@"), "a%20b%2B%2F%3D%0A%C3%A9%40");
  EXPECT_EQ(notify::percent_encode_mailto("bob@home.test"), "bob@home.test");
}

std::vector<std::string> sorted_names(std::vector<std::pair<bool, std::string>> rows) {
  struct Row {
    bool default_;
    std::string name;
  };
  std::vector<Row> r;
  for (auto& [d, n] : rows) r.push_back({d, n});
  // The sort is stable, so rows that tie keep their input order. The General and general pair
  // below is passed both ways round to prove such a tie.
  std::ranges::stable_sort(
      r, [](const Row& a, const Row& b) { return zolt_client::state_ops::channel_row_before(a, b); });
  std::vector<std::string> out;
  for (auto& x : r) out.push_back(x.name);
  return out;
}

TEST(ChannelOrder, DefaultsFirstThenFullLowerCase) {
  EXPECT_EQ(sorted_names({{false, "alpha"}, {true, "zulu"}}), (std::vector<std::string>{"zulu", "alpha"}));
  EXPECT_EQ(sorted_names({{false, "Beta"}, {false, "alpha"}}), (std::vector<std::string>{"alpha", "Beta"}));
  EXPECT_EQ(sorted_names({{false, "beta"}, {false, "Alpha"}}), (std::vector<std::string>{"Alpha", "beta"}));
  EXPECT_EQ(sorted_names({{false, "General"}, {false, "general"}}),
            (std::vector<std::string>{"General", "general"}));
  EXPECT_EQ(sorted_names({{false, "general"}, {false, "General"}}),
            (std::vector<std::string>{"general", "General"}));
  EXPECT_EQ(sorted_names({{false, "devops"}, {false, "dev-ops"}, {false, "dev"}}),
            (std::vector<std::string>{"dev", "dev-ops", "devops"}));
  // Names compare by the bytes of their lower-case form: digits, then '_' (0x5F), letters from
  // 0x61, and '~' (0x7E). Comparing in upper case would put "_under" after "zulu", because 'Z' is
  // 0x5A.
  EXPECT_EQ(sorted_names(
                {{false, "alpha"}, {false, "~tilde"}, {false, "_under"}, {false, "9lives"}, {false, "zulu"}}),
            (std::vector<std::string>{"9lives", "_under", "alpha", "zulu", "~tilde"}));
  EXPECT_EQ(sorted_names({{false, "\u00c4rger"}, {false, "zulu"}}),
            (std::vector<std::string>{"zulu", "\u00c4rger"}));
  // The Kelvin sign lower-cases to k, U+0130 to i and a combining dot.
  EXPECT_EQ(sorted_names({{false, "l"}, {false, "\u212Aelvin"}, {false, "j"}}),
            (std::vector<std::string>{"j", "\u212Aelvin", "l"}));
  // After "ix" (U+0307 is 0xCC 0x87 in UTF-8) but before "j": it sorts among the ASCII names.
  EXPECT_EQ(sorted_names({{false, "j"}, {false, "ix"}, {false, "\u0130stanbul"}, {false, "ia"}}),
            (std::vector<std::string>{"ia", "ix", "\u0130stanbul", "j"}));
  EXPECT_EQ(sorted_names({{true, "b"}, {true, ""}, {false, ""}}), (std::vector<std::string>{"", "b", ""}));
  // Final sigma: the same word in capitals and in small letters ties.
  EXPECT_FALSE(zolt_client::state_ops::channel_row_before(false, "\u039F\u0394\u039F\u03A3", false,
                                                          "\u03BF\u03B4\u03BF\u03C2"));
  // A tie needs both directions to be false. The next check shows that final and ordinary small
  // sigma still differ, U+03C2 before U+03C3.
  EXPECT_FALSE(zolt_client::state_ops::channel_row_before(false, "\u03BF\u03B4\u03BF\u03C2", false,
                                                          "\u039F\u0394\u039F\u03A3"));
  EXPECT_TRUE(zolt_client::state_ops::channel_row_before(false, "\u03BF\u03B4\u03BF\u03C2", false,
                                                         "\u03BF\u03B4\u03BF\u03C3"));
}

}  // namespace
}  // namespace ops_test
