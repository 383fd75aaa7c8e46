/*
 * Checks how a home's published signing keys are fetched, merged and cached, using servers on the
 * local machine. fetch_home_keys asks the home's configured URLs and joins their key lists,
 * refusing a document that names another home. home_keys_for sits above it: pinned keys decide
 * first, then the cache in State, and a fetch happens only for a key id the cache lacks. A failed
 * lookup leaves that cache untouched. The status phrases used in the fetch errors are checked as
 * well.
 */
#include "zolt_client/state/home_keys.hpp"

#include <gtest/gtest.h>

#include "../../tests/support/loopback_server.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::net {
namespace {

using testing::CannedReply;
using testing::LoopbackServer;
using testing::SeenRequest;

// The time limit is a parameter so that the slow-server case can use a short one, while the other
// tests keep ten seconds and do not fail on a busy machine.
HttpClient http(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  HttpOptions o;
  o.timeout = timeout;
  o.user_agent = "t";
  return *HttpClient::create(o);
}

// Status and body are captured by value because the handler outlives this call; references to the
// parameters would dangle once the server is returned.
LoopbackServer serving(int status, std::string body) {
  return LoopbackServer([status, body](const SeenRequest&) { return CannedReply{status, body}; });
}

// The keys are inserted as raw JSON text, so a caller can pass none, one or several separated by
// commas. The extra "x" field makes each document also test that unknown fields are ignored.
std::string doc(std::string home, std::string keys) {
  return R"({"home":")" + home + R"(","keys":[)" + keys + "],\"x\":1}";
}

Config two_urls(const LoopbackServer& a, const LoopbackServer& b) {
  Config c = config_for("", {});
  // The list order matters: a is asked before b, and the merge and error tests below depend on it.
  c.home_urls["home.test"] = {a.base(), b.base()};
  return c;
}

TEST(HomeKeys, FirstUrlFailsSecondServes) {
  auto a = serving(404, "");
  auto b = serving(200, doc("home.test", R"({"kid":"k1","ed25519":"AAA="})"));
  auto r = fetch_home_keys(http(), two_urls(a, b), "home.test");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->keys.size(), 1u);
  EXPECT_EQ(a.requests().at(0).target, "/.well-known/zolt-home.json");
  // The document is public and fetched without a signature, so the request does not tell the
  // server which account is asking.
  EXPECT_FALSE(a.requests().at(0).has("x-zolt-sig"));
}

TEST(HomeKeys, MergeKeepsTheFirstUrlsKey) {
  auto a = serving(200, doc("home.test", R"({"kid":"k1","ed25519":"first"})"));
  // The second server lists k1 again with other key bytes, after k2. The merged result keeps k1 as
  // "first" and appends k2, so a later URL can add keys but cannot replace one.
  auto b = serving(200, doc("home.test", R"({"kid":"k2","ed25519":"two"},{"kid":"k1","ed25519":"second"})"));
  auto r = fetch_home_keys(http(), two_urls(a, b), "home.test");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->keys.size(), 2u);
  EXPECT_EQ(r->keys[0].ed25519, "first");
  EXPECT_EQ(r->keys[1].kid, "k2");
}

// Shows which failures count. One good document is enough even if a later URL fails, but a
// document for another home spoils the whole result; with no good document at all, an error is
// returned.
TEST(HomeKeys, FailuresAndForeignDocuments) {
  {
    auto a = serving(200, doc("home.test", ""));
    // The reply is held back for 600 ms against the client's limit of 200 ms, so this URL times
    // out while the first has already answered with a valid, though empty, key list.
    LoopbackServer b([](const SeenRequest&) { return CannedReply{.delay = std::chrono::milliseconds(600)}; });
    auto r = fetch_home_keys(http(std::chrono::milliseconds(200)), two_urls(a, b), "home.test");
    ASSERT_TRUE(r) << "a later time-out is not reported";
    EXPECT_TRUE(r->keys.empty());
  }
  {
    auto a = serving(200, doc("home.test", ""));
    // Home names are compared exactly, so a different capital letter is enough to make the
    // document foreign. The first server's valid answer does not rescue the result.
    auto b = serving(200, doc("Home.test", ""));
    auto r = fetch_home_keys(http(), two_urls(a, b), "home.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "security: home.test published keys for Home.test");
  }
  {
    // Both URLs fail in different ways, and the error reported is that of the last one, the 404,
    // not the unreadable body.
    auto a = serving(200, "nonsense");
    auto b = serving(404, "");
    auto r = fetch_home_keys(http(), two_urls(a, b), "home.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "protocol: home.test attestation keys: HTTP 404 Not Found");
    auto c = serving(599, "");
    auto d = serving(200, "{\"home\":1}");
    r = fetch_home_keys(http(), two_urls(c, d), "home.test");
    ASSERT_FALSE(r);
    // Here the last failure is a document with the wrong type for "home". Only the fixed beginning
    // is compared, leaving the decoder's wording free to change.
    EXPECT_TRUE(r.error().to_string().starts_with("protocol: home.test attestation keys: ")) << r.error();
    auto e = serving(599, "");
    Config one = config_for("", {{"home.test", e.base()}});
    EXPECT_EQ(fetch_home_keys(http(), one, "home.test").error().to_string(),
              "protocol: home.test attestation keys: HTTP 599 <unknown status code>");
  }
}

// A peer's attestation names the home; a home that is an address on this machine or the local
// network is refused before any connection.
TEST(HomeKeys, HomeThatIsAnAddressIsNotContacted) {
  int hits = 0;
  LoopbackServer server([&](const SeenRequest&) {
    ++hits;
    return CannedReply{200, doc("x", "")};
  });
  // Removing the scheme leaves a name that would reach this very server if it were put into a URL,
  // so the hit counter would show any attempt to connect.
  const std::string home = server.base().substr(std::string("http://").size());  // "127.0.0.1:{port}"
  State st;
  st.config = config_for("", {});
  auto r = home_keys_for(st, http(), home, "k1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "security: home \"" + home + "\" is not a DNS host name; not contacted");
  EXPECT_EQ(hits, 0);
  // A refused name must not leave an entry behind in the cache either.
  EXPECT_TRUE(st.home_keys.empty());
}

TEST(HomeKeys, EveryStandardStatusHasItsReasonPhrase) {
  // The sample mixes assigned codes from each class with the gaps between them, such as 306, 419
  // and 509, and both ends of the 16-bit range, so a lookup by position would show an off-by-one
  // error.
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {203, "Non-Authoritative Information"},
      {206, "Partial Content"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {305, "Use Proxy"},
      {404, "Not Found"},
      {407, "Proxy Authentication Required"},
      {417, "Expectation Failed"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {506, "Variant Also Negotiates"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
      // Unassigned numbers have none.
      {0, "<unknown status code>"},
      {199, "<unknown status code>"},
      {306, "<unknown status code>"},
      {419, "<unknown status code>"},
      {509, "<unknown status code>"},
      {599, "<unknown status code>"},
      {65535, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(HomeKeys, LookupPinnedCachedFetched) {
  int hits = 0;
  std::string published =
      doc("home.test", R"({"kid":"k1","ed25519":"changed"},{"kid":"k2","ed25519":"new"})");
  // The handler reads published by reference, so assigning to the variable later changes what the
  // server sends next, and hits counts the requests that really arrived.
  LoopbackServer server([&](const SeenRequest&) {
    ++hits;
    return CannedReply{200, published};
  });
  State st;
  st.config = config_for("", {{"home.test", server.base()}});
  st.config.pinned_home_keys["pinned.test"] = {{"p1", "pk"}};

  auto pinned = home_keys_for(st, http(), "pinned.test", "p1");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->home, "pinned.test");
  // Once a home has pinned keys, an unknown key id is an error at once. Falling back to a fetch
  // would let the home's server add keys that the pin is meant to exclude, and the count below
  // confirms no request was made.
  EXPECT_EQ(home_keys_for(st, http(), "pinned.test", "p9").error().to_string(),
            "security: pinned.test attestation signed with key p9, which this build does not trust");
  EXPECT_EQ(hits, 0);

  // Seeds the cache with a k1 that differs from the published one, so the later checks can tell
  // which copy was kept.
  st.home_keys["home.test"] = {"home.test", {{"k1", "old"}}};
  auto cached = home_keys_for(st, http(), "home.test", "k1");
  ASSERT_TRUE(cached);
  EXPECT_EQ(hits, 0);
  // The cache has no k2, which triggers one fetch. The published k1 is "changed", but merging
  // keeps the cached "old" and adds k2, so a key already known is not swapped by a later document.
  auto merged = home_keys_for(st, http(), "home.test", "k2");
  ASSERT_TRUE(merged);
  EXPECT_EQ(hits, 1);
  ASSERT_EQ(st.home_keys["home.test"].keys.size(), 2u);
  EXPECT_EQ(st.home_keys["home.test"].keys[0].ed25519, "old");
  EXPECT_EQ(st.home_keys["home.test"].keys[1].ed25519, "new");

  published = doc("elsewhere.test", "");
  auto before = st.home_keys;
  // k3 is not cached, so the lookup fetches again and now receives a document for another home,
  // which is refused before anything is merged.
  EXPECT_FALSE(home_keys_for(st, http(), "home.test", "k3"));
  EXPECT_EQ(st.home_keys, before) << "a failed lookup leaves the cache as it was";
}

}  // namespace
}  // namespace zolt_client::net
