/*
 * Tests how attestations, signed attestations and home key lists are read from JSON and written
 * back. Readers return either a record or an error, and many refusals are pinned by their exact
 * message; writers are compared byte for byte. The body of a signed attestation is itself JSON
 * text carried inside a string, so much of the work here is showing that it survives escaping
 * unchanged. A small carrier record at the end shows that nesting changes none of these rules.
 */
#include "zolt_proto/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace zolt_proto;

// Other tests cut and edit this text by exact substring, so its compact spelling, without spaces,
// matters as much as its values.
constexpr const char* kBody =
    R"({"v":1,"home":"example.com","user":"alice","user_id":7,"device":"laptop","auth_key":"QUJD","mls_key":"REVG","issued":10,"expires":20})";

// Replaces the first match only. The searched text must be present: otherwise find gives npos and
// replace throws std::out_of_range. The text is taken by value, so the shared body stays as it
// was.
std::string with(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The message without its place.
std::string message_of(const jsonrec::Error& e) {
  return e.message;
}

TEST(AttestationRecord, ReadsAllFields) {
  const auto att = Attestation::from_json(std::string_view(kBody));
  ASSERT_TRUE(att.has_value()) << att.error().text();
  EXPECT_EQ(att->v, 1);
  EXPECT_EQ(att->home, "example.com");
  EXPECT_EQ(att->user, "alice");
  EXPECT_EQ(att->user_id, 7);
  EXPECT_EQ(att->device, "laptop");
  EXPECT_EQ(att->auth_key, "QUJD");  // key sizes are the verifier's business
  EXPECT_EQ(att->mls_key, "REVG");
  EXPECT_FALSE(att->drop_key.has_value());
  EXPECT_EQ(att->issued, 10u);
  EXPECT_EQ(att->expires, 20u);
  // An explicit null reads the same as a field that is absent. The edited string is a temporary
  // that lives to the end of the full expression, long enough for the view into it.
  EXPECT_FALSE(
      Attestation::from_json(std::string_view(with(kBody, "\"issued\"", "\"drop_key\":null,\"issued\"")))
          ->drop_key.has_value());
  EXPECT_EQ(
      Attestation::from_json(std::string_view(with(kBody, "\"issued\"", "\"drop_key\":\"WFla\",\"issued\"")))
          ->drop_key,
      "WFla");
}

TEST(AttestationRecord, IntegerRanges) {
  // Cases sit on both sides of each limit: user_id is signed 64-bit, expires reaches 2^64 - 1, and
  // v accepts 255 but not 256. Numbers must also be spelled as plain integers, so 1e1 and 1.0 are
  // refused although their values are whole. Null is refused for required fields, while drop_key
  // takes a string or null but no number.
  const std::pair<std::string, bool> cases[] = {
      {with(kBody, "\"user_id\":7", "\"user_id\":-9223372036854775808"), true},
      {with(kBody, "\"user_id\":7", "\"user_id\":9223372036854775807"), true},
      {with(kBody, "\"user_id\":7", "\"user_id\":9223372036854775808"), false},
      {with(kBody, "\"user_id\":7", "\"user_id\":\"7\""), false},
      {with(kBody, "\"expires\":20", "\"expires\":18446744073709551615"), true},
      {with(kBody, "\"expires\":20", "\"expires\":18446744073709551616"), false},
      {with(kBody, "\"issued\":10", "\"issued\":-1"), false},
      {with(kBody, "\"issued\":10", "\"issued\":1e1"), false},
      {with(kBody, "\"v\":1", "\"v\":255"), true},
      {with(kBody, "\"v\":1", "\"v\":256"), false},
      {with(kBody, "\"v\":1", "\"v\":-1"), false},
      {with(kBody, "\"v\":1", "\"v\":1.0"), false},
      {with(kBody, "\"v\":1", "\"v\":null"), false},
      {with(kBody, "\"home\":\"example.com\"", "\"home\":null"), false},
      {with(kBody, "\"issued\"", "\"drop_key\":5,\"issued\""), false},
  };
  for (const auto& [text, ok] : cases)
    EXPECT_EQ(Attestation::from_json(std::string_view(text)).has_value(), ok) << text;
  // Acceptance alone would not show that the sign is kept, so a negative value is read back.
  EXPECT_EQ(Attestation::from_json(std::string_view(with(kBody, "\"user_id\":7", "\"user_id\":-3")))->user_id,
            -3);
}

TEST(AttestationRecord, MissingAndRepeatedFields) {
  // The comma is removed together with the field, so the text stays valid JSON and the missing
  // field is the only thing wrong.
  const auto no_v = Attestation::from_json(std::string_view(with(kBody, "\"v\":1,", "")));
  ASSERT_FALSE(no_v.has_value());
  EXPECT_EQ(message_of(no_v.error()), "missing field `v`");
  EXPECT_TRUE(no_v.error().has_place());
  // A repeated field is refused even when both copies hold the same value.
  const auto twice = Attestation::from_json(std::string_view(with(kBody, "\"v\":1,", "\"v\":1,\"v\":1,")));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(message_of(twice.error()), "duplicate field `v`");
  // The first missing field in declaration order is named.
  const auto two_missing = Attestation::from_json(std::string_view(R"({"v":1,"home":"h.x"})"));
  EXPECT_EQ(message_of(two_missing.error()), "missing field `user`");
}

TEST(SignedAttestationRecord, ReadingRules) {
  // Surrounding spaces, fields in another order and an unknown field with nested contents are all
  // accepted.
  const auto ok =
      SignedAttestation::from_str(R"( {"sig":"s","x":{"y":[1,2,{"z":null}]},"kid":"k","body":"{\"v\":1}"} )");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // The escapes are undone, so body holds the seven characters {"v":1}. The extra parentheses keep
  // the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*ok, (SignedAttestation{"{\"v\":1}", "k", "s"}));
  EXPECT_TRUE(SignedAttestation::from_str("{\"body\":\"b\",\"kid\":\"k\",\"sig\":\"s\"}\n").has_value());
  // A record may also be written as an array, with values taken by position: body, kid, sig.
  EXPECT_TRUE(SignedAttestation::from_str(R"(["b","k","s"])").has_value());

  // Field names are case-sensitive: "Body" counts as unknown, and the error is then about the
  // missing body. A short array reports the length it had, and a second value after the record is
  // refused as trailing characters.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"Body":"b","kid":"k","sig":"s"})", "missing field `body`"},
      {R"({"body":"b","kid":"k","kid":"k","sig":"s"})", "duplicate field `kid`"},
      {R"(["b","k"])", "invalid length 2, expected struct SignedAttestation with 3 elements"},
      {R"({"body":"b","kid":"k","sig":"s"} {})", "trailing characters"},
  };
  for (const auto& [text, message] : refused) {
    const auto r = SignedAttestation::from_str(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(message_of(r.error()), message) << text;
    // The full text of an error adds the place to the message, which is why the exact comparison
    // above uses the message alone.
    EXPECT_NE(r.error().text().find(" at line "), std::string::npos) << r.error().text();
  }
  // For these inputs only the refusal is pinned, not the wording. They cover an array that is too
  // long, wrong value types, empty input and text that breaks off early.
  for (const char* text : {R"(["b","k","s","x"])", R"({"body":null,"kid":"k","sig":"s"})",
                           R"({"body":1,"kid":"k","sig":"s"})", "", "null", "[", R"({"body":"b",)"}) {
    EXPECT_FALSE(SignedAttestation::from_str(text).has_value()) << text;
  }
}

TEST(SignedAttestationRecord, BytesRoadReadsTheSame) {
  const std::string text = R"({"body":"b","kid":"k","sig":"s"})";
  const auto r = SignedAttestation::from_json(crypto::view(text));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kid, "k");
}

TEST(SignedAttestationRecord, CanonicalWriting) {
  const SignedAttestation att{kBody, "k1", "c2ln"};
  std::string escaped_body;
  // Escaping the quotes is enough here, because the body contains no backslashes or control
  // characters.
  for (const char c : std::string(kBody))
    escaped_body += (c == '"') ? std::string("\\\"") : std::string(1, c);
  EXPECT_EQ(att.to_json(), "{\"body\":\"" + escaped_body + "\",\"kid\":\"k1\",\"sig\":\"c2ln\"}");

  const SignedAttestation odd{"a/b \xc3\xa9\t\x01\x7f\\\n\r\b\f\x1f", "k", "s"};
  EXPECT_EQ(odd.to_json(),
            "{\"body\":\"a/b \xc3\xa9\\t\\u0001\x7f\\\\\\n\\r\\b\\f\\u001f\",\"kid\":\"k\",\"sig\":\"s\"}");
}

TEST(SignedAttestationRecord, RoundTripIsExact) {
  // Covers whitespace inside the body, quotes and backslashes in the kid, and empty fields. The
  // last body starts with a zero byte, so its length is given explicitly; a plain literal would
  // end there and yield an empty string.
  const SignedAttestation cases[] = {
      {kBody, "k1", "c2ln"},
      {"  {\"v\" : 1}\n", "\"quoted\\kid", ""},
      {std::string("\x00\x01\x1f", 3) + "\xe2\x82\xac\x7f", "", "x"},
  };
  for (const auto& att : cases) {
    const auto back = SignedAttestation::from_str(att.to_json());
    ASSERT_TRUE(back.has_value()) << att.to_json();
    EXPECT_EQ(*back, att);
  }
}

TEST(HomeKeysRecord, ReadsThePublishedDocument) {
  // Unknown fields are skipped both in the document and in a key, and one key uses the array form.
  // The text "not base64!" is accepted because reading does not decode key material.
  const auto doc = HomeKeys::from_str(
      R"({"home":"example.com","version":3,"keys":[{"kid":"0011223344556677","ed25519":"not base64!","note":"x"},["k2","QUJD"]]})");
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_EQ(doc->home, "example.com");
  ASSERT_EQ(doc->keys.size(), 2u);
  EXPECT_EQ(doc->keys[0], (HomeKey{"0011223344556677", "not base64!"}));
  EXPECT_EQ(doc->keys[1], (HomeKey{"k2", "QUJD"}));
  // An empty key list is valid, whereas a list that is absent or null is refused below.
  EXPECT_TRUE(HomeKeys::from_str(R"({"home":"example.com","keys":[]})")->keys.empty());

  // An error inside a key surfaces with the key's own message, so a short key array names HomeKey
  // rather than HomeKeys.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"home":"example.com"})", "missing field `keys`"},
      {R"({"home":"example.com","keys":[{"kid":"k"}]})", "missing field `ed25519`"},
      {R"(["example.com"])", "invalid length 1, expected struct HomeKeys with 2 elements"},
      {R"({"home":"example.com","keys":[["k"]]})",
       "invalid length 1, expected struct HomeKey with 2 elements"},
  };
  for (const auto& [text, message] : refused) {
    const auto r = HomeKeys::from_str(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(message_of(r.error()), message) << text;
  }
  for (const char* text : {R"({"home":"example.com","keys":null})", R"({"home":"example.com","keys":{}})",
                           R"({"home":"example.com","keys":[]}[])"}) {
    EXPECT_FALSE(HomeKeys::from_str(text).has_value()) << text;
  }
}

TEST(HomeKeysRecord, CanonicalWriting) {
  // The quote in the second kid shows that escaping also applies inside list elements.
  const HomeKeys keys{"example.com", {{"k1", "QUJD"}, {"k\"2", "REVG"}}};
  EXPECT_EQ(
      keys.to_json(),
      R"({"home":"example.com","keys":[{"kid":"k1","ed25519":"QUJD"},{"kid":"k\"2","ed25519":"REVG"}]})");
  EXPECT_EQ((HomeKeys{"h.x", {}}.to_json()), R"({"home":"h.x","keys":[]})");
  EXPECT_EQ((HomeKey{"k", "e"}.to_json()), R"({"kid":"k","ed25519":"e"})");
  EXPECT_EQ(HomeKeys::from_str(keys.to_json()).value(), keys);
}

}  // namespace

namespace {

// A record of another component that carries an attestation, the way device lists, key-package
// claims, log leaves and workspace log bodies do.
struct Carrier {
  std::string device;
  zolt_proto::SignedAttestation attestation;

  // Ties each JSON name to a member. The expected text in the test below has the fields in this
  // order.
  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<Carrier>("Carrier", field("device", &Carrier::device),
                                    field("attestation", &Carrier::attestation));
  }
  // Supplies the from_str and serialize used below; the struct itself defines neither.
  JSONREC_METHODS(Carrier)
};

TEST(SignedAttestationRecord, NestedFieldsUseTheSameRules) {
  const Carrier carrier{"a@b.c/d", {"{\"v\":1}", "k", "s"}};
  std::string text;
  carrier.serialize(text);
  // The nested record must be written exactly as its own to_json writes it, so the stored body
  // text is not altered by being carried.
  EXPECT_EQ(text, "{\"device\":\"a@b.c/d\",\"attestation\":" + carrier.attestation.to_json() + "}");
  const auto back = Carrier::from_str(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->attestation, carrier.attestation);

  // Duplicates are caught inside the nested object too, and the message names the inner field. The
  // short array below likewise reports the inner record's name and length.
  const auto twice =
      Carrier::from_str(R"({"device":"d","attestation":{"body":"b","kid":"k","kid":"k","sig":"s"}})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "duplicate field `kid`");
  const auto short_form = Carrier::from_str(R"({"device":"d","attestation":["b","k"]})");
  ASSERT_FALSE(short_form.has_value());
  EXPECT_EQ(short_form.error().message,
            "invalid length 2, expected struct SignedAttestation with 3 elements");
}

}  // namespace
