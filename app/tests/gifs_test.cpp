// The GIF panel's commands against the test server: its real media files, its hostile answers
// (`/_admin/gifs/serve`) and the fault switch.
#include <gtest/gtest.h>

#include "server_support.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/sync/round.hpp"

namespace {

using app_test::bad;
using app_test::Device;
using app_test::ServerTest;

// A signed-in device of a fresh account.
struct GifPerson {
  // Signs the new account in at once, so the tests start with a working session. A failed sign-in
  // is recorded but does not end the test here.
  GifPerson(app_test::Server& server, const std::filesystem::path& dir, std::string prefix)
      : name(server.new_account(prefix)), device(server, dir / name) {
    EXPECT_EQ(device.sign_in(name), "null");
    id = device.status()["device"];
  }
  // Members are set up in the order they are declared, whatever the constructor's list says. The
  // device's folder is built from the name, so the name must stay ahead of it.
  std::string name, id;
  Device device;
};

// How the server's GIF endpoints answer until the test ends.
struct GifMode {
  GifMode(app_test::Server& s, std::string mode) : server(s) {
    server.admin("POST", "/gifs/serve", {{"mode", mode}});
  }
  // Runs even when an ASSERT leaves the test early. It sets "normal" and not the mode before it,
  // so two of these should not be nested.
  ~GifMode() { server.admin("POST", "/gifs/serve", {{"mode", "normal"}}); }
  app_test::Server& server;
};

// Reports a failed command with its error and hands back JSON null, so the test goes on to its
// next check.
nlohmann::json parsed(const app::Answer& a) {
  if (!a) {
    ADD_FAILURE() << a.error();
    return nullptr;
  }
  return nlohmann::json::parse(*a);
}

// The trending item with this title, as the page received it.
nlohmann::json item_titled(Device& d, std::string_view title) {
  const auto page = parsed(d.call("gif_search", {{"q", ""}}));
  for (const auto& item : page["results"])
    if (item["title"] == title) return item;
  ADD_FAILURE() << "no item " << title;
  return nullptr;
}

TEST_F(ServerTest, GifServiceAndSearchPages) {
  GifPerson ann(*server, dir.path(), "gifann");
  EXPECT_EQ(ann.device.call("gif_service"), R"({"enabled":true,"provider":"ZOLT test server"})");

  // blank queries ask for the trending page
  for (const char* q : {"", " \t ", "\u3000"}) {
    // The raw text is kept beside the parsed page because a parsed object sorts its members by
    // name; their order can be checked in the text alone.
    const auto raw = ann.device.call("gif_search", {{"q", q}});
    const auto page = parsed(raw);
    ASSERT_EQ(page["results"].size(), 5u) << q;
    // The file paths are taken from the page itself, so the check below fixes the order and the
    // other values without knowing the paths beforehand.
    const auto& first = page["results"][0];
    // the members in the record's order, an absent file as null
    EXPECT_TRUE(raw->starts_with(R"({"results":[{"id":"test0","w":200,"h":150,"preview":")" +
                                 first["preview"].get<std::string>() + R"(","mp4":")" +
                                 first["mp4"].get<std::string>() + R"(","gif":")" +
                                 first["gif"].get<std::string>() + R"(","title":"waving cat"})"))
        << *raw;
    EXPECT_NE(raw->find(R"("mp4":null)"), std::string::npos);
    EXPECT_TRUE(raw->ends_with(R"(],"next":null})")) << *raw;
  }
  // A position moves the start of the page: with "000003" the first item is test3, where the first
  // page began with test0.
  EXPECT_EQ(parsed(ann.device.call("gif_search", {{"q", ""}, {"pos", "000003"}}))["results"][0]["id"],
            "test3");
  EXPECT_EQ(parsed(ann.device.call("gif_search", {{"q", ""}, {"pos", ""}}))["results"].size(), 5u);
  // two words with white space around them are sent as "waving%20cat"
  const auto found = parsed(ann.device.call("gif_search", {{"q", "  waving \n  cat "}}));
  ASSERT_EQ(found["results"].size(), 1u);
  EXPECT_EQ(found["results"][0]["title"], "waving cat");

  // The limit counts characters, not bytes: this text is accepted at 200 bytes, and adding one
  // more letter makes 101 characters, which is refused.
  std::string e100;
  for (int i = 0; i < 100; ++i) e100 += "\u00e9";  // 100 characters, 200 bytes
  EXPECT_EQ(parsed(ann.device.call("gif_search", {{"q", e100}}))["results"].size(), 0u);

  const std::string too_long = bad("searches are at most 100 characters").error().text();
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  // Types are checked before contents, and the length before the position. Positions of seven
  // digits or with a letter are refused, with or without words to search for, while "000003" above
  // was accepted.
  const Case cases[] = {
      {nlohmann::json::object(),
       "invalid args `q` for command `gif_search`: command gif_search missing required key q"},
      {{{"q", 5}}, "invalid args `q` for command `gif_search`: invalid type: integer `5`, expected a string"},
      {{{"q", std::string(101, 'a')}}, too_long},
      {{{"q", e100 + "x"}}, too_long},
      // the length is checked before the position
      {{{"q", std::string(101, 'a')}, {"pos", "1234567"}}, too_long},
      {{{"q", "cat"}, {"pos", "1234567"}}, "bad page position"},
      {{{"q", ""}, {"pos", "1234567"}}, "bad page position"},
      {{{"q", "cat"}, {"pos", "12a"}}, "bad page position"},
      {{{"q", "cat"}, {"pos", 12}},
       "invalid args `pos` for command `gif_search`: invalid type: integer `12`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(ann.device.call("gif_search", c.args), bad(c.error)) << c.args.dump();

  server->fault({{"path", "/v1/gifs/search"}, {"status", 503}, {"error", "provider down"}});
  EXPECT_EQ(ann.device.call("gif_search", {{"q", "cat"}}), bad("server error 503: provider down"));
  server->fault({{"path", "/v1/gifs/config"}, {"action", "garbage"}});
  EXPECT_EQ(ann.device.call("gif_service"), bad("protocol: bad response: error decoding response body"));
}

TEST_F(ServerTest, GifPagesFromAHostileServerAreCleaned) {
  GifPerson ann(*server, dir.path(), "gifann");
  GifMode hostile(*server, "hostile_page");
  // Searching and trending are both tried, so neither way of asking can skip the cleaning.
  for (const char* q : {"cat", ""}) {
    const auto page = parsed(ann.device.call("gif_search", {{"q", q}}));
    ASSERT_EQ(page["results"].size(), 50u);
    EXPECT_TRUE(page["next"].is_null());  // "1234567" is no page position
    for (const auto& item : page["results"]) EXPECT_EQ(item["id"].get<std::string>().substr(0, 4), "good");
    // The title is 4 characters of "bell" and 136 more, which makes 140.
    EXPECT_EQ(page["results"][0]["title"], "bell" + std::string(136, 't'));
    // Checks which items fill the page, not just that there are fifty of them.
    EXPECT_EQ(page["results"][49]["id"], "good49");
  }
}

struct GifChat {
  GifChat(app_test::Server& server, const std::filesystem::path& dir)
      : ann(server, dir, "gifann"), bob(server, dir, "gifbob") {
    auto started =
        ann.device.call("start_conversation", {{"accounts", {bob.name + "@zolt.test"}}, {"title", ""}});
    // A constructor cannot use ASSERT, which returns from the function, so a failure is recorded
    // here and the id is left empty.
    EXPECT_TRUE(started) << started.error();
    if (started) id = nlohmann::json::parse(*started);
  }
  app::Answer send(const nlohmann::json& item, std::string tag = "up-gif-1") {
    return ann.device.call("gif_send",
                           {{"conversation", id}, {"item", item}, {"tag", tag}, {"replyTo", nullptr}});
  }
  std::size_t outbox() {
    auto session = ann.device.backend->state().current_session();
    // The session is a copy, but its state is shared with the device's own threads, so the outbox
    // is read under the state's lock.
    std::lock_guard lock(session->state->lock);
    return session->state->state.rich.outbox.size();
  }
  GifPerson ann, bob;
  std::string id;
};

TEST_F(ServerTest, GifSendFetchesTheFileAndSendsIt) {
  GifChat chat(*server, dir.path());
  const auto cat = item_titled(chat.ann.device, "waving cat");
  auto sent = parsed(chat.send(cat, "up-gif-7"));
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent["body"], "[GIF]");
  // This item offers an mp4 as well as a gif, and the mp4 is the one sent.
  EXPECT_EQ(sent["att"]["name"], "gif.mp4");
  EXPECT_EQ(sent["att"]["mime"], "video/mp4");
  EXPECT_EQ(sent["att"]["note"], "gif");
  EXPECT_EQ(sent["att"]["w"], 200);
  EXPECT_EQ(sent["att"]["h"], 150);
  // the upload's progress under the page's tag, ending at the whole sealed file
  std::vector<nlohmann::json> progress;
  for (const auto& [event, payload] : chat.ann.device.host.events())
    if (event == "zolt://transfer") progress.push_back(nlohmann::json::parse(payload));
  // Must stop the test if nothing was reported, since taking the last element of an empty list is
  // undefined.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["tag"], "up-gif-7");
  EXPECT_EQ(progress.back()["dir"], "up");
  EXPECT_EQ(progress.back()["done"], progress.back()["total"]);

  // the other side receives the GIF
  auto session = chat.bob.device.backend->state().current_session();
  ASSERT_TRUE(session);
  // Bob's device is brought up to date by hand with one round; the messages call after it then
  // shows what arrived.
  ASSERT_TRUE(zolt_client::sync_round(*session, 0, zolt_client::standard_round()));
  const auto theirs = parsed(chat.bob.device.call("messages", {{"conversation", chat.id}}));
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(theirs.back()["id"], sent["id"]);
  EXPECT_EQ(theirs.back()["att"]["note"], "gif");
  EXPECT_EQ(theirs.back()["att"]["mime"], "video/mp4");

  // a WebP file, and sizes out of range left out
  auto robot = item_titled(chat.ann.device, "dancing robot");
  // A width of 0 and a height of 20000 are both refused as sizes, but they do not stop the
  // sending: the message goes out with null for each.
  robot["w"] = 0;
  robot["h"] = 20000;
  sent = parsed(chat.send(robot));
  EXPECT_EQ(sent["att"]["name"], "gif.webp");
  EXPECT_EQ(sent["att"]["mime"], "image/webp");
  EXPECT_TRUE(sent["att"]["w"].is_null());
  EXPECT_TRUE(sent["att"]["h"].is_null());
  {
    // an mp4 that is gone: the gif is sent
    GifMode missing(*server, "mp4_missing");
    auto party = item_titled(chat.ann.device, "party");
    // A width within range, to show that it is kept when the gif takes the place of the missing
    // mp4.
    party["w"] = 480;
    sent = parsed(chat.send(party));
    EXPECT_EQ(sent["att"]["name"], "gif.gif");
    EXPECT_EQ(sent["att"]["mime"], "image/gif");
    EXPECT_EQ(sent["att"]["w"], 480);
  }
  {
    GifMode exact(*server, "media_exact");
    sent = parsed(chat.send(item_titled(chat.ann.device, "hello")));
    // 8 shifted left by 20 is 8388608 bytes. A file of exactly this size is sent.
    EXPECT_EQ(sent["att"]["size"], 8u << 20);
  }
  EXPECT_EQ(chat.outbox(), 0u);
}

TEST_F(ServerTest, GifSendRefusals) {
  GifChat chat(*server, dir.path());
  const auto hello = item_titled(chat.ann.device, "hello");
  // Copies a good item and changes one member, so each row has a single reason to be refused. With
  // its gif set to null this item has nothing left to send, so it offers no mp4 to fall back on.
  auto with = [&](std::string_view key, nlohmann::json value) {
    nlohmann::json item = hello;
    item[key] = std::move(value);
    return item;
  };
  const std::string media = "/v1/gifs/media/";
  struct Case {
    nlohmann::json item;
    std::string error;
  };
  // The bad paths are turned down for their form: outside the media folder, a wrong ending, an
  // empty name, or a second dot. The path ending in nothing.00 has a good form, so it gets as far
  // as "not found".
  const Case fetch_cases[] = {
      {with("gif", nullptr), "this GIF has no file to send"},
      {with("gif", "/v1/blobs/" + std::string(64, 'a')), "not a GIF media path"},
      {with("gif", media + "cat.xyz"), "not a GIF media path"},
      {with("gif", media + ".0f"), "not a GIF media path"},
      {with("gif", media + "a.b.0f"), "not a GIF media path"},
      {with("gif", media + "nothing.00"), "not found"},
      {with("w", -1),
       "invalid args `item` for command `gif_send`: invalid value: integer `-1`, expected u32"},
      {with("w", 2.5),
       "invalid args `item` for command `gif_send`: invalid type: floating point `2.5`, expected u32"},
      {with("gif", 7),
       "invalid args `item` for command `gif_send`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : fetch_cases) {
    const auto a = chat.send(c.item);
    ASSERT_FALSE(a) << c.item.dump();
    // Compares just as many characters as the expected text has, so an error may say more after
    // it.
    EXPECT_EQ(a.error().text().substr(0, c.error.size()), c.error) << c.item.dump();
  }
  EXPECT_EQ(chat.ann.device.call("gif_send", {{"conversation", chat.id}, {"tag", "t"}}),
            bad("invalid args `item` for command `gif_send`: command gif_send missing required key item"));
  EXPECT_EQ(chat.ann.device.call("gif_send", {{"conversation", chat.id}, {"item", hello}}),
            bad("invalid args `tag` for command `gif_send`: command gif_send missing required key tag"));

  const std::pair<const char*, std::string> hostile[] = {
      {"media_too_large", "that GIF is too large"},
      {"media_too_large_unsized", "that GIF is too large"},
      {"media_wrong_type", "protocol: the GIF service sent something that is not a GIF"},
  };
  for (const auto& [mode, error] : hostile) {
    // Made anew in each turn of the loop, so the server is back to normal before the next mode is
    // set.
    GifMode m(*server, mode);
    EXPECT_EQ(chat.send(hello), bad(error)) << mode;
  }
  server->fault({{"path", hello["gif"]}, {"status", 503}});
  EXPECT_EQ(chat.send(hello), bad("server error 503: GIF media unavailable"));
  // the mp4 fails, the gif is tried and its failure is the answer
  auto cat = item_titled(chat.ann.device, "waving cat");
  server->fault({{"path", cat["mp4"]}, {"status", 500}});
  server->fault({{"path", cat["gif"]}, {"action", "cut"}});
  const auto a = chat.send(cat);
  ASSERT_FALSE(a);
  // Nine characters are the length of "network: ". The mp4's failure was a server error, so this
  // prefix shows that the answer comes from the second try, the cut gif.
  EXPECT_EQ(a.error().text().substr(0, 9), "network: ");
  // nothing was stored for any of them
  EXPECT_EQ(chat.outbox(), 0u);

  // a post that fails for a while: queued, waiting in the outbox
  server->fault({{"path", "/v1/sealed/send"}, {"status", 503}, {"count", 20}});
  // Both ways of posting must fail, or the text would get through on the other. The answer below
  // carries "down", the error given to this path, and the count keeps the fault in place over
  // repeated tries.
  server->fault({{"path", "/v1/send"}, {"status", 503}, {"count", 20}, {"error", "down"}});
  EXPECT_EQ(chat.send(hello), bad("queued: server error 503: down"));
  // Unlike the refusals above, the text itself is kept: the file was fetched and the message
  // stored before the post failed.
  EXPECT_EQ(chat.outbox(), 1u);
}

}  // namespace
