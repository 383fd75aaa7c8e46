// A key store over a source (the device's database rows): read when asked, a bounded amount held,
// and every change held until a save has put it into the source.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support.hpp"
#include "zolt_core/conversation.hpp"
#include "zolt_core/engine.hpp"
#include "zolt_core/key_store.hpp"

namespace store_source {

using namespace zolt_core;

crypto::ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string str(crypto::ByteView b) {
  return std::string(b.begin(), b.end());
}

// Rows in memory, counting the reads, changed by `save` as a save of the store's changes does.
class Rows final : public KeyStoreSource {
 public:
  std::map<std::string, std::string> rows;
  std::map<std::string, int> reads;
  bool failing = false;

  std::expected<std::optional<crypto::SecretBytes>, CoreError> read(crypto::ByteView key) override {
    if (failing) return std::unexpected(CoreError::mls("rows: disk I/O error"));
    ++reads[str(key)];
    auto it = rows.find(str(key));
    if (it == rows.end()) return std::optional<crypto::SecretBytes>{};
    return std::optional<crypto::SecretBytes>{crypto::SecretBytes(it->second.begin(), it->second.end())};
  }
  std::expected<void, CoreError> for_each(
      const std::function<void(crypto::ByteView, crypto::ByteView)>& visit) override {
    for (const auto& [k, v] : rows) visit(view(k), view(v));
    return {};
  }
  // Applies what changed since `since` and tells the store it is kept.
  StoreMark save(KeyStore& store, StoreMark since) {
    auto ch = store.changes_since(since);
    EXPECT_TRUE(ch && !ch->whole);
    for (const auto& c : ch->changed)
      if (c.value)
        rows[str(c.key)] = str(*c.value);
      else
        rows.erase(str(c.key));
    store.changes_kept(ch->mark);
    return ch->mark;
  }
};

std::optional<std::string> value(const KeyStore& store, std::string_view key) {
  auto got = store.get(view(key));
  EXPECT_TRUE(got) << got.error().text;
  if (!got || !*got) return std::nullopt;
  return str(**got);
}

// Nothing is read until asked for; what was read is asked again without reading; beyond the bound
// the oldest read goes and is read again when asked.
TEST(StoreSource, ReadsWhenAskedAndHoldsABoundedAmount) {
  auto rows = std::make_shared<Rows>();
  for (char c = 'a'; c <= 'e'; ++c) rows->rows[std::string(1, c)] = std::string(100, c);
  KeyStore store(rows, 350);
  EXPECT_TRUE(rows->reads.empty());
  EXPECT_EQ(value(store, "a"), std::string(100, 'a'));
  EXPECT_EQ(value(store, "a"), std::string(100, 'a'));
  EXPECT_EQ(rows->reads["a"], 1);
  EXPECT_EQ(value(store, "b"), std::string(100, 'b'));
  EXPECT_EQ(value(store, "c"), std::string(100, 'c'));
  EXPECT_EQ(value(store, "a"), std::string(100, 'a'));  // a is now the newest read
  EXPECT_EQ(value(store, "d"), std::string(100, 'd'));  // past the bound: b goes
  EXPECT_LE(store.resident_bytes(), 350u);
  EXPECT_EQ(value(store, "a"), std::string(100, 'a'));
  EXPECT_EQ(rows->reads["a"], 1);
  EXPECT_EQ(value(store, "b"), std::string(100, 'b'));
  EXPECT_EQ(rows->reads["b"], 2);
  EXPECT_EQ(value(store, "zz"), std::nullopt);

  rows->failing = true;
  auto failed = store.get(view("e"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "rows: disk I/O error");
}

// A change is held whatever the bound until a save has put it into the source; then it is held
// as read and may go, and is read back as saved. An erased entry the source still holds is not
// read back from it.
TEST(StoreSource, ChangesAreHeldUntilTheyAreInTheSource) {
  auto rows = std::make_shared<Rows>();
  rows->rows = {{"keep", "old"}, {"gone", "old"}};
  KeyStore store(rows, 10);
  ASSERT_TRUE(store.put(view("keep"), view(std::string(50, 'n'))));
  ASSERT_TRUE(store.put(view("new"), view(std::string(50, 'm'))));
  ASSERT_TRUE(store.erase(view("gone")));
  for (char c = 'a'; c <= 'e'; ++c) rows->rows[std::string(1, c)] = std::string(20, c);
  for (char c = 'a'; c <= 'e'; ++c) EXPECT_TRUE(value(store, std::string(1, c)));
  EXPECT_EQ(value(store, "keep"), std::string(50, 'n'));
  EXPECT_EQ(value(store, "new"), std::string(50, 'm'));
  EXPECT_EQ(value(store, "gone"), std::nullopt);
  EXPECT_EQ(rows->reads.count("gone"), 0u);

  // The whole store is the source's rows with the changes over them.
  auto blob = store.export_blob();
  ASSERT_TRUE(blob);
  auto all = read_blob(*blob);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 7u);  // a..e, keep, new
  EXPECT_FALSE(all->contains(crypto::Bytes{'g', 'o', 'n', 'e'}));
  EXPECT_EQ(store.size(), 7u);

  const StoreMark saved = rows->save(store, store.origin());
  EXPECT_EQ(rows->rows["keep"], std::string(50, 'n'));
  EXPECT_FALSE(rows->rows.contains("gone"));
  EXPECT_LE(store.resident_bytes(), 10u);
  rows->reads.clear();
  EXPECT_EQ(value(store, "keep"), std::string(50, 'n'));
  EXPECT_EQ(rows->reads["keep"], 1);
  auto since = store.changes_since(saved);
  ASSERT_TRUE(since);
  EXPECT_TRUE(since->changed.empty());
}

// An engine restored over the rows of its key store reads nothing but its signature key at once,
// and a conversation, loaded from them when asked for, works as one restored from the blob.
TEST(StoreSource, AnEngineOverTheRowsLoadsAConversationWhenAsked) {
  auto alice = MlsEngine::create("alice@example.org/laptop");
  auto bob = MlsEngine::create("bob@example.org/phone");
  ASSERT_TRUE(alice && bob);
  auto group = alice->create_conversation();
  ASSERT_TRUE(group);
  auto kp = bob->key_package();
  ASSERT_TRUE(kp);
  auto added = group->add_members(*alice, {*kp});
  ASSERT_TRUE(added) << added.error().display();
  ASSERT_TRUE(group->merge_pending(*alice));
  ASSERT_TRUE(added->welcome);
  auto joined = bob->join(*added->welcome);
  ASSERT_TRUE(joined);

  auto blob = bob->export_state();
  ASSERT_TRUE(blob);
  auto entries = read_blob(*blob);
  ASSERT_TRUE(entries);
  auto rows = std::make_shared<Rows>();
  for (const auto& [k, v] : *entries) rows->rows[str(k)] = str(v);
  auto back = MlsEngine::restore(bob->identity(), bob->signature_public_key(), rows);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(rows->reads.size(), 1u);

  const crypto::Bytes sent = zolt_core::testing::send(*alice, *group, "from the rows");
  auto loaded = back->conversation(group->group_id());
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(zolt_core::testing::read(*back, *loaded, sent), "alice@example.org/laptop: from the rows");
  EXPECT_GT(rows->reads.size(), 1u);
  // Its whole store is what the engine restored from the blob holds after the same message.
  auto whole = MlsEngine::restore(bob->identity(), bob->signature_public_key(), crypto::ByteView(*blob));
  ASSERT_TRUE(whole);
  auto same = whole->conversation(group->group_id());
  ASSERT_TRUE(same);
  EXPECT_EQ(zolt_core::testing::read(*whole, *same, sent), "alice@example.org/laptop: from the rows");
  // Apart from the groups' stamps, which each engine draws anew.
  auto entries_of = [](const MlsEngine& e) {
    auto blob = e.export_state();
    EXPECT_TRUE(blob);
    auto map = read_blob(*blob);
    EXPECT_TRUE(map);
    std::erase_if(*map, [](const auto& kv) { return str(kv.first).starts_with("mls/stamp/"); });
    return std::move(*map);
  };
  EXPECT_TRUE(entries_of(*back) == entries_of(*whole));

  auto stranger = MlsEngine::create("carol@example.org/desk");
  ASSERT_TRUE(stranger);
  auto wrong = MlsEngine::restore(bob->identity(), stranger->signature_public_key(), rows);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "crypto provider: signature key not in restored state");
}

// A group the engine keeps decoded is handed out as the last change left it: two messages sent
// through handles loaded one after the other both open (a stale copy would send the second under
// the first one's generation), and a failed operation lets the kept group go.
TEST(StoreSource, AKeptGroupIsTheOneTheLastChangeLeft) {
  auto alice = MlsEngine::create("alice@example.org/laptop");
  auto bob = MlsEngine::create("bob@example.org/phone");
  ASSERT_TRUE(alice && bob);
  auto group = alice->create_conversation();
  ASSERT_TRUE(group);
  auto kp = bob->key_package();
  ASSERT_TRUE(kp);
  auto added = group->add_members(*alice, {*kp});
  ASSERT_TRUE(added);
  ASSERT_TRUE(group->merge_pending(*alice));
  auto joined = bob->join(*added->welcome);
  ASSERT_TRUE(joined);

  auto first = alice->conversation(group->group_id());
  ASSERT_TRUE(first);
  EXPECT_GT(alice->resident_bytes(), 0u);
  const crypto::Bytes one = zolt_core::testing::send(*alice, *first, "one");
  auto second = alice->conversation(group->group_id());
  ASSERT_TRUE(second);
  const crypto::Bytes two = zolt_core::testing::send(*alice, *second, "two");
  EXPECT_EQ(zolt_core::testing::read(*bob, *joined, one), "alice@example.org/laptop: one");
  EXPECT_EQ(zolt_core::testing::read(*bob, *joined, two), "alice@example.org/laptop: two");

  EXPECT_FALSE(second->process(*alice, crypto::Bytes{1, 2, 3}));
  EXPECT_EQ(alice->resident_bytes(), 0u);
  auto third = alice->conversation(group->group_id());
  ASSERT_TRUE(third);
  const crypto::Bytes three = zolt_core::testing::send(*alice, *third, "three");
  EXPECT_EQ(zolt_core::testing::read(*bob, *joined, three), "alice@example.org/laptop: three");
}

}  // namespace store_source
