// Back-up records: their JSON forms and reading rules, and the state changes the back-up and
// rejoin operations make on them.

#include "zolt_client/state/backup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "record_cases.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/texts.hpp"

namespace zolt_client {
namespace {

using records_test::error_of;
using records_test::from_content_text;
using state_test::check_cases;

const std::string kAtt = R"({"body":"e30=","kid":"k1","sig":"c2ln"})";
// 32 bytes make 44 base64 characters, the last one a single padding sign. The cases below that cut
// this text at 42 or 43 characters rely on that.
const std::string kKey = zolt_proto::b64_encode(crypto::Bytes(32, 7));
// 88 characters in all, the padded base64 length of 64 bytes.
const std::string kSig = std::string(86, 'A') + "==";
const std::string kBundle = R"({"v":1,"contacts":{},"conversations":{},"messages":{}})";

// The tail lands after sig and before the closing brace, so it has to bring its own leading comma,
// as in ,"tries":2.
std::string rejoin_json(std::string tail = "") {
  return R"({"conversation":"c1","attestation":)" + kAtt + R"(,"sig":")" + kSig + "\"" + tail + "}";
}
// Both texts are pasted in without JSON escaping, so they must not hold quotes or backslashes. The
// opening brace stays at index 0, which the repeated-key test uses to insert a second member.
std::string keys_json(std::string enc, std::string recovery) {
  return R"({"enc":")" + enc + R"(","recovery":")" + recovery + "\"}";
}
// For n = 2 this gives {"words":["abandon","abandon"]}; for 0 the list is empty.
std::string words_json(int n) {
  std::string s = R"({"words":[)";
  for (int i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + std::string("abandon") + "\"";
  return s + "]}";
}

// Holds the same attestation and signature as rejoin_json, so two requests made here differ only
// in conversation and tries unless a test changes more.
Rejoin rejoin(std::string conversation, std::uint8_t tries = 0) {
  return Rejoin{std::move(conversation), zolt_proto::SignedAttestation{"e30=", "k1", "c2ln"}, kSig, tries};
}

// --- BackupState

TEST(BackupState, EmptyObjectIsOffAndWritesAllEightFields) {
  // Every field has a default, so an empty object reads as a fresh record, and without keys
  // stored_keys() is empty, which means backup is off.
  auto r = BackupState::from_str("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, BackupState{});
  EXPECT_FALSE(r->stored_keys());
  // rotation_sig, granted and unsettled do not appear while they are unset or empty; that keeps
  // the text at eight fields.
  EXPECT_EQ(
      jsonrec::to_string(*r),
      R"({"phrase":null,"keys":null,"last":0,"checked":0,"bytes":0,"digest":"","announced":[],"rejoins":[]})");
}

// Each case is a name, a text and the expected error, empty where the text reads. In array form
// the fields go by position: the eight that are always written, then rotation_sig, granted and
// unsettled. Missing ones at the end take their defaults, as in [null,null,5], while a twelfth
// element is trailing text. One past the largest u64 no longer fits an integer, so its error
// speaks of a floating point number.
TEST(BackupState, ReadsByItsFieldRules) {
  check_cases<BackupState>({
      {"nulls", R"({"phrase":null,"keys":null})", ""},
      {"empty array form", "[]", ""},
      {"short array form", R"([null,null,5])", ""},
      {"full array form", R"([null,null,1,2,3,"d",[],[]])", ""},
      {"array with the hand-over signature", R"([null,null,1,2,3,"d",[],[],"c2ln"])", ""},
      {"array with the granted requests",
       R"([null,null,1,2,3,"d",[],[],null,[{"conversation":"c","request":"r"}]])", ""},
      {"array with an unsettled phrase's keys",
       R"([null,null,1,2,3,"d",[],[],null,[],{"enc":"e","recovery":"r"}])", ""},
      {"array too long", R"([null,null,1,2,3,"d",[],[],null,[],null,0])", "trailing characters"},
      {"unsettled keys a text", R"({"unsettled":"k"})",
       "invalid type: string \"k\", expected struct StoredKeys"},
      {"granted without request", R"({"granted":[{"conversation":"c"}]})", "missing field `request`"},
      {"granted an object", R"({"granted":{}})", "invalid type: map, expected a sequence"},
      {"hand-over signature a number", R"({"rotation_sig":1})",
       "invalid type: integer `1`, expected a string"},
      {"phrase without words", R"({"phrase":{}})", "missing field `words`"},
      {"phrase words a text", R"({"phrase":{"words":"abandon"}})",
       "invalid type: string \"abandon\", expected a sequence"},
      {"keys without recovery", R"({"keys":{"enc":")" + kKey + "\"}}", "missing field `recovery`"},
      {"keys without enc", R"({"keys":{"recovery":")" + kKey + "\"}}", "missing field `enc`"},
      {"rejoin without sig", R"({"rejoins":[{"conversation":"c","attestation":)" + kAtt + "}]}",
       "missing field `sig`"},
      {"last negative", R"({"last":-1})", "invalid value: integer `-1`, expected u64"},
      {"last largest", R"({"last":18446744073709551615})", ""},
      {"last one past", R"({"last":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"bytes fraction", R"({"bytes":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {"digest null", R"({"digest":null})", "invalid type: null, expected a string"},
      {"announced null", R"({"announced":null})", "invalid type: null, expected a sequence"},
      {"rejoins an object", R"({"rejoins":{}})", "invalid type: map, expected a sequence"},
      {"repeated checked", R"({"checked":1,"checked":1})", "duplicate field `checked`"},
      {"repeated null phrase", R"({"phrase":null,"phrase":null})", "duplicate field `phrase`"},
      {"unknown keys", R"({"future":{"x":[1,2,{}]},"last":3})", ""},
      {"a number", "3", "invalid type: integer `3`, expected struct BackupState"},
  });
}

TEST(BackupState, RepeatedKeysFailOnTheBufferedRoadToo) {
  EXPECT_EQ(error_of(from_content_text<BackupState>(R"({"rejoins":[],"rejoins":[]})")),
            "duplicate field `rejoins`");
  // Inserting at index 1 puts a second enc right behind the opening brace, so the repeat sits in
  // the nested keys object, not in the record itself.
  EXPECT_EQ(error_of(from_content_text<BackupState>(R"({"keys":)" +
                                                    keys_json(kKey, kKey).insert(1, R"("enc":"x",)") + "}")),
            "duplicate field `enc`");
}

// The repeated c2 collapses and the names come out sorted, so the written text does not depend on
// the order in which conversations were announced.
TEST(BackupState, AnnouncedIsASet) {
  auto r = BackupState::from_str(R"({"announced":["c2","c1","c2","c0"]})");
  ASSERT_TRUE(r);
  EXPECT_NE(jsonrec::to_string(*r).find(R"("announced":["c0","c1","c2"])"), std::string::npos);
}

TEST(BackupState, FullRecordIsStable) {
  // Gives every one of the eight always-written fields a value other than its default, so one that
  // was lost or swapped on the way would show in the round trip.
  auto phrase = RecoveryPhrase::from_str(words_json(24));
  ASSERT_TRUE(phrase);
  BackupState s;
  s.phrase = *phrase;
  s.keys = StoredKeys{KeyText(std::string_view(kKey)), KeyText(std::string_view(kKey))};
  s.last = 1700000000;
  s.checked = 1700000100;
  s.bytes = 4096;
  s.digest = std::string(43, 'd') + "=";
  s.announced = {"c1", "c2"};
  s.rejoins = {rejoin("c1", 3), rejoin("c2")};
  records_test::expect_stable(s);
  const std::string text = jsonrec::to_string(s);
  // Position 0 means the record starts with the phrase. The next check pins tries as the last
  // field of a rejoin and the queue order c1 before c2.
  EXPECT_EQ(text.find(R"({"phrase":{"words":["abandon",)"), 0u) << text;
  EXPECT_NE(text.find(R"(,"tries":3},{"conversation":"c2")"), std::string::npos) << text;
  state_test::expect_member_round_trip(s);
}

TEST(BackupState, GrantedRequestsAreRememberedBoundedAndOlderRecordsReadWithoutThem) {
  // As written before requests were remembered: it reads, and writes back the same bytes.
  const std::string older = R"({"phrase":null,"keys":null,"last":5,"checked":6,"bytes":7,"digest":"d",)"
                            R"("announced":["c1"],"rejoins":[)" +
                            rejoin_json(R"(,"tries":2)") + "]}";
  auto r = BackupState::from_str(older);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->granted.empty());
  EXPECT_FALSE(r->was_granted(rejoin("c1")));
  EXPECT_EQ(jsonrec::to_string(*r), older);

  // The signed text names the request: its tries and signature do not.
  r->record_granted(rejoin("c1"));
  // Only tries differs from the request recorded just before, so this must add no second entry;
  // the size check below expects one.
  r->record_granted(rejoin("c1", 3));
  Rejoin resigned = rejoin("c1");
  resigned.sig = std::string(86, 'B') + "==";
  EXPECT_TRUE(r->was_granted(resigned));
  EXPECT_FALSE(r->was_granted(rejoin("c2")));
  Rejoin other_device = rejoin("c1");
  // The attestation is part of the signed text, so a changed attestation signature makes this a
  // different request, though the conversation is the same.
  other_device.attestation.sig = "b3RoZXI=";
  EXPECT_FALSE(r->was_granted(other_device));
  ASSERT_EQ(r->granted.size(), 1u);
  // An entry keeps the base64 SHA-256 of the message built from conversation and attestation, not
  // the request itself. Changing how that message is built would make stored entries stop
  // matching.
  const std::string digest =
      zolt_proto::b64_encode(crypto::sha256(zolt_proto::rejoin_message("c1", rejoin("c1").attestation)));
  EXPECT_EQ(r->granted[0], (GrantedRejoin{"c1", digest}));
  const std::string text = jsonrec::to_string(*r);
  // With rotation_sig and unsettled unset, granted is the last member written, behind the eight
  // fixed fields.
  EXPECT_TRUE(text.ends_with(R"x(,"granted":[{"conversation":"c1","request":")x" + digest + "\"}]}")) << text;
  records_test::expect_stable(*r);
  state_test::expect_member_round_trip(*r);
  // Turning backup off keeps them: the groups still hold the devices.
  r->turn_off();
  EXPECT_TRUE(r->was_granted(rejoin("c1")));

  // Beyond the bound the oldest are forgotten first.
  for (std::size_t i = 0; i < BackupState::kMaxGranted; ++i)
    r->record_granted(rejoin("n" + std::to_string(i)));
  // c1 plus kMaxGranted new entries is one more than fits, so exactly c1 has been dropped and n0,
  // the next oldest, is still known.
  EXPECT_EQ(r->granted.size(), BackupState::kMaxGranted);
  EXPECT_FALSE(r->was_granted(rejoin("c1")));
  EXPECT_TRUE(r->was_granted(rejoin("n0")));
  EXPECT_TRUE(r->was_granted(rejoin("n" + std::to_string(BackupState::kMaxGranted - 1))));
}

// --- StoredKeys

TEST(StoredKeys, LoadNeedsTwoStrict32ByteKeys) {
  const std::string k31 = zolt_proto::b64_encode(crypto::Bytes(31, 1));
  const std::string k33 = zolt_proto::b64_encode(crypto::Bytes(33, 1));
  struct Try {
    std::string name, enc, recovery;
    bool ok;
  };
  // In the last case the length is right but the bits are not: 43 characters carry 258 bits for a
  // 256-bit key, so the final character has two unused bits, and B sets one of them. The decoder
  // has to refuse that, just as it refuses missing padding and white space.
  const std::vector<Try> tries = {
      {"both 32 bytes", kKey, kKey, true},
      {"enc 31 bytes", k31, kKey, false},
      {"enc 33 bytes", k33, kKey, false},
      {"recovery 31 bytes", kKey, k31, false},
      {"enc empty", "", kKey, false},
      {"enc unpadded", kKey.substr(0, 43), kKey, false},
      {"recovery with white space", kKey, kKey.substr(0, 20) + " " + kKey.substr(20), false},
      {"recovery with stray bits", kKey, kKey.substr(0, 42) + "B=", false},
  };
  for (const auto& t : tries) {
    // Reading checks only that both members are texts, so even an unusable key gets through here.
    // The length and the strict base64 form are judged in load().
    auto keys = StoredKeys::from_str(keys_json(t.enc, t.recovery));
    ASSERT_TRUE(keys) << t.name;
    auto loaded = keys->load();
    EXPECT_EQ(loaded.has_value(), t.ok) << t.name;
    // Unusable stored keys mean off, even with a phrase beside them.
    BackupState s;
    s.keys = *keys;
    s.phrase = RecoveryPhrase{{KeyText(std::string_view("abandon"))}};
    EXPECT_EQ(s.stored_keys().has_value(), t.ok) << t.name;
  }
}

TEST(StoredKeys, FromKeysRoundTrips) {
  const crypto::Bytes enc(32, 0xa5), seed(32, 0x5a);
  const StoredKeys k = StoredKeys::from_keys(enc, seed);
  EXPECT_EQ(k.enc.view(), zolt_proto::b64_encode(enc));
  // 32 bytes fill eleven groups of three with one byte short, hence 11 * 4 = 44 characters.
  EXPECT_EQ(k.recovery.size(), 44u);
  auto loaded = k.load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(std::equal(loaded->enc.begin(), loaded->enc.end(), enc.begin(), enc.end()));
  EXPECT_TRUE(std::equal(loaded->recovery.begin(), loaded->recovery.end(), seed.begin(), seed.end()));
  EXPECT_EQ(jsonrec::to_string(k), keys_json(zolt_proto::b64_encode(enc), zolt_proto::b64_encode(seed)));
}

// Reading checks the shape alone: neither the number of words nor their spelling is looked at, and
// two made-up words in array form pass. Unlike the fields of BackupState, words has no default, so
// an empty object or array is an error.
TEST(RecoveryPhrase, ReadsByItsFieldRules) {
  check_cases<RecoveryPhrase>({
      {"24 words", words_json(24), ""},
      {"missing words", "{}", "missing field `words`"},
      {"a word a number", R"({"words":["a",1]})", "invalid type: integer `1`, expected a string"},
      {"repeated words", R"({"words":[],"words":[]})", "duplicate field `words`"},
      {"array form", R"([["a","b"]])", ""},
      {"empty array form", "[]", "invalid length 0, expected struct RecoveryPhrase with 1 element"},
  });
  auto r = RecoveryPhrase::from_str(R"({"words":["zoo","abandon"]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->words.size(), 2u);
  EXPECT_EQ(r->words[0].view(), "zoo");  // order kept
  EXPECT_EQ(jsonrec::to_string(*r), R"({"words":["zoo","abandon"]})");
}

// --- Rejoin

TEST(Rejoin, ReadsByItsFieldRules) {
  // tries is the one optional field, and it must fit a u8: 255 reads, 256 does not. An array of
  // three elements therefore reads, although the error for a shorter one speaks of four.
  check_cases<Rejoin>({
      {"without tries", rejoin_json(), ""},
      {"tries 255", rejoin_json(R"(,"tries":255)"), ""},
      {"tries 256", rejoin_json(R"(,"tries":256)"), "invalid value: integer `256`, expected u8"},
      {"tries null", rejoin_json(R"(,"tries":null)"), "invalid type: null, expected u8"},
      {"missing conversation", R"({"attestation":)" + kAtt + R"(,"sig":"s"})",
       "missing field `conversation`"},
      {"missing attestation", R"({"conversation":"c","sig":"s"})", "missing field `attestation`"},
      {"missing sig", R"({"conversation":"c","attestation":)" + kAtt + "}", "missing field `sig`"},
      {"attestation a text", R"({"conversation":"c","attestation":"a","sig":"s"})",
       "invalid type: string \"a\", expected struct SignedAttestation"},
      {"repeated tries", rejoin_json(R"(,"tries":1,"tries":1)"), "duplicate field `tries`"},
      {"array without tries", R"(["c",)" + kAtt + R"(,"s"])", ""},
      {"short array", R"(["c",)" + kAtt + "]", "invalid length 2, expected struct Rejoin with 4 elements"},
  });
  // A request without tries counts as not yet retried, and writing it back always spells out the
  // zero, so the text read and the text written differ here.
  auto r = Rejoin::from_str(rejoin_json());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tries, 0);
  EXPECT_EQ(r->serialize(), rejoin_json(R"(,"tries":0)"));
}

TEST(Rejoin, ValueMayBeFollowedOnlyByWhiteSpace) {
  // White space is accepted on either side of the value, but a stray brace, a letter or a second
  // whole value after it is refused.
  const std::vector<std::pair<std::string, bool>> texts = {
      {rejoin_json() + " \r\n\t", true}, {"\n" + rejoin_json(), true},           {rejoin_json() + "}", false},
      {rejoin_json() + "x", false},      {rejoin_json() + rejoin_json(), false},
  };
  for (const auto& [text, ok] : texts)
    EXPECT_EQ(Rejoin::from_value(crypto::view(text)).has_value(), ok) << text;
}

TEST(Rejoin, PayloadCarriesTheTagThenTheText) {
  // The payload is the eight-character tag followed directly by the JSON text, with no length or
  // separator between them.
  const Rejoin r = rejoin("c9", 2);
  const auto payload = r.to_payload();
  const std::string text(payload.begin(), payload.end());
  EXPECT_EQ(text, "ZOLTRJ01" + r.serialize());
  auto back = Rejoin::from_payload(payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  // In order: nothing, a tag cut short, a tag without text, another number in the tag, the tag in
  // lower case, a byte after the JSON, and JSON that lacks fields. The tag is compared exactly, so
  // a changed format needs a tag of its own.
  const std::vector<std::string> refused = {
      "",
      "ZOLTRJ0",
      "ZOLTRJ01",
      "ZOLTRJ02" + r.serialize(),
      "zoltrj01" + r.serialize(),
      "ZOLTRJ01" + r.serialize() + "x",
      "ZOLTRJ01{\"conversation\":\"c\"}",
  };
  for (const auto& p : refused) EXPECT_FALSE(Rejoin::from_payload(crypto::view(p))) << p;
}

TEST(Rejoin, PassingFailuresAreRetriedFourTimes) {
  Rejoin r = rejoin("c1");
  std::vector<std::uint8_t> seen;
  for (;;) {
    // Gives back a copy with tries one higher, or nothing once the limit is reached. Starting from
    // 0 the copies carry 1, 2, 3 and 4, and the fifth call ends the loop.
    auto next = r.retried();
    if (!next) break;
    r = *next;
    seen.push_back(r.tries);
  }
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_FALSE(rejoin("c1", 255).retried());  // a hand-edited count does not wrap
}

TEST(BackupState, QueuesAtMost200RejoinsWithTriesReset) {
  BackupState s;
  for (std::size_t i = 0; i < BackupState::kMaxRejoins; ++i)
    ASSERT_TRUE(s.queue_rejoin(rejoin("c" + std::to_string(i), 3)));
  // The request came in with tries 3; queueing sets it back to 0, so a newly queued request has
  // all its retries ahead of it.
  EXPECT_EQ(s.rejoins.front().tries, 0);
  // A full queue refuses the newcomer and leaves its 200 entries as they are; it does not push out
  // the oldest, unlike the list of granted requests.
  EXPECT_FALSE(s.queue_rejoin(rejoin("late")));  // the 201st
  ASSERT_EQ(s.rejoins.size(), 200u);
  s.rejoins.erase(s.rejoins.begin());  // one handled
  EXPECT_TRUE(s.queue_rejoin(rejoin("next")));
  EXPECT_EQ(s.rejoins.back().conversation, "next");
  // c0 was taken off the front, so c1 has moved up and the newcomer stands at the end.
  EXPECT_EQ(s.rejoins[0].conversation, "c1");  // arrival order
}

// --- the daily check and the phrase changes

TEST(BackupState, DailyCheck) {
  // In seconds: a month is counted as 30 days, 30 * 86400 = 2592000.
  constexpr std::uint64_t day = 86400, month = 2592000;
  struct Step {
    std::string name;
    std::uint64_t last, checked, now;
    BackupDue due;
    std::uint64_t checked_after;
  };
  // The age of the last upload decides first: from 30 days on, 2592100 - 100 = 2592000 in the
  // third case, the answer is forced and checked stays as it was. Otherwise a check that is at
  // least a day old gives unforced and moves checked to now; at 86399 seconds nothing is due. With
  // the clock behind both times, the difference must not wrap to a huge unsigned number, so the
  // answer is none.
  const std::vector<Step> steps = {
      {"never uploaded", 0, 0, 5 * month, BackupDue::forced, 0},
      {"never uploaded, checked today", 0, 5 * month - 10, 5 * month, BackupDue::forced, 5 * month - 10},
      {"30 days exactly", 100, 100 + month - 1, 100 + month, BackupDue::forced, 100 + month - 1},
      {"a day since the check", 1000, 1000, 1000 + day, BackupDue::unforced, 1000 + day},
      {"just under a day", 1000, 1000, 1000 + day - 1, BackupDue::none, 1000},
      {"recent upload and check", 10 * day, 10 * day + 5, 10 * day + 50, BackupDue::none, 10 * day + 5},
      {"clock set back before both", 10 * day, 10 * day, 3 * day, BackupDue::none, 10 * day},
      {"clock set back before the check only", 0, 9 * month, 8 * month, BackupDue::forced, 9 * month},
  };
  for (const auto& s : steps) {
    BackupState b;
    b.last = s.last;
    b.checked = s.checked;
    // The call also changes the record, so it is made once for each step and checked is compared
    // afterwards. last must not move: only an accepted upload sets it, and until then a forced
    // backup stays due.
    EXPECT_EQ(b.daily_check(s.now), s.due) << s.name;
    EXPECT_EQ(b.checked, s.checked_after) << s.name;
    EXPECT_EQ(b.last, s.last) << s.name;
  }
}

TEST(BackupState, PhraseChangesAndTurningOff) {
  // Two words are enough here, since the record takes a phrase and its keys as given and does not
  // check one against the other.
  const RecoveryPhrase words{{KeyText(std::string_view("abandon")), KeyText(std::string_view("zoo"))}};
  const StoredKeys first = StoredKeys::from_keys(crypto::Bytes(32, 1), crypto::Bytes(32, 2));
  const StoredKeys second = StoredKeys::from_keys(crypto::Bytes(32, 3), crypto::Bytes(32, 4));

  BackupState s;
  s.checked = 77;
  s.announced = {"c1"};
  s.rejoins = {rejoin("c1")};
  s.take_phrase(words, first);
  EXPECT_EQ(s.phrase, words);
  EXPECT_EQ(s.keys, first);
  EXPECT_TRUE(s.stored_keys());
  // The arguments are the time of the upload, its size in bytes and the bundle's digest, stored as
  // last, bytes and digest.
  s.record_upload(500, 1234, "digest");
  EXPECT_EQ(s.last, 500u);
  EXPECT_EQ(s.bytes, 1234u);
  EXPECT_EQ(s.digest, "digest");

  // Removing the phrase keeps the keys already stored.
  s.remove_phrase(second);
  EXPECT_FALSE(s.phrase);
  // The keys passed to remove_phrase are only a fallback: first was already stored, so second is
  // ignored here.
  EXPECT_EQ(s.keys, first);
  // Without stored keys the derived ones are kept, so back-ups go on.
  BackupState only_phrase;
  only_phrase.phrase = words;
  only_phrase.remove_phrase(second);
  EXPECT_FALSE(only_phrase.phrase);
  EXPECT_EQ(only_phrase.keys, second);

  // A new key's hand-over signature goes with the first accepted upload, or with turning off.
  s.rotation_sig = "c2ln";
  // A hand-over signature that is still present is what makes an upload pending; record_upload
  // clears it below and the answer turns false.
  EXPECT_TRUE(s.upload_pending());
  EXPECT_NE(jsonrec::to_string(s).find(R"("rejoins":[)"), std::string::npos);
  EXPECT_TRUE(jsonrec::to_string(s).ends_with(R"(,"rotation_sig":"c2ln"})"));
  s.record_upload(600, 1, "d2");
  EXPECT_FALSE(s.rotation_sig);
  EXPECT_FALSE(s.upload_pending());
  // Set again so that turn_off() has something to clear; the upload above has already removed the
  // earlier one.
  s.rotation_sig = "c2ln";
  // The keys of a phrase whose upload was left unsettled are written only while there are some.
  EXPECT_EQ(jsonrec::to_string(s).find("unsettled"), std::string::npos);
  s.unsettled = second;
  // Goes through the written text, because a field that is left out while empty could also be
  // forgotten when it is set.
  auto reread = BackupState::from_str(jsonrec::to_string(s));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->unsettled, second);

  // Turning off clears the phrase, every stored key, the upload's details and the announced set.
  // The time of the last check and the queued rejoin requests survive, as the last two checks
  // show.
  s.turn_off();
  EXPECT_FALSE(s.unsettled);
  EXPECT_FALSE(s.rotation_sig);
  EXPECT_FALSE(s.phrase);
  EXPECT_FALSE(s.keys);
  EXPECT_EQ(s.last, 0u);
  EXPECT_EQ(s.bytes, 0u);
  EXPECT_EQ(s.digest, "");
  EXPECT_TRUE(s.announced.empty());
  EXPECT_EQ(s.checked, 77u);
  EXPECT_EQ(s.rejoins.size(), 1u);
}

TEST(BackupDigest, IsBase64OfTheSha256) {
  const std::string text = kBundle;
  const std::string d = bundle_digest(crypto::view(text));
  // A SHA-256 digest has 32 bytes, so its base64 form is 44 characters long.
  EXPECT_EQ(d.size(), 44u);
  EXPECT_EQ(d, zolt_proto::b64_encode(crypto::sha256(crypto::view(text))));
  // SHA-256 of the empty text, a published value.
  EXPECT_EQ(bundle_digest({}), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

// --- Plain

TEST(Plain, ReadsByItsFieldRules) {
  const std::string full =
      R"({"v":1,"account":"ann@home.example","created":1700000000,"bundle":)" + kBundle + "}";
  // All four fields are required, and an error inside the bundle comes up as the error of the
  // whole text. The version is only held to the range of a u8: 0 reads, so a caller that cares
  // about the version has to compare it after reading.
  check_cases<Plain>({
      {"all fields", full, ""},
      {"version 0 reads", R"({"v":0,"account":"a","created":0,"bundle":)" + kBundle + "}", ""},
      {"missing v", R"({"account":"a","created":0,"bundle":)" + kBundle + "}", "missing field `v`"},
      {"missing account", R"({"v":1,"created":0,"bundle":)" + kBundle + "}", "missing field `account`"},
      {"missing created", R"({"v":1,"account":"a","bundle":)" + kBundle + "}", "missing field `created`"},
      {"missing bundle", R"({"v":1,"account":"a","created":0})", "missing field `bundle`"},
      {"bundle missing messages",
       R"({"v":1,"account":"a","created":0,"bundle":{"v":1,"contacts":{},"conversations":{}}})",
       "missing field `messages`"},
      {"version 256", R"({"v":256,"account":"a","created":0,"bundle":)" + kBundle + "}",
       "invalid value: integer `256`, expected u8"},
      {"repeated account", R"({"v":1,"account":"a","account":"a","created":0,"bundle":)" + kBundle + "}",
       "duplicate field `account`"},
      {"trailing text", full + " 1", "trailing characters"},
      {"trailing white space", full + "\n", ""},
      {"short array", R"([1,"a",0])", "invalid length 3, expected struct Plain with 4 elements"},
  });
}

TEST(Plain, WritesItsFieldsInOrderAndReadsBack) {
  // v is not set by this test, so the 1 in the expected text is the default of a new Plain.
  Plain p;
  p.account = "ann@home.example";
  p.created = 1700000000;
  ConversationInfo c;
  c.id = "c1";
  c.active = true;
  p.bundle.conversations.emplace("c1", c);
  // later is optional in the bundle; it is set, though empty, so that the round trip has to keep
  // present apart from absent.
  p.bundle.later = LaterState{};
  const auto bytes = p.serialize();
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(
      text.find(R"({"v":1,"account":"ann@home.example","created":1700000000,"bundle":{"v":1,"contacts":{})"),
      0u)
      << text;
  auto back = Plain::from_json(bytes);
  ASSERT_TRUE(back) << back.error().text();
  // Equality alone would miss a change in the written form, so the record read back is also
  // written again and compared with the first text.
  EXPECT_EQ(*back, p);
  EXPECT_EQ(records_test::rewritten(*back), text);
}

}  // namespace
}  // namespace zolt_client
