// The key-store blob: its exact layout and every defect a restore must refuse.
#include <gtest/gtest.h>

#include "zolt_core/key_store.hpp"

namespace {

using namespace zolt_core;
using crypto::Bytes;

// Appends the highest byte first: 1 at width 4 becomes 00 00 00 01. Written apart from the store's
// own encoder, so a mistake there is not mirrored here.
void be(Bytes& out, std::uint64_t v, int width) {
  for (int s = (width - 1) * 8; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
// The magic takes 8 bytes and the count 8, which makes the 16-byte header that read_blob asks for.
Bytes header(std::uint64_t count) {
  Bytes b = crypto::to_bytes(kBlobMagic);
  be(b, count, 8);
  return b;
}
void entry(Bytes& out, std::string_view k, std::string_view v) {
  be(out, k.size(), 4);
  out.insert(out.end(), k.begin(), k.end());
  be(out, v.size(), 4);
  out.insert(out.end(), v.begin(), v.end());
}
std::string str(const crypto::SecretBytes& s) {
  return std::string(s.begin(), s.end());
}

TEST(Blob, EmptyStoreIsTheHeaderAlone) {
  KeyStore store;
  auto blob = store.export_blob();
  ASSERT_TRUE(blob);
  EXPECT_EQ(Bytes(blob->begin(), blob->end()), header(0));
  KeyStore back;
  ASSERT_TRUE(back.restore_blob(*blob));
  EXPECT_EQ(back.size(), 0u);
}

// Two stores get the same keys in opposite orders. Equal blobs show that the order comes from the
// keys, and the hand-built bytes then pin the layout itself.
TEST(Blob, WritesSortedEntriesWhateverTheInsertionOrder) {
  KeyStore a, b;
  for (std::string_view k : {"b", "ab", "a", ""})
    ASSERT_TRUE(a.put(crypto::view(k), crypto::view(std::string(k) + "!")));
  for (std::string_view k : {"", "a", "ab", "b"})
    ASSERT_TRUE(b.put(crypto::view(k), crypto::view(std::string(k) + "!")));
  auto blob = a.export_blob().value();
  EXPECT_EQ(blob, b.export_blob().value());
  Bytes expected = header(4);
  entry(expected, "", "!");  // a zero-length key: a zero length and no bytes
  entry(expected, "a", "a!");
  entry(expected, "ab", "ab!");  // a prefix comes first
  entry(expected, "b", "b!");
  EXPECT_EQ(Bytes(blob.begin(), blob.end()), expected);
}

TEST(Blob, RoundTripKeepsEmptyValues) {
  KeyStore a;
  ASSERT_TRUE(a.put(crypto::view("k"), {}));
  ASSERT_TRUE(a.put(crypto::view("x"), crypto::view("value")));
  KeyStore b;
  ASSERT_TRUE(b.restore_blob(a.export_blob().value()));
  EXPECT_EQ(str(b.get(crypto::view("k")).value().value()), "");
  EXPECT_EQ(str(b.get(crypto::view("x")).value().value()), "value");
  // A missing key is a successful result holding nothing, unlike "k" above, which holds an empty
  // value.
  EXPECT_FALSE(b.get(crypto::view("y")).value());
}

// Reading stops after the counted entries, so the last byte is never looked at. The second "k"
// overwrites the first, which is why two entries give a map of one.
TEST(Blob, ToleratesTrailingBytesAndRepeatedKeys) {
  Bytes blob = header(2);
  entry(blob, "k", "first");
  entry(blob, "k", "second");
  blob.push_back(0x99);
  auto map = read_blob(blob);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(str(map->begin()->second), "second");
}

TEST(Blob, RefusesEveryDefect) {
  Bytes good = header(1);
  entry(good, "key", "value");
  Bytes wrong_magic = good;
  wrong_magic[7] = '2';
  Bytes value_past_end = good;
  value_past_end.pop_back();
  // The first entry reads well; the second finds no bytes left for its length, so the loop ends
  // there and not after 2^64 - 1 rounds.
  Bytes huge_count = header(UINT64_MAX);
  entry(huge_count, "k", "v");
  // The length claims 0xffffffff bytes while none remain after it.
  Bytes huge_length = header(1);
  be(huge_length, 0xffffffff, 4);
  const std::pair<const char*, Bytes> cases[] = {
      {"15 bytes", Bytes(good.begin(), good.begin() + 15)},
      {"other magic", wrong_magic},
      {"count without entries", header(1)},
      {"last value one byte short", value_past_end},
      {"count far above the entries", huge_count},
      {"key length past the end", huge_length},
      {"empty", Bytes{}},
  };
  // Each case starts from a store with one entry, because restore_blob must parse the whole blob
  // before it replaces anything.
  for (const auto& [name, blob] : cases) {
    KeyStore store;
    ASSERT_TRUE(store.put(crypto::view("kept"), crypto::view("1")));
    auto r = store.restore_blob(blob);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), "encoding: corrupt MLS state") << name;
    EXPECT_EQ(store.size(), 1u) << name;  // the store keeps what it had
  }
  // The unaltered blob is accepted, so the refusals above come from the defects and not from the
  // base they were built on.
  EXPECT_TRUE(read_blob(good));
}

}  // namespace
