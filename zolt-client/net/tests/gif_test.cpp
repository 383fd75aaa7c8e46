// The GIF service's records on their loop: server reply, page answer, and the item handed back.

#include "zolt_client/net/gif.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <jsonrec/generic.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "../../tests/support/loopback_server.hpp"
#include "record_helpers.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_proto/signing.hpp"

namespace zolt_client::net {
namespace {

using namespace test;  // NOLINT: the shared record-test helpers

// The page's argument as the shell parses it.
std::string value_error(std::string_view text) {
  // Returns the reader's message, or an empty string when the value reads. The text is parsed into
  // a JSON value first, so from_value sees neither the original key order nor repeated keys,
  // unlike the reader that works on raw bytes.
  auto r = GifItem::from_value(nlohmann::json::parse(text));
  return r ? std::string() : r.error().text();
}

// The title contains quotation marks so that each test using this item also goes through string
// escaping, and the absent gif shows how a missing optional is handled.
const GifItem kCat{
    "abc123",        498, 280, "/v1/gifs/media/cat-tiny.0a1f", "/v1/gifs/media/cat-mp4.0a1f", std::nullopt,
    "Cat \"typing\""};

TEST(GifRecords, CapturedRepliesRead) {
  // The reply ends in a newline, as a server may send it; whitespace after the record must not
  // count as trailing characters.
  auto on = GifService::from_json(bytes("{\"enabled\":true,\"provider\":\"Tenor\"}\n"));
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (GifService{true, "Tenor"}));
  // A null provider reads as absent, the same as leaving the key out.
  EXPECT_EQ(GifService::from_json(bytes(R"({"enabled":false,"provider":null})")).value(),
            (GifService{false, {}}));

  // The first item has a "tags" key the record does not know, which must be ignored. The second
  // leaves out mp4, gif and title, which then read as two absent values and an empty title.
  auto page = GifPage::from_json(
      bytes(R"({"results":[{"id":"abc123","w":498,"h":280,"preview":"/v1/gifs/media/cat-tiny.0a1f",)"
            R"("mp4":"/v1/gifs/media/cat-mp4.0a1f","gif":null,"title":"Cat \"typing\"","tags":["cat"]},)"
            R"({"id":"z","w":0,"h":0,"preview":"/v1/gifs/media/z.1"}],"next":"20"})"));
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->results.size(), 2u);
  EXPECT_EQ(page->results[0], kCat);
  EXPECT_EQ(page->results[1], (GifItem{"z", 0, 0, "/v1/gifs/media/z.1", {}, {}, ""}));
  EXPECT_EQ(page->next, "20");
}

// Fixes the exact wording of the reader's messages for all three records. The texts are part of
// the expected behaviour, so rewording one in the reader fails here.
TEST(GifRecords, ReadingRules) {
  using Reader = std::string (*)(std::string_view);
  // Each row carries a pointer to the read_error instance for its record type, which lets one
  // table serve three types. Absence and null are separate matters: title may be missing but not
  // null, while provider, next, mp4 and gif may be either. Widths end at 4294967295, the largest
  // u32; one more is an invalid value, and a fraction or quoted number is an invalid type. Missing
  // fields are reported in declaration order, so an item lacking both w and preview names w.
  const struct {
    const char* what;
    Reader read;
    std::string_view text;
    std::string_view error;  // "" when it reads
  } cases[] = {
      {"service without provider", &read_error<GifService>, R"({"enabled":true})", ""},
      {"service array of one", &read_error<GifService>, R"([true])", ""},
      {"service enabled as 1", &read_error<GifService>, R"({"enabled":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"service enabled null", &read_error<GifService>, R"({"enabled":null})",
       "invalid type: null, expected a boolean"},
      {"service without enabled", &read_error<GifService>, R"({"provider":"p"})", "missing field `enabled`"},
      {"service provider a number", &read_error<GifService>, R"({"enabled":true,"provider":5})",
       "invalid type: integer `5`, expected a string"},
      {"service empty array", &read_error<GifService>, "[]",
       "invalid length 0, expected struct GifService with 2 elements"},
      {"service a string", &read_error<GifService>, R"("on")",
       "invalid type: string \"on\", expected struct GifService"},
      {"page empty", &read_error<GifPage>, R"({"results":[]})", ""},
      {"page next null", &read_error<GifPage>, R"({"results":[],"next":null})", ""},
      {"page without results", &read_error<GifPage>, R"({"next":"5"})", "missing field `results`"},
      {"page results null", &read_error<GifPage>, R"({"results":null})",
       "invalid type: null, expected a sequence"},
      {"page with one bad item", &read_error<GifPage>,
       R"({"results":[{"id":"a","w":1,"h":1,"preview":"p"},{"id":"b","w":-1,"h":1,"preview":"p"}]})",
       "invalid value: integer `-1`, expected u32"},
      {"page empty array", &read_error<GifPage>, "[]",
       "invalid length 0, expected struct GifPage with 2 elements"},
      {"page next a number", &read_error<GifPage>, R"({"results":[],"next":20})",
       "invalid type: integer `20`, expected a string"},
      {"page results repeated", &read_error<GifPage>, R"({"results":[],"results":[]})",
       "duplicate field `results`"},
      {"item widest", &read_error<GifItem>, R"({"id":"a","w":4294967295,"h":4294967295,"preview":"p"})", ""},
      {"item w one past", &read_error<GifItem>, R"({"id":"a","w":4294967296,"h":1,"preview":"p"})",
       "invalid value: integer `4294967296`, expected u32"},
      {"item w fraction", &read_error<GifItem>, R"({"id":"a","w":1.5,"h":1,"preview":"p"})",
       "invalid type: floating point `1.5`, expected u32"},
      {"item w quoted", &read_error<GifItem>, R"({"id":"a","w":"1","h":1,"preview":"p"})",
       "invalid type: string \"1\", expected u32"},
      {"item h null", &read_error<GifItem>, R"({"id":"a","w":1,"h":null,"preview":"p"})",
       "invalid type: null, expected u32"},
      {"item title null", &read_error<GifItem>, R"({"id":"a","w":1,"h":1,"preview":"p","title":null})",
       "invalid type: null, expected a string"},
      {"item id null", &read_error<GifItem>, R"({"id":null,"w":1,"h":1,"preview":"p"})",
       "invalid type: null, expected a string"},
      {"item mp4 and gif null", &read_error<GifItem>,
       R"({"id":"a","w":1,"h":1,"preview":"p","mp4":null,"gif":null})", ""},
      {"item gif a list", &read_error<GifItem>, R"({"id":"a","w":1,"h":1,"preview":"p","gif":[]})",
       "invalid type: sequence, expected a string"},
      {"item missing w and preview", &read_error<GifItem>, R"({"id":"a","h":1})", "missing field `w`"},
      {"item missing preview", &read_error<GifItem>, R"({"h":1,"w":1,"id":"a"})", "missing field `preview`"},
      {"item four elements", &read_error<GifItem>, R"(["a",1,2,"p"])", ""},
      {"item three elements", &read_error<GifItem>, R"(["a",1,2])",
       "invalid length 3, expected struct GifItem with 7 elements"},
      {"item eight elements", &read_error<GifItem>, R"(["a",1,2,"p",null,null,"t",0])",
       "trailing characters"},
      {"item id repeated", &read_error<GifItem>, R"({"id":"a","w":1,"h":1,"preview":"p","id":"a"})",
       "duplicate field `id`"},
  };
  // The row's description is added to the failure message, because the loop would otherwise report
  // the same source line for each row.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.what;
}

// A record may also be written as an array in field order. The first four elements are required
// and the rest may be cut off at the end, so three elements fail while four or six read. The table
// above shows only that this form is accepted; this test checks which values the missing tail
// receives.
TEST(GifRecords, FourElementItemTakesTheAbsentValues) {
  EXPECT_EQ(GifItem::from_json(bytes(R"(["a",1,2,"p"])")).value(), (GifItem{"a", 1, 2, "p", {}, {}, ""}));
  EXPECT_EQ(GifItem::from_json(bytes(R"(["a",1,2,"p","m",null])")).value(),
            (GifItem{"a", 1, 2, "p", "m", {}, ""}));
}

// Absent optionals are written as null rather than left out, so the page finds the same keys in
// each record and needs no check for missing ones. Key order is fixed as well, since whole texts
// are compared.
TEST(GifRecords, WrittenForThePageWithEveryKey) {
  EXPECT_EQ(written(GifService{true, {}}), R"({"enabled":true,"provider":null})");
  EXPECT_EQ(written(GifService{false, "Tenor"}), R"({"enabled":false,"provider":"Tenor"})");
  // Covers both ends of the u32 range; 4294967295 would come out as a negative number if it passed
  // through a signed 32-bit type.
  EXPECT_EQ(written(GifItem{"a", 0, 4294967295, "p", {}, {}, ""}),
            R"({"id":"a","w":0,"h":4294967295,"preview":"p","mp4":null,"gif":null,"title":""})");
  // A default-constructed page still writes an empty list for its results, not null, which the
  // reader would refuse.
  EXPECT_EQ(written(GifPage{}), R"({"results":[],"next":null})");
  EXPECT_EQ(written(GifPage{{kCat}, "40"}),
            R"({"results":[{"id":"abc123","w":498,"h":280,"preview":"/v1/gifs/media/cat-tiny.0a1f",)"
            R"("mp4":"/v1/gifs/media/cat-mp4.0a1f","gif":null,"title":"Cat \"typing\""}],"next":"40"})");
}

TEST(GifRecords, WriteReadWriteStable) {
  // The second page holds the largest width, a zero height, a non-ASCII letter and a newline. The
  // newline needs escaping in JSON, so the round trip has to undo exactly what the writer did.
  const GifPage pages[] = {
      {},
      {{kCat, GifItem{"b", 4294967295, 0, "p", "m", "g", "\u00e9\n"}}, "6"},
  };
  for (const auto& page : pages) expect_stable(page);
  const GifService services[] = {{true, {}}, {false, "p"}};
  for (const auto& s : services) expect_stable(s);
}

// The page returns an item it was given earlier, and the shell passes it on as an already parsed
// JSON value. from_value must therefore accept what serialize produced and apply the same field
// rules as from_json, apart from the differences the table below shows.
TEST(GifRecords, ItemHandedBackByThePage) {
  // What the page received, given back as the parsed argument, reads into the same item.
  EXPECT_EQ(GifItem::from_value(nlohmann::json::parse(written(kCat))).value(), kCat);
  // The page's own extra key is ignored.
  auto extra = nlohmann::json::parse(written(kCat));
  // The added value is itself an object, so skipping an unknown key must work for nested content
  // and not just for plain values.
  extra["selected"] = {{"at", 3}};
  EXPECT_EQ(GifItem::from_value(extra).value(), kCat);

  // Two outcomes differ from reading raw bytes. A repeated key is accepted, because parsing has
  // already reduced it to one. An array of eight is reported by its length, since a parsed array
  // knows its size, while the byte reader stops after seven elements and complains of trailing
  // characters.
  const struct {
    const char* what;
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"four-element array", R"(["a",1,2,"p"])", ""},
      {"repeated key: the parse kept the later", R"({"id":"x","id":"a","w":1,"h":1,"preview":"p"})", ""},
      {"a string", R"("abc123")", "invalid type: string \"abc123\", expected struct GifItem"},
      {"null", "null", "invalid type: null, expected struct GifItem"},
      {"a number", "7", "invalid type: integer `7`, expected struct GifItem"},
      {"eight elements", R"(["a",1,2,"p",null,null,"t",0])",
       "invalid length 8, expected fewer elements in array"},
      {"three elements", R"(["a",1,2])", "invalid length 3, expected struct GifItem with 7 elements"},
      // Keys are examined in ascending order: `h` fails before `w` although `w` comes first.
      {"two bad values", R"({"w":-1,"id":"a","h":"x","preview":"p"})",
       "invalid type: string \"x\", expected u32"},
      {"w one past", R"({"id":"a","w":4294967296,"h":1,"preview":"p"})",
       "invalid value: integer `4294967296`, expected u32"},
      {"title null", R"({"id":"a","w":1,"h":1,"preview":"p","title":null})",
       "invalid type: null, expected a string"},
      {"missing preview", R"({"id":"a","w":1,"h":1})", "missing field `preview`"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.error) << c.what;
  // The table row proves only that a repeated id is accepted; this checks which of the two values
  // survives.
  auto later = GifItem::from_value(nlohmann::json::parse(R"({"id":"x","id":"a","w":1,"h":1,"preview":"p"})"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->id, "a");
}

// The query text and the position come from outside, so both are percent-encoded before they join
// the path.
TEST(GifRecords, RequestPaths) {
  EXPECT_EQ(gif_config_path(), "/v1/gifs/config");
  EXPECT_EQ(gif_search_path("cat", 24), "/v1/gifs/search?q=cat&limit=24");
  // Without encoding, the "&" would end the q parameter early and the "#" would cut off the rest
  // of the URL. A space becomes %20, not a plus sign.
  EXPECT_EQ(gif_search_path("cats & dogs/?#", 24, "20"),
            "/v1/gifs/search?q=cats%20%26%20dogs%2F%3F%23&limit=24&pos=20");
  // An empty search text still sends "q=", but an empty position is treated as no position and
  // adds no "pos" parameter.
  EXPECT_EQ(gif_search_path("", 1, ""), "/v1/gifs/search?q=&limit=1");
  EXPECT_EQ(gif_trending_path(50), "/v1/gifs/trending?limit=50");
  EXPECT_EQ(gif_trending_path(50, "a&b"), "/v1/gifs/trending?limit=50&pos=a%26b");
}

// Runs the three fetch functions against a local server to join up what the other tests check
// separately: the path built, the signature header sent, and the reply read into a record or
// turned into an error.
TEST(GifRecords, FetchedBySignedGets) {
  using testing::CannedReply;
  using testing::LoopbackServer;
  using testing::SeenRequest;
  auto reply = [](int status, std::string body) {
    CannedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  // Replies are handed out strictly in this order, so they must match the calls below: config,
  // search, trending, then config again. The third has a width of -1 and the fourth is a server
  // failure with a JSON error text.
  std::vector<CannedReply> replies = {
      reply(200, R"({"enabled":true})"),
      reply(200, R"({"results":[{"id":"a","w":1,"h":2,"preview":"/v1/gifs/media/a.1"}],"next":"10"})"),
      reply(200, R"({"results":[{"id":"a","w":-1,"h":2,"preview":"p"}]})"),
      reply(503, R"({"error":"gifs off"})"),
  };
  std::size_t next = 0;
  // The handler refers to replies and next in this scope. Both are declared before the server, so
  // they are destroyed after it and outlive any call to the handler.
  LoopbackServer server([&](const SeenRequest&) { return replies[next++]; });
  HttpOptions o;
  o.timeout = std::chrono::seconds(10);
  o.connect_timeout = std::chrono::seconds(5);
  o.user_agent = "ZOLT/test";
  o.max_body = kApiMaxBody;
  // The key is built from 32 equal bytes, which keeps it the same on each run. The test looks for
  // the presence of a signature and does not compare its value.
  const Client client(server.base(), "alice@home.test/laptop", *HttpClient::create(o),
                      *zolt_proto::signing_key_from_bytes(crypto::Bytes(32, 9)));

  EXPECT_EQ(gif_config(client).value(), (GifService{true, {}}));
  auto page = gif_search(client, "cat", 24);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->results, (std::vector<GifItem>{{"a", 1, 2, "/v1/gifs/media/a.1", {}, {}, ""}}));
  EXPECT_EQ(page->next, "10");
  // The reply has status 200 but an item that cannot be read, so the whole page is refused. The
  // caller gets a general decoding message, not the reader's detail about the field.
  auto bad = gif_trending(client, 24, "10");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "protocol: bad response: error decoding response body");
  // For a failing status the text comes from the "error" field in the body, so the server's own
  // explanation reaches the user.
  EXPECT_EQ(gif_config(client).error().to_string(), "server error 503: gifs off");

  // The count shows that neither the unreadable reply nor the 503 led to a retry; a repeated
  // request would appear here as a fifth entry.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/v1/gifs/config");
  EXPECT_EQ(seen[1].target, "/v1/gifs/search?q=cat&limit=24");
  EXPECT_EQ(seen[2].target, "/v1/gifs/trending?limit=24&pos=10");
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    // The loop includes the two calls that ended in errors, because a request is signed before its
    // outcome is known.
    EXPECT_TRUE(r.has("x-zolt-sig")) << r.target;
  }
}

}  // namespace
}  // namespace zolt_client::net
