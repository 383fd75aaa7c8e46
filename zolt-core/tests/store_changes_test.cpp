// The key store's changes since a mark: what a save of only the changed entries relies on.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "zolt_core/key_store.hpp"

namespace {

using namespace zolt_core;

crypto::ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string str(crypto::ByteView b) {
  return std::string(b.begin(), b.end());
}

// The entries as a save that applies every answer would hold them.
using Copy = std::map<std::string, std::string>;

void apply_changes(Copy& copy, const StoreChanges& ch) {
  if (ch.whole) copy.clear();
  for (const auto& c : ch.changed)
    if (c.value)
      copy[str(c.key)] = str(*c.value);
    else
      copy.erase(str(c.key));
}

Copy contents(const KeyStore& store) {
  auto all = store.changes_since(std::nullopt);
  EXPECT_TRUE(all && all->whole);
  Copy out;
  if (all) apply_changes(out, *all);
  return out;
}

std::vector<std::string> keys(const StoreChanges& ch) {
  std::vector<std::string> out;
  for (const auto& c : ch.changed) out.push_back(str(c.key));
  return out;
}

TEST(StoreChanges, NamesOnlyTheEntriesWrittenOrErasedSinceTheMark) {
  KeyStore store;
  ASSERT_TRUE(store.put(view("a"), view("1")));
  ASSERT_TRUE(store.put(view("b"), view("2")));
  ASSERT_TRUE(store.put(view("c"), view("3")));
  auto first = store.changes_since(store.origin());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->whole);
  EXPECT_EQ(keys(*first), (std::vector<std::string>{"a", "b", "c"}));

  // Nothing since: nothing named.
  auto none = store.changes_since(first->mark);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->whole);
  EXPECT_TRUE(none->changed.empty());
  EXPECT_EQ(none->mark, first->mark);

  ASSERT_TRUE(store.put(view("c"), view("33")));
  ASSERT_TRUE(store.erase(view("a")));
  ASSERT_TRUE(store.erase(view("zz")));  // never held: no change
  ASSERT_TRUE(store.put(view("d"), view("4")));
  ASSERT_TRUE(store.erase(view("d")));  // written and erased again: erased
  auto next = store.changes_since(first->mark);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->whole);
  ASSERT_EQ(keys(*next), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_FALSE(next->changed[0].value);
  EXPECT_EQ(str(*next->changed[1].value), "33");
  EXPECT_FALSE(next->changed[2].value);
}

TEST(StoreChanges, AMarkItCannotAnswerGetsEveryEntry) {
  KeyStore store, other;
  ASSERT_TRUE(store.put(view("a"), view("1")));
  ASSERT_TRUE(store.put(view("b"), view("2")));
  const StoreMark m1 = store.changes_since(store.origin())->mark;
  ASSERT_TRUE(store.put(view("c"), view("3")));
  const StoreMark m2 = store.changes_since(m1)->mark;

  struct Case {
    const char* name;
    std::optional<StoreMark> since;
  };
  store.changes_kept(m2);
  const Case cases[] = {
      {"no mark", std::nullopt},
      {"another store's", other.origin()},
      {"from before the changes let go", m1},
      {"from a later point than the store reached", StoreMark{m2.store, m2.at + 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store.changes_since(c.since);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->whole);
    EXPECT_EQ(keys(*got), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(got->mark, m2);
  }
  // The kept mark itself still answers what came after it.
  ASSERT_TRUE(store.put(view("b"), view("22")));
  auto after = store.changes_since(m2);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->whole);
  EXPECT_EQ(keys(*after), (std::vector<std::string>{"b"}));

  // A restore makes it another store: no earlier mark describes it.
  const StoreMark before = after->mark;
  auto blob = other.export_blob();
  ASSERT_TRUE(blob);
  ASSERT_TRUE(store.restore_blob(*blob));
  EXPECT_NE(store.origin().store, before.store);
  auto restored = store.changes_since(before);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->whole);
  EXPECT_TRUE(restored->changed.empty());
  auto from_origin = store.changes_since(store.origin());
  ASSERT_TRUE(from_origin);
  EXPECT_FALSE(from_origin->whole);
  EXPECT_TRUE(from_origin->changed.empty());
}

// A save that applies each answer and keeps some of its marks, others not (its transaction
// rolled back: it asks from its older mark again), always holds the store.
TEST(StoreChanges, ACopyKeptByItsChangesFollowsEveryChange) {
  std::mt19937 rng(49);
  KeyStore store;
  Copy saved;
  std::optional<StoreMark> mark;
  for (int step = 0; step < 3000; ++step) {
    const std::string key = "k" + std::to_string(rng() % 40);
    switch (rng() % 8) {
      case 0:
        ASSERT_TRUE(store.erase(view(key)));
        break;
      case 1: {
        // A save: applied to a scratch copy, kept only when its commit holds.
        auto ch = store.changes_since(mark);
        ASSERT_TRUE(ch);
        Copy next = saved;
        apply_changes(next, *ch);
        ASSERT_EQ(next, contents(store)) << "step " << step;
        if (rng() % 4 != 0) {
          saved = std::move(next);
          mark = ch->mark;
          if (rng() % 2) store.changes_kept(ch->mark);
        }
        break;
      }
      default:
        ASSERT_TRUE(store.put(view(key), view(std::string(rng() % 20, 'v') + std::to_string(step))));
    }
  }
}

// Changes never kept stay bounded: past the bound they are let go and the next ask is whole.
TEST(StoreChanges, ChangesNeverKeptAreLetGoPastABound) {
  KeyStore store;
  const StoreMark origin = store.origin();
  for (int i = 0; i < 6000; ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(store.put(view(key), view("v")));
    ASSERT_TRUE(store.erase(view(key)));
  }
  auto got = store.changes_since(origin);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->whole);
  EXPECT_TRUE(got->changed.empty());
  ASSERT_TRUE(store.put(view("last"), view("v")));
  auto after = store.changes_since(got->mark);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->whole);
  EXPECT_EQ(keys(*after), (std::vector<std::string>{"last"}));
}

}  // namespace
