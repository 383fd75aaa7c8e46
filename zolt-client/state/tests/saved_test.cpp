/*
 * Pins the JSON text in which a client's saved state is stored, from both sides: the bytes
 * `to_json()` writes and the texts `from_str` takes or refuses. One filled record, `full_saved()`,
 * feeds the tests: it is compared with a golden text, read back, written by two writers, and cut
 * apart to plant members that do not read. `required_with()` builds the smallest accepted text and
 * bends one member of it at a time for the table of reading rules. A change to a member's name,
 * place or default shows up here as a byte difference, which also means that states already stored
 * would read or write differently.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "member_keys.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client {
namespace {

// Copies by iterators, so the length of the buffer ends the text and a zero byte inside it would
// not cut the comparison short.
std::string text_of(const crypto::SecretBytes& b) {
  return std::string(b.begin(), b.end());
}

// Every member holds something, maps hold keys out of byte order, texts need escaping.
Saved full_saved() {
  // `v` is not set here, so the 1 in the golden text comes from the record's own default.
  Saved s;
  s.device_id = "alice@home.test/laptop";
  s.auth_secret = KeyText("AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=");
  s.mls_key = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
  s.attestation = {"{\"v\":1}", "k1", "c2ln"};
  s.home_keys["home.test"] = {"home.test", {{"k1", "a2V5"}}};
  // bob goes in before Zed, but Z (0x5A) is below b (0x62), so the written text has Zed first. An
  // order that ignored case, or the order of insertion, would put bob first.
  s.contacts["bob@home.test"] = {"bob@home.test", {{"bob@home.test/phone", {"bWxz", 5, "bmV3"}}}, true};
  s.contacts["Zed@home.test"] = {"Zed@home.test", {}, false};
  auto& conv = s.conversations["c1"];
  conv.id = "c1";
  conv.title = "Team \"A\"";
  conv.members = {"alice@home.test", "bob@home.test"};
  conv.created = 1;
  conv.last_ts = 2;
  conv.unread = 3;
  conv.active = true;
  conv.kind = ConvKind::group;
  Message first;
  first.id = "m1";
  first.from = "bob@home.test/phone";
  first.body = "hi\n\x01";
  first.ts = 10;
  // `from`, `body` and `ts` keep their defaults and are still written, as `""`, `""` and 0.
  // `system` is written for this message and left out of the first one, which does not set it.
  Message second;
  second.id = "m2";
  second.mine = true;
  second.system = "pinned";
  s.messages["c1"] = {first, second};
  s.endpoints_api = "https://api.example.test";
  s.endpoints_homes = {{"zeta.test", "https://z"}, {"Alpha.test", "https://a"}};
  s.kt.head = zolt_kt::TreeHead{5, "cm9vdA=="};
  s.kt.monitor_next = 3;
  // Given as b, a and written as a, b: the accounts are kept in sorted order, not in the order
  // they were given.
  s.kt.known = {"b", "a"};
  s.kt.checked = {"alice@home.test/laptop"};
  s.kt.last_round = 100;
  s.kt.monitor_started = true;
  // The current entry is written as the array `[3,"h"]` without member names, so the order of its
  // two parts belongs to the stored form.
  s.sealed.current["c1"] = {3, "h"};
  s.sealed.previous["c1"] = "g";
  s.sealed.registered = "r";
  s.link.jobs.push_back({"bob@home.test/tablet", "cHVi", "0a0b", {"c1"}, 1, false});
  s.backup.last = 1;
  s.backup.digest = "ZGln";
  s.backup.announced = {"c1"};
  // `rich`, `ws` and `teams` are wrapped: `value` holds the record that was read, and `unread`
  // holds the stored text when the read failed. Here only `value` is filled, so the golden text
  // shows them as ordinary objects.
  s.rich.value.gaps["c1"] = 2;
  s.ws.value.meta_announced["c1"] = "d";
  s.teams.value.sent_own["t"] = "d";
  return s;
}

// Adjacent literals join with nothing between them, so this is one line of JSON without spaces. In
// a raw string `\"` and `\n` stay two characters each, which makes them the JSON escapes the
// writer must produce. Unset members are not treated alike: a conversation writes `"ttl":null`,
// while a message leaves its unset optional members out. A new stored member needs its place in
// this text as well as a value in `full_saved()`.
const std::string kFullSaved =
    R"golden({"v":1,"device_id":"alice@home.test/laptop",)golden"
    R"golden("auth_secret":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)golden"
    R"golden("mls_key":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=",)golden"
    R"golden("attestation":{"body":"{\"v\":1}","kid":"k1","sig":"c2ln"},)golden"
    R"golden("home_keys":{"home.test":{"home":"home.test","keys":[{"kid":"k1","ed25519":"a2V5"}]}},)golden"
    R"golden("contacts":{"Zed@home.test":{"account":"Zed@home.test","devices":{},"verified":false},)golden"
    R"golden("bob@home.test":{"account":"bob@home.test","devices":{"bob@home.test/phone":{"mls_key":"bWxz",)golden"
    R"golden("first_seen":5,"changed_to":"bmV3"}},"verified":true}},)golden"
    R"golden("conversations":{"c1":{"id":"c1","title":"Team \"A\"","members":["alice@home.test","bob@home.test"],)golden"
    R"golden("created":1,"last_ts":2,"unread":3,"ttl":null,"ttl_set_at":0,"alert":null,"active":true,)golden"
    R"golden("last_refresh":0,"recovery":{},"kind":"group","topic":"","archived":false,"prefs":{"hidden":false,)golden"
    R"golden("starred":false,"section":null,"notify":null,"mute_until":null,"people":{},"updated":0},"pins":[],)golden"
    R"golden("mentions":0,"meta_ts":{},"team":null,"tree_ts":0}},)golden"
    R"golden("messages":{"c1":[{"id":"m1","from":"bob@home.test/phone","body":"hi\n\u0001","ts":10,"mine":false},)golden"
    R"golden({"id":"m2","from":"","body":"","ts":0,"mine":true,"system":"pinned"}]},)golden"
    R"golden("endpoints_api":"https://api.example.test","endpoints_homes":{"Alpha.test":"https://a",)golden"
    R"golden("zeta.test":"https://z"},)golden"
    R"golden("kt":{"head":{"size":5,"root":"cm9vdA=="},"monitor_next":3,"known":["a","b"],)golden"
    R"golden("checked":["alice@home.test/laptop"],"last_round":100,"monitor_started":true},)golden"
    R"golden("sealed":{"current":{"c1":[3,"h"]},"previous":{"c1":"g"},"registered":"r"},)golden"
    R"golden("link":{"offer":null,"jobs":[{"device":"bob@home.test/tablet","b_public":"cHVi","link_id":"0a0b",)golden"
    R"golden("todo":["c1"],"total":1,"bundle_sent":false}],"incoming":null},)golden"
    R"golden("backup":{"phrase":null,"keys":null,"last":1,"checked":0,"bytes":0,"digest":"ZGln",)golden"
    R"golden("announced":["c1"],"rejoins":[]},)golden"
    R"golden("rich":{"saved":{},"receipts":{"settings":{"delivered":true,"read":false,"conversations":{},)golden"
    R"golden("updated":0},"pending_delivered":{},"pending_read":{}},"profile":{"mine":null,"from_home":null,)golden"
    R"golden("others":{},"announced":{},"removed_at":0},"blob_expiries":[],"blob_deletes":[],"ttl_announced":{},)golden"
    R"golden("gaps":{"c1":2},"outbox":[]},)golden"
    R"golden("ws":{"prefs":{"enabled":false,"default_direct":"all","default_group":"all",)golden"
    R"golden("default_channel":"mentions","people":{},"keywords":[],"dnd":null,"sections":[],"systems":{},)golden"
    R"golden("updated":0},"meta_announced":{"c1":"d"},"trees":{}},)golden"
    R"golden("teams":{"pending":{},"jobs":[],"sent_own":{"t":"d"},"sent_roster":{},"log":{"logs":{},"recover":{},)golden"
    R"golden("left":{},"strikes":{},"audit":{},"log_sent_roster":{},"wanted":{}},"people":{"profiles":{},)golden"
    R"golden("presence":{},"my_presence":"offline","share_presence":true,"presence_sent":0,)golden"
    R"golden("profile_sent_roster":{}},"asks":{"pending":{},"relays":{},"mine":[]},"later":{"reminders":{},)golden"
    R"golden("scheduled":{}},"find":{"bookmarks":{},"sent_roster":{}}}})golden";

// Checks the writer against fixed bytes first, then the reader against the source record.
// Comparing member by member makes a failure name the member that was lost, which one comparison
// of whole records would not.
TEST(Saved, FullRecordWritesTheseBytesAndReadsBackFieldForField) {
  const Saved s = full_saved();
  const std::string text = text_of(s.to_json());
  EXPECT_EQ(text, kFullSaved);
  auto back = Saved::from_str(text);
  ASSERT_TRUE(back) << back.error().text();
  // Compared with the literal 1 and not with `s.v`, so a changed default version fails here too.
  EXPECT_EQ(back->v, 1u);
  EXPECT_EQ(back->device_id, s.device_id);
  EXPECT_EQ(back->auth_secret, s.auth_secret);
  EXPECT_EQ(back->mls_key, s.mls_key);
  EXPECT_EQ(back->attestation, s.attestation);
  EXPECT_EQ(back->home_keys, s.home_keys);
  EXPECT_EQ(back->contacts, s.contacts);
  EXPECT_EQ(back->conversations, s.conversations);
  EXPECT_EQ(back->messages, s.messages);
  EXPECT_EQ(back->endpoints_api, s.endpoints_api);
  EXPECT_EQ(back->endpoints_homes, s.endpoints_homes);
  EXPECT_EQ(back->kt, s.kt);
  EXPECT_EQ(back->sealed, s.sealed);
  EXPECT_EQ(back->link, s.link);
  EXPECT_EQ(back->backup, s.backup);
  EXPECT_EQ(back->rich, s.rich);
  EXPECT_EQ(back->ws, s.ws);
  EXPECT_EQ(back->teams, s.teams);
  // Reading and writing again must not alter the text, so a restart followed by a save without
  // changes leaves the same JSON.
  EXPECT_EQ(text_of(back->to_json()), text);
}

// The reference side of the comparison: the toolkit's own writer into an ordinary string, in the
// same stored form as the secret writer below.
template <class T>
std::string by_toolkit(const T& v) {
  return jsonrec::to_string(v, jsonrec::Form::stored);
}
// Runs the same serializer through `SecretSink`, which puts its output into a `SecretBytes`. The
// copy into a plain string is only for comparing.
template <class T>
std::string by_secret_writer(const T& v) {
  crypto::SecretBytes out;
  SecretSink sink(out);
  jsonrec::serialize(v, sink, jsonrec::Form::stored);
  return text_of(out);
}
// Compares the two writers with each other, not with `json`: a sample may leave members out or use
// other escapes, and the writers then have to agree on what they put instead. A sample that does
// not read ends this helper only, so the samples after it still run.
template <class T>
void expect_same_bytes(std::string_view json) {
  auto v = jsonrec::from_str<T>(json);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(by_secret_writer(*v), by_toolkit(*v)) << json;
}

// The state writer must give the toolkit's bytes for every record the state holds, including
// values kept from members that did not read.
TEST(Saved, SecretSinkGetsTheToolkitsBytes) {
  const Saved s = full_saved();
  EXPECT_EQ(text_of(s.to_json()), by_toolkit(s));
  expect_same_bytes<Message>(
      R"({"id":"m","from":"a@h/d","body":"x\"\\\u0001\t\u00e9\u007f","ts":1,"mine":true,"ttl":60,"expires_ms":5,)"
      R"("att":{"id":"b","key":"k","digest":"d","name":"n","mime":"m","size":1,"ct":2,"thumb":"t","w":3,"h":4,)"
      R"("dur":5,"caption":"c","note":"voice","wave":"w","expires":6,"downloaded":true,"owner":true},)"
      R"("reply":{"id":"a","from":"b","preview":"c"},"forwarded":true,"reactions":{"b@h":{"emoji":"x","ts":2}},)"
      R"("delivered":{"b@h":3},"read_by":{"b@h":4},"system":"pinned","read":true,"thread":"r","replies":2,)"
      R"("mentions":["b@h"],"mentions_me":true,)"
      R"("request":{"task":"t","title":"T","options":[{"key":"a","label":"b","style":"c"}],"expires":5},)"
      R"("answer":{"by":"d","key":"a","note":"n","ts":1},"request_blocked":"x","edited":3,"deleted":true,)"
      R"("deleted_by":"z"})");
  // Lenient members that did not read go back as they were.
  expect_same_bytes<Message>(
      R"({"id":"m","from":"","body":"","ts":1,"mine":false,"reactions":5,"replies":"x","edited":-1.5})");
  // Fills members the golden conversation leaves at null, empty or false, and adds `public`, which
  // does not appear there at all.
  expect_same_bytes<ConversationInfo>(
      R"({"id":"c","title":"t","members":["a@h","b@h"],"created":1,"last_ts":2,"unread":3,"ttl":60,"ttl_set_at":4,)"
      R"("alert":"a","active":true,"last_refresh":5,"recovery":{"a@h":"k"},"kind":"channel","topic":"x","archived":true,)"
      R"("prefs":{"hidden":true,"muted":false,"section":"Work","notify":"none","mute_until":7,"people":{"a@h":"never"},)"
      R"("updated":3},"pins":["p"],"mentions":1,"meta_ts":{"pin:p":5},"team":"00112233445566778899aabbccddeeff",)"
      R"("public":true,"tree_ts":9})");
  // A number as `kind` and an array as `prefs` must not fail the read, since the helper asserts
  // that the conversation is read before it compares.
  expect_same_bytes<ConversationInfo>(
      R"({"id":"c","title":"t","members":[],"created":1,"last_ts":2,"unread":3,"kind":7,"prefs":[]})");
  // `gaps` carries 4294967295, which is 2^32 - 1, so a writer that took the count for a signed
  // 32-bit number would differ.
  expect_same_bytes<RichState>(
      R"({"saved":{"m1":{"conversation":"c","title":"t","saved_at":5,"message":{"id":"m1","from":"","body":"b","ts":1,"mine":false}}},)"
      R"("blob_expiries":[["b",1],["c",2]],"blob_deletes":["d"],"ttl_announced":{"c":"x"},"gaps":{"c":4294967295},)"
      R"("outbox":[{"id":"i","conversation":"c","created":1,"tries":2,"next_try":3,"error":"e","text":"t","reply_to":"r",)"
      R"("rich":{"thread":"th","mentions":["a"],"request":{"task":"t","title":"T","options":[]}}}]})");
  // `bogus` is no value the other samples use for a default; the record must still read, and both
  // writers must put the same text for it.
  expect_same_bytes<WsState>(
      R"({"prefs":{"enabled":true,"default_direct":"none","default_group":"mentions","default_channel":"bogus",)"
      R"("people":{},"keywords":["k"],"dnd":null,"sections":[],"systems":{},"updated":4},"meta_announced":{"c":"d"}})");
  expect_same_bytes<TeamState>(
      R"({"jobs":[{"team":"t","channel":"c","account":"a@h","due":5}],"sent_roster":{"t":"5"},"sent_own":{"t":"d"},)"
      R"("pending":{"c":["t",4]},"log":{"logs":{"t1":{"recs":{},"chain":["r1"],"state":{"name":"n","topic":"","roles":{},)"
      R"("settings":{"invite":"admins","create_public":"everyone","create_private":"everyone","default_ttl":null,)"
      R"("default_channels":[],"icon":null},"bans":[],"channels":{},"groups":{}}}},"strikes":{"c a":2}}})");
  {
    // A whole record kept from a failed read.
    const RichState kept = RichState::from_value(nlohmann::json("text"));
    // Agreement alone would also hold if both writers put an empty object, so the next check names
    // the exact bytes: the JSON string the record was made from.
    EXPECT_EQ(by_secret_writer(kept), by_toolkit(kept));
    EXPECT_EQ(by_secret_writer(kept), R"("text")");
  }
}

// One line per case: the text and what the read must give ("" for success, else a part of the
// error text).
struct ReadCase {
  // Shown when a case fails, as the loop over the table has no other way to tell which row it was
  // on.
  const char* name;
  std::string json;
  // Picks the check for the row: true needs only a successful read, false needs a failure whose
  // text contains `error`.
  bool reads;
  std::string error;  // a part of the error text
};

// The nine required members; `key` takes `value` (left out when empty), `extra` is appended.
std::string required_with(std::string_view key = "", std::string_view value = "",
                          std::string_view extra = "") {
  // Listed in the record's own order, which the refusals follow: with only `v` present, the
  // missing member named is `device_id`. The views point to string literals, so keeping them in a
  // static is fine.
  static const std::vector<std::pair<std::string_view, std::string_view>> members = {
      {"v", "1"},
      {"device_id", R"("a@h/d")"},
      {"auth_secret", R"("s")"},
      {"mls_key", R"("k")"},
      {"attestation", R"({"body":"","kid":"","sig":""})"},
      {"home_keys", "{}"},
      {"contacts", "{}"},
      {"conversations", "{}"},
      {"messages", "{}"}};
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // The default empty `key` matches no member, so a call without arguments gives the nine as
    // listed.
    const std::string_view written = k == key ? value : v;
    if (written.empty()) continue;
    // A size above 1 means something already follows the opening brace. With `v` left out,
    // `device_id` becomes the first member and gets no comma before it.
    if (out.size() > 1) out += ',';
    out.append("\"").append(k).append("\":").append(written);
  }
  // `extra` is pasted in unchecked, which lets a case repeat a key, as in `"kt":{},"kt":{}`, or
  // add malformed JSON.
  if (!extra.empty()) out.append(out.size() > 1 ? "," : "").append(extra);
  return out + "}";
}

// Pins how strict the reader is for each kind of member. `kt` must be a record, while `rich` may
// be any well-formed value, though malformed JSON inside it still fails the whole read.
TEST(Saved, ReadingRules) {
  // For `v`, 4294967296 is one above the largest 32-bit value and is refused, as are -1, 1.0 and
  // the text "1". An array is read by position: nine elements cover the required members and the
  // rest take defaults, eight are too few, and nineteen are one more than the record's eighteen.
  const std::vector<ReadCase> cases = {
      {"empty object", "{}", false, "missing field `v`"},
      {"only v", R"({"v":1})", false, "missing field `device_id`"},
      {"capital V is unknown", required_with("v", "", R"("V":1)"), false, "missing field `v`"},
      {"each required member missing", required_with("messages", ""), false, "missing field `messages`"},
      {"required only", required_with(), true, ""},
      {"unknown deep value skipped", required_with("", "", R"("x":{"a":[[[{"b":[1,{"c":null}]}]]]})"), true,
       ""},
      {"kt twice", required_with("", "", R"("kt":{},"kt":{})"), false, "duplicate field `kt`"},
      {"v twice", required_with("", "", R"("v":1)"), false, "duplicate field `v`"},
      {"v 2 reads", required_with("v", "2"), true, ""},
      {"v 0 reads", required_with("v", "0"), true, ""},
      {"v -1", required_with("v", "-1"), false, "u32"},
      {"v too large", required_with("v", "4294967296"), false, "u32"},
      {"v fraction", required_with("v", "1.0"), false, "u32"},
      {"v text", required_with("v", R"("1")"), false, "u32"},
      {"device_id null", required_with("device_id", "null"), false, "a string"},
      {"contacts an array", required_with("contacts", "[]"), false, "a map"},
      {"homes value a number", required_with("", "", R"("endpoints_homes":{"h":1})"), false, "a string"},
      {"homes empty", required_with("", "", R"("endpoints_homes":{})"), true, ""},
      {"kt a number", required_with("", "", R"("kt":5)"), false, "KtState"},
      {"rich a number", required_with("", "", R"("rich":5)"), true, ""},
      {"rich null", required_with("", "", R"("rich":null)"), true, ""},
      {"rich malformed", required_with("", "", R"("rich":{"a":})"), false, "at line 1"},
      {"line feed after", required_with() + "\n", true, ""},
      {"second value after", required_with() + " {}", false, "at line 1"},
      {"not an object", "5", false, "struct Saved"},
      {"array of nine", R"([1,"a@h/d","s","k",["","",""],{},{},{},{}])", true, ""},
      {"array of eight", R"([1,"a@h/d","s","k",["","",""],{},{},{}])", false,
       "struct Saved with 18 elements"},
      {"array of nineteen", R"([1,"a@h/d","s","k",["","",""],{},{},{},{},"",{},{},{},{},{},{},{},{},1])",
       false, ""},
  };
  for (const auto& c : cases) {
    auto r = Saved::from_str(c.json);
    if (c.reads) {
      // The streamed text is evaluated only when the check fails, so `error()` is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      // Has to stop the test here, because the next line calls `error()`, which needs a failed
      // result.
      ASSERT_FALSE(r) << c.name;
      // An empty `error` is found at position 0 of any text, so such a row, like the array of
      // nineteen, asks only that the read fails.
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
    }
  }
  // The version is kept as read: 2 is neither refused nor turned into 1.
  EXPECT_EQ(Saved::from_str(required_with("v", "2"))->v, 2u);
  // A repeated key inside a map keeps the later value.
  EXPECT_EQ(Saved::from_str(required_with("", "", R"("endpoints_homes":{"h":"a","h":"b"})"))
                ->endpoints_homes.at("h"),
            "b");
}

// Starts from the nine required members and checks that the other nine equal freshly constructed
// records and are written out all the same.
TEST(Saved, RequiredMembersAloneTakeDefaultsAndWriteAllEighteenInOrder) {
  auto r = Saved::from_str(required_with());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->endpoints_api, "");
  EXPECT_TRUE(r->endpoints_homes.empty());
  EXPECT_EQ(r->kt, records::KtState{});
  EXPECT_EQ(r->sealed, records::SealedState{});
  EXPECT_EQ(r->link, LinkState{});
  EXPECT_EQ(r->backup, BackupState{});
  EXPECT_EQ(r->rich, jsonrec::Kept<RichState>{});
  EXPECT_EQ(r->ws, jsonrec::Kept<WsState>{});
  EXPECT_EQ(r->teams, jsonrec::Kept<TeamState>{});
  const std::string text = text_of(r->to_json());
  // Compares names and order with `kSavedMembers`, so a member added to the record has to be added
  // to that list at the same place.
  EXPECT_EQ(state_test::member_keys(text), state_test::kSavedMembers);
  EXPECT_TRUE(text.starts_with(R"({"v":1,"device_id":)"));
  // Another key order reads to the same record.
  auto reordered =
      Saved::from_str(R"({"messages":{},"conversations":{},"contacts":{},"home_keys":{},)"
                      R"("attestation":{"body":"","kid":"","sig":""},"mls_key":"k","auth_secret":"s",)"
                      R"("device_id":"a@h/d","v":1})");
  // The keys above run in exactly the reverse order. The reader accepts that, and the writer goes
  // back to its fixed order, so both records give the same text.
  ASSERT_TRUE(reordered);
  EXPECT_EQ(*reordered, *r);
  EXPECT_EQ(text_of(reordered->to_json()), text);
}

// A lenient member that does not read as its record keeps its stored text; it is written back
// byte for byte and one warning names it. The other members read as usual.
TEST(Saved, ForgivingMemberThatDoesNotReadIsKeptAndWrittenBackUnchanged) {
  std::vector<std::string> lines;
  // Collects each log entry as "target: text", so the test can count the warnings of a single
  // read.
  log::set_sink([&](log::Level, std::string_view target, std::string_view text) {
    lines.push_back(std::string(target) + ": " + std::string(text));
  });
  const Saved full = full_saved();
  const std::string base = text_of(full.to_json());
  for (const std::string member : {"rich", "ws", "teams"}) {
    // `null` is kept like the other values and not taken for an absent member. The array has
    // spaces around its elements, so it comes back unchanged only if the stored text itself was
    // kept; writing a parsed value again would drop them.
    for (const std::string stored :
         {"5", "null", R"("text")", "true", "[ 1 , 2 , 3 , 4 , 5 , 6 , 7 , 8 , 9 , 10 ]"}) {
      SCOPED_TRACE(member + " = " + stored);
      // Builds the member's present text, so that it can be found in `base` and swapped for the
      // planted value.
      const std::string written = member == "rich" ? by_toolkit(full.rich.value)
                                  : member == "ws" ? by_toolkit(full.ws.value)
                                                   : by_toolkit(full.teams.value);
      std::string text = base;
      // Searches for name and value together, so the hit is the whole top-level member and not a
      // key of the same name deeper in the text.
      const std::size_t at = text.find("\"" + member + "\":" + written);
      ASSERT_NE(at, std::string::npos);
      // The 3 covers two quotes and the colon: for `rich` the value starts 4 + 3 = 7 characters
      // after the hit. Only the value is replaced, and the key stays.
      text.replace(at + member.size() + 3, written.size(), stored);
      // Without this the count below would include the warnings of earlier rounds.
      lines.clear();
      auto r = Saved::from_str(text);
      ASSERT_TRUE(r) << r.error().text() << "\n" << text;
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("`" + member + "`"), std::string::npos) << lines[0];
      // `unread` is set only when the member did not read, and it must hold the planted text
      // exactly, spaces included.
      const auto* kept = member == "rich" ? &r->rich.unread
                         : member == "ws" ? &r->ws.unread
                                          : &r->teams.unread;
      ASSERT_TRUE(kept->has_value());
      EXPECT_EQ(**kept, stored);
      EXPECT_EQ(text_of(r->to_json()), text);
      // Everything else as it was.
      Saved expected = full;
      // Takes the planted member over from the result, since its text was checked above; the
      // comparison then covers the seventeen others.
      if (member == "rich") expected.rich = r->rich;
      if (member == "ws") expected.ws = r->ws;
      if (member == "teams") expected.teams = r->teams;
      EXPECT_EQ(*r, expected);
    }
  }
  log::set_sink(nullptr);
}

// The golden text covers this order too; here a failure points straight at the sorting.
TEST(Saved, MapsAreWrittenInByteOrder) {
  const std::string text = text_of(full_saved().to_json());
  EXPECT_LT(text.find("\"Zed@home.test\":"), text.find("\"bob@home.test\":"));
  EXPECT_LT(text.find("\"Alpha.test\":"), text.find("\"zeta.test\":"));
}

}  // namespace
}  // namespace zolt_client
