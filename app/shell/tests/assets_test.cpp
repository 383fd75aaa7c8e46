/*
 * Checks how request paths turn into served files, and how the content security policy is built
 * and placed in the page. Paths go through resolve and serve, which hands back path, media type
 * and bytes. For the main document those bytes carry the policy in a meta element, and the tests
 * read it back out. The functions that build the policy, hash the scripts and insert the elements
 * are also called directly, with small inputs whose whole result can be compared. The tests share
 * only constant origins and can run in any order.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "crypto/crypto.hpp"
#include "zolt_proto/encoding.hpp"

namespace shell::assets {
namespace {

const PolicyOrigins kOrigins{{"ipc:", "http://ipc.localhost"}, "call.example"};

// Gives an empty string when the page has no policy element, which fails the prefix check of its
// caller. The capture ends at the first double quote, which is enough because with_policy writes a
// quote inside the value as an entity.
std::string meta_policy(const std::string& html) {
  std::smatch m;
  static const std::regex re("<meta http-equiv=\"Content-Security-Policy\" content=\"([^\"]*)\">");
  return std::regex_search(html, m, re) ? m[1].str() : "";
}

// Paths that name no file, including one that climbs with "..", must still succeed and report
// index.html as the path served, not the path asked for.
TEST(Assets, MissingFilesAndRootGiveTheMainDocumentWithItsPolicy) {
  for (const char* path :
       {"", "/", "/index.html", "/nothing-here.js", "/assets/", "/../../etc/passwd", "//"}) {
    SCOPED_TRACE(path);
    auto served = serve(path, kOrigins);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->path, "index.html");
    EXPECT_EQ(served->media_type, "text/html");
    std::string csp = meta_policy(served->bytes);
    EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' 'nonce-")) << csp;
    // The policy comes first in the head, before every element it governs.
    EXPECT_LT(served->bytes.find("Content-Security-Policy"), served->bytes.find("<link"));
  }
}

TEST(Assets, ResolveFallbacks) {
  // Each pair holds a name that was not found and the name tried next. For "/nope" three names
  // miss, the last being nope/index.html, before index.html is taken.
  std::vector<std::pair<std::string, std::string>> misses;
  EXPECT_EQ(resolve("/app.js/", &misses), "app.js");
  EXPECT_TRUE(misses.empty());
  EXPECT_EQ(resolve("/index", &misses), "index.html");  // "{}.html"
  EXPECT_EQ(misses, (std::vector<std::pair<std::string, std::string>>{{"index", "index.html"}}));
  misses.clear();
  EXPECT_EQ(resolve("/nope", &misses), "index.html");
  EXPECT_EQ(misses.size(), 3u);
  EXPECT_EQ(misses.back(), (std::pair<std::string, std::string>{"nope/index.html", "index.html"}));
}

TEST(Assets, ServedBytesAndTypes) {
  const std::pair<const char*, const char*> cases[] = {{"/app.js", "text/javascript"},
                                                       {"/swipe.js", "text/javascript"},
                                                       {"/app.css", "text/css"},
                                                       {"/assets/zolt-icon.svg", "image/svg+xml"}};
  for (const auto& [path, type] : cases) {
    auto served = serve(path, kOrigins);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->media_type, type);
    const File* f = find(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(served->bytes.size(), f->size);
    // Only the HTML document carries the policy element; scripts, styles and images must go out
    // unchanged, with exactly the length recorded for the file.
    EXPECT_EQ(served->bytes.find("Content-Security-Policy"), std::string::npos);
  }
}

TEST(Assets, ScriptHashesMatchTheServedScriptsInOrder) {
  std::vector<std::string> want;
  for (const auto& f : files()) {
    if (!f.path.ends_with(".js")) continue;
    // A browser hashes the script text it receives, so the hash has to be taken over the
    // decompressed bytes and not the stored ones.
    auto bytes = decompress(f);
    ASSERT_TRUE(bytes);
    want.push_back("'sha256-" + zolt_proto::b64_encode(crypto::sha256(crypto::view(*bytes))) + "'");
  }
  // Only the expected list is sorted here: script_hashes() itself has to return its hashes in
  // sorted order for the comparison to hold.
  std::sort(want.begin(), want.end());
  std::vector<std::string> got(script_hashes().begin(), script_hashes().end());
  EXPECT_EQ(got, want);
  // Two empty lists would compare equal, so this makes sure that scripts were really found.
  EXPECT_GE(got.size(), 2u);
  std::string csp = policy(kOrigins, "/index.html", "");
  for (const auto& h : got) EXPECT_NE(csp.find(h), std::string::npos);
}

TEST(Assets, PolicyTwelveDirectivesInOrder) {
  std::string csp = policy(kOrigins, "/index.html", "N0nce");
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < csp.size()) {
    // Splits at "; ". With "default-src 'self'; script-src ..." the first end is 18, the name is
    // the text before the first space, and the next start is 20. The last directive has no
    // separator, so it runs to the end of the string and stops the loop.
    std::size_t end = csp.find("; ", start);
    std::string d = csp.substr(start, end == std::string::npos ? std::string::npos : end - start);
    names.push_back(d.substr(0, d.find(' ')));
    start = end == std::string::npos ? csp.size() : end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "media-src",
                                             "font-src", "connect-src", "worker-src", "object-src",
                                             "base-uri", "form-action", "frame-src"}));
  // The separators on both sides pin the whole directive, so an added or missing source fails as
  // well as a changed one.
  EXPECT_NE(csp.find("; style-src 'self' 'nonce-N0nce'; img-src 'self' data: blob:; "), std::string::npos);
  EXPECT_NE(csp.find("; connect-src ipc: http://ipc.localhost wss://call.example https://call.example; "),
            std::string::npos);
  EXPECT_TRUE(csp.ends_with("; frame-src 'none'"));
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
}

TEST(Assets, PolicyMetaPlacement) {
  // The element goes directly behind the opening head tag, and single quotes stay as they are,
  // since the attribute is in double quotes.
  EXPECT_EQ(with_policy("<!doctype html><html><head><title>x</title></head>", "a 'b'"),
            "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\"a "
            "'b'\"><title>x</title></head>");
  EXPECT_EQ(with_policy("<HEAD lang=en>", "p"),
            "<HEAD lang=en><meta http-equiv=\"Content-Security-Policy\" content=\"p\">");
  // "<header>" is no head; without a head the element goes first.
  EXPECT_TRUE(with_policy("<header>x</header>", "p").starts_with("<meta http-equiv"));
  // An unescaped double quote would end the content attribute early and cut the policy short.
  EXPECT_EQ(with_policy("<head>", "a\"b"),
            "<head><meta http-equiv=\"Content-Security-Policy\" content=\"a&quot;b\">");
}

// The hint comes after the policy (which must govern everything after it) and is one fixed word.
TEST(Assets, StartHintAfterThePolicy) {
  const std::string page = with_policy("<!doctype html><head><title>x</title></head>", "p");
  EXPECT_EQ(with_start_hint(page, StartHint::signed_out),
            "<!doctype html><head><meta http-equiv=\"Content-Security-Policy\" content=\"p\">"
            "<meta name=\"zolt-start\" content=\"signed-out\"><title>x</title></head>");
  EXPECT_EQ(with_start_hint(page, StartHint::none), page);
  auto served = serve("/", kOrigins);
  ASSERT_TRUE(served);
  const std::string hinted = with_start_hint(served->bytes, StartHint::signed_out);
  EXPECT_LT(hinted.find("Content-Security-Policy"), hinted.find("zolt-start"));
  // A missing hint makes find return npos, the largest value, so this comparison fails then too.
  EXPECT_LT(hinted.find("zolt-start"), hinted.find("<script"));
}

TEST(Assets, EveryNonceIsFresh) {
  auto a = serve("/", kOrigins), b = serve("/", kOrigins);
  ASSERT_TRUE(a && b);
  // Both calls use the same origins and the same scripts, so the policies can differ only by their
  // nonce.
  EXPECT_NE(meta_policy(a->bytes), meta_policy(b->bytes));
}

}  // namespace
}  // namespace shell::assets
