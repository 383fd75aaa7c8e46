/*
 * Checks how user agent strings are cleaned and put together, and how a Config turns a home's name
 * into the addresses to contact. An address set in the configuration wins; otherwise the name must
 * pass the DNS host name check before it becomes an https address, and a refusal comes back as a
 * security error. The last tests cover what is done with addresses and pictures a home supplies:
 * whether a URL belongs to that home, and which picture URL is picked from a JSON value. Nothing
 * here opens a connection.
 */
#include "zolt_client/net/config.hpp"

#include <gtest/gtest.h>

#include "zolt_client/net/user_agent.hpp"

namespace zolt_client::net {
namespace {

TEST(UserAgent, CleaningAndForm) {
  using user_agent::user_agent;
  EXPECT_EQ(user_agent("ZOLT", "0.14.9", "linux", "6.1.0", "x86_64"), "ZOLT/0.14.9 (linux; 6.1.0; x86_64)");
  // A required part that has nothing left after cleaning becomes "unknown", so the product and
  // version are both present in the result.
  EXPECT_EQ(user_agent(" \t\x01 ", "1", "s", "v"), "unknown/1 (s; v)");
  // Parentheses, semicolons, quotes and backslashes are removed from a part, since they would
  // otherwise break up the bracketed comment section of the header.
  EXPECT_EQ(user_agent("Z(O)L;T\"\\", "1", "s", "v"), "ZOLT/1 (s; v)");
  // The optional architecture and suffix behave differently from the required parts: when cleaning
  // leaves them empty they are left out, with no "unknown" and no stray separator.
  EXPECT_EQ(user_agent("ZOLT", "1", "s", "v", "()", " "), "ZOLT/1 (s; v)");
  EXPECT_EQ(user_agent("ZOLT", "1", "s", "v", "arm", "updater"), "ZOLT/1 (s; v; arm) updater");
  EXPECT_EQ(user_agent(std::string(70, 'a'), "1", "s", "v"), std::string(64, 'a') + "/1 (s; v)");
  // The input has 65 characters. Cutting it to 64 leaves a space at the end, and that is trimmed
  // too, giving 63 letters; trimming before the cut alone would leave the space in.
  EXPECT_EQ(user_agent(std::string(63, 'a') + " b", "1", "s", "v"), std::string(63, 'a') + "/1 (s; v)");
  EXPECT_EQ(user_agent("Zölt", "", "s", ""), "Zlt/unknown (s; unknown)");
  EXPECT_TRUE(user_agent::api_user_agent().starts_with("ZOLT/0.14.9 (linux; "));
  EXPECT_EQ(user_agent::short_user_agent(), "ZOLT/0.14.9");
}

TEST(Endpoints, HomesAndUrls) {
  Config c = config_for("", {{"my.home", "http://127.0.0.1:5"}});
  EXPECT_EQ(c.api, kBuiltinApi);
  EXPECT_EQ(home_url(c, "my.home"), "http://127.0.0.1:5");
  EXPECT_EQ(home_urls(c, "my.home"), std::vector<std::string>{"http://127.0.0.1:5"});
  EXPECT_EQ(home_url(c, "other.org"), "https://other.org");
  // An entry with an empty list counts as no entry, so the lookup falls back to the address made
  // from the name instead of returning no addresses.
  c.home_urls["empty.org"] = {};
  EXPECT_EQ(home_urls(c, "empty.org"), std::vector<std::string>{"https://empty.org"});
  c.home_urls["two.org"] = {"http://127.0.0.1:1/a", "http://127.0.0.1:2/b"};
  EXPECT_EQ(home_urls(c, "two.org").value().size(), 2u);
  EXPECT_TRUE(pinned_api_keys(std::string(kBuiltinApi) + "/").empty());
  EXPECT_EQ(c.kt_since, 1794200705u);
  EXPECT_EQ(c.witness_quorum, 1u);
}

// Only a DNS host name becomes "https://{home}"; a home naming a port, an address or more is
// refused before any request, unless the configuration names the home's address itself.
TEST(Endpoints, OnlyHostNamesBecomeAddresses) {
  // 63 characters is the longest label DNS allows. The table accepts this label and refuses the
  // same one with one more letter.
  const std::string long_label(63, 'a');
  // Names such as "10.1", "0x7f.0x1" and "home.0X1f" have only ordinary host name characters, yet
  // are refused because URL parsers may read a numeric last label, decimal or hexadecimal, as part
  // of an IPv4 address. Digits elsewhere are fine, as a1.b2.c3 shows.
  const std::pair<std::string, bool> cases[] = {
      {"other.org", true},
      {"my-home.example.org", true},
      {"xn--bcher-kva.example", true},
      {long_label + ".org", true},
      {"a1.b2.c3", true},
      {"192.168.1.1:8443", false},
      {"192.168.1.1", false},
      {"10.1", false},
      {"0x7f.0x1", false},
      {"home.0X1f", false},
      {"[::1]", false},
      {"[::1]:443", false},
      {"home.org:443", false},
      {"user@home.org", false},
      {"user:pw@home.org", false},
      {"home.org/path", false},
      {"home.org?x=1", false},
      {"home.org#frag", false},
      {"home.org\\x", false},
      {"home .org", false},
      {".home.org", false},
      {"home.org.", false},
      {"home..org", false},
      {"-home.org", false},
      {"home-.org", false},
      {long_label + "a.org", false},
      {"h\xc3\xa9.org", false},
      {"", false},
  };
  Config c = config_for("", {});
  for (const auto& [home, ok] : cases) {
    SCOPED_TRACE(home);
    EXPECT_EQ(is_dns_host_name(home), ok);
    auto url = home_url(c, home);
    auto urls = home_urls(c, home);
    if (ok) {
      EXPECT_EQ(url.value(), "https://" + home);
      EXPECT_EQ(urls.value(), std::vector<std::string>{"https://" + home});
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().kind(), Error::Kind::Security);
      EXPECT_EQ(url.error().to_string(),
                "security: home \"" + home + "\" is not a DNS host name; not contacted");
      EXPECT_FALSE(urls);
    }
  }
  // At most 253 characters in all.
  std::string tall;
  // Fifty times five characters makes 250, so adding "org" gives exactly 253 and passes, while
  // "orgs" gives 254 and fails. Each label stays short, so the total length alone decides.
  for (int i = 0; i < 50; ++i) tall += "abcd.";
  EXPECT_TRUE(is_dns_host_name(tall + "org"));
  EXPECT_FALSE(is_dns_host_name(tall + "orgs"));
  // An explicit address for the home is used as given.
  Config named = config_for("", {{"192.168.1.1:8443", "http://127.0.0.1:9/private"}});
  // This name carries a port and would fail the host name check. The configured entry is looked up
  // first, so the check is not applied to it.
  EXPECT_EQ(home_url(named, "192.168.1.1:8443").value(), "http://127.0.0.1:9/private");
  EXPECT_EQ(home_urls(named, "192.168.1.1:8443").value(),
            std::vector<std::string>{"http://127.0.0.1:9/private"});
}

TEST(Endpoints, UrlBelongsToHome) {
  const std::string base = "https://id.example.org/home.org";
  struct Case {
    const char* url;
    bool belongs;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://id.example.org/home.org/pic.png", true},
           {"https://home.org/a.png", true},
           {"https://cdn.home.org/a.png", true},
           {"https://home.org:8443/a.png", true},
           {"https://home.org.evil.com/a.png", false},
           {"https://evilhome.org/a.png", false},
           {"https://home.org@evil.com/a.png", false},
           {"http://home.org/a.png", false},
           {"https://id.example.org/home.orgX", false},
           {"", false},
       })
    EXPECT_EQ(url_belongs_to_home(c.url, base, "home.org"), c.belongs) << c.url;
  // Plain http is accepted here because the base itself is plain http; the https requirement
  // applies to the match by host name.
  EXPECT_TRUE(url_belongs_to_home("http://127.0.0.1:5/x", "http://127.0.0.1:5", "home.org"));
}

TEST(Endpoints, PictureChoice) {
  using nlohmann::json;
  EXPECT_EQ(home_picture_url(json("u")), "u");
  EXPECT_EQ(home_picture_url(json("")), "");
  // An empty "origin" is passed over in favour of the next size, whereas a bare empty string, as
  // in the line above, is returned as it is.
  EXPECT_EQ(home_picture_url(json{{"origin", ""}, {"200x200", "b"}, {"50x50", "c"}}), "b");
  // With none of the known size names present, the values are tried in key order and the first
  // http or https one is taken: "a" is ftp and skipped, so "b" is chosen before "c".
  EXPECT_EQ(home_picture_url(json{{"a", "ftp://x"}, {"b", "https://y"}, {"c", "http://z"}}), "https://y");
  EXPECT_EQ(home_picture_url(json(5)), std::nullopt);
  EXPECT_EQ(home_picture_url(json::array({"http://x"})), std::nullopt);
  EXPECT_EQ(home_picture_url(json{{"a", 1}}), std::nullopt);
}

}  // namespace
}  // namespace zolt_client::net
