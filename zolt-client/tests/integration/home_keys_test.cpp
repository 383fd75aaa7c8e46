// The home key document fetched from a home with two base URLs, and the lookup's cache.

#include "zolt_client/state/home_keys.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace integration {
namespace {

namespace net = zolt_client::net;
using zolt_client::Error;

// Keeps the order of the document, which the tests compare as well as the ids.
std::vector<std::string> kids(const zolt_proto::HomeKeys& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys.keys) out.push_back(k.kid);
  return out;
}

class HomeKeys : public SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // lines below could use a server that never started.
    if (HasFatalFailure()) return;
    good = server->home_base();
    // Drops the last path segment, so adding "/other.test" addresses another home on the same
    // server.
    port_base = good.substr(0, good.rfind('/'));
  }
  // Changes a copy of the server's configuration; only the URLs of kHome differ, in the order
  // given.
  net::Config with_urls(std::vector<std::string> urls) const {
    net::Config c = server->config();
    c.home_urls[std::string(kHome)] = std::move(urls);
    return c;
  }
  // Reads the key ids through the admin interface, so the expected values do not depend on the
  // fetch under test.
  std::vector<std::string> published() const {
    std::vector<std::string> out;
    auto doc = server->admin("GET", "/info");
    EXPECT_TRUE(doc) << doc.error();
    if (doc)
      for (const auto& k : (*doc)["home_keys"][std::string(kHome)]["keys"])
        out.push_back(k["kid"].get<std::string>());
    return out;
  }

  std::string good, port_base;
  const std::string document_path = "/zolt.test/.well-known/zolt-home.json";
  const net::HttpClient http = net::api_http_client();
};

TEST_F(HomeKeys, TheSecondUrlServesWhenTheFirstFails) {
  struct Case {
    const char* name;
    std::string first;
    nlohmann::json rule;
  };
  // A null rule means the first URL fails by itself. The other cases pass `good` twice: the fault
  // takes one request, so the first try fails and the second, to the same address, is served.
  const Case cases[] = {
      {"connection refused", "http://127.0.0.1:1/zolt.test", nullptr},
      {"404 at the first", port_base + "/no.such.home", nullptr},
      {"503 at the first", good, {{"path", document_path}, {"status", 503}}},
      {"cut connection", good, {{"path", document_path}, {"action", "cut"}}},
      {"not JSON", good, {{"path", document_path}, {"action", "garbage"}}},
  };
  const auto expected = published();
  // Guards against comparing with an empty list when the admin request failed.
  ASSERT_FALSE(expected.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.rule.is_null()) server->fault(c.rule);
    auto keys = zolt_client::state::fetch_home_keys(http, with_urls({c.first, good}), kHome);
    ASSERT_TRUE(keys) << keys.error().to_string();
    EXPECT_EQ(keys->home, kHome);
    EXPECT_EQ(kids(*keys), expected);
    // A rule that no request used would otherwise hit the next case.
    server->clear_faults();
  }
}

TEST_F(HomeKeys, FailuresOfEveryUrlAndAForeignDocument) {
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    Error::Kind kind;
    std::string text;  // empty: any
  };
  // When no URL serves, the last one's failure is reported: a refusal followed by a 404 gives the
  // 404. In the third case the first URL is good, yet the fetch must still fail, so a document
  // naming another home is not outweighed by a right one.
  const Case cases[] = {
      {"both refused",
       {"http://127.0.0.1:1/zolt.test", "http://127.0.0.1:1/zolt.test"},
       Error::Kind::Network,
       ""},
      {"the last answers 404",
       {"http://127.0.0.1:1/zolt.test", port_base + "/no.such.home"},
       Error::Kind::Protocol,
       "protocol: zolt.test attestation keys: HTTP 404 Not Found"},
      {"the second is another home's document",
       {good, port_base + "/other.test"},
       Error::Kind::Security,
       "security: zolt.test published keys for other.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = zolt_client::state::fetch_home_keys(http, with_urls(c.urls), kHome);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().kind(), c.kind) << keys.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(keys.error().to_string(), c.text);
    }
    EXPECT_EQ(keys.error().to_string().find("http://"), std::string::npos) << "the URL leaked into the text";
  }
}

TEST_F(HomeKeys, LookupFetchesOnlyForANewKeyIdAndKeepsCachedKeys) {
  const std::string dana = server->new_account("dana");
  auto device = enroll(*server, dana, "pc");
  ASSERT_TRUE(device) << device.error().to_string();
  zolt_client::State& state = device->state();
  // Enrolment may have left keys here; the first lookup has to fetch them.
  state.home_keys.clear();
  // The refused address comes first, so every fetch below also has to move on to the second URL.
  state.config = with_urls({"http://127.0.0.1:1/zolt.test", good});
  const std::string kid = state.attestation.kid;

  auto first = zolt_client::home_keys_for(state, http, kHome, kid);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(state.home_keys.contains(std::string(kHome)));
  // A copy, so the later comparisons are with the cache as it was now.
  const auto cached = state.home_keys.at(std::string(kHome));

  // A known key id is answered from the cache: the rule below stays unused.
  server->fault({{"path", document_path}, {"status", 503}});
  auto again = zolt_client::home_keys_for(state, http, kHome, kid);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, cached);
  // A request for the document would have used the rule up; finding it still there shows none was
  // sent.
  EXPECT_EQ((*server->admin("GET", "/faults"))["faults"].size(), 1u);
  // An unknown one is fetched; the failure leaves the cache as it was.
  auto failed = zolt_client::home_keys_for(state, http, kHome, "00000000000000ff");
  ASSERT_FALSE(failed);
  EXPECT_EQ(state.home_keys.at(std::string(kHome)), cached);
  server->clear_faults();

  // The home adds a signing key: an attestation signed with it brings the new key after the old.
  auto added = server->admin("POST", "/homes/zolt.test/keys", nlohmann::json{{"primary", true}});
  ASSERT_TRUE(added) << added.error();
  auto newer = enroll(*server, dana, "tablet");
  ASSERT_TRUE(newer) << newer.error().to_string();
  const std::string new_kid = newer->state().attestation.kid;
  ASSERT_NE(new_kid, kid);
  // The tablet enrolled into a state of its own, so this one still lacks the new key and must
  // fetch.
  auto merged = zolt_client::home_keys_for(state, http, kHome, new_kid);
  ASSERT_TRUE(merged) << merged.error().to_string();
  auto ids = kids(*merged);
  // Has to hold before the next lines: it guarantees at least one id, so end() - 1 and back() are
  // valid.
  ASSERT_EQ(ids.size(), cached.keys.size() + 1);
  // Keys already cached keep their places and the new one goes last; with one cached key the
  // result is the old id, then the new.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end() - 1), kids(cached));
  EXPECT_EQ(ids.back(), new_kid);
}

}  // namespace
}  // namespace integration
