// The fuzz target's seed corpus opens as each seed says, the same bytes on every run: otherwise
// the fuzzer would again start from envelopes that never pass the HPKE layers.
#include "seeds.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace zolt_drop;

TEST(FuzzSeeds, EachOpensAsItSaysAtTheFuzzTime) {
  auto seeds = fuzz::seeds();
  std::set<std::string> names;
  std::size_t opened = 0;
  for (const auto& seed : seeds) {
    EXPECT_TRUE(names.insert(seed.name).second) << seed.name;
    auto got = open(fuzz::recipient(), seed.envelope, fuzz::kNow);
    if (seed.opened) {
      ASSERT_TRUE(got) << seed.name << ": " << got.error();
      EXPECT_EQ(crypto::Bytes(got->begin(), got->end()), *seed.opened) << seed.name;
      ++opened;
    } else {
      ASSERT_FALSE(got) << seed.name;
      EXPECT_EQ(got.error(), seed.opened.error()) << seed.name;
    }
  }
  EXPECT_GE(opened, 4u);  // the corpus is mostly authentic, readable envelopes
  // Expired and broken seeds still pass the AEAD: under another key they cannot open at all.
  auto other = KeyPair::generate().value();
  for (const auto& seed : seeds) EXPECT_EQ(open(other, seed.envelope, 0).error(), DropError::CannotOpen{});
}

TEST(FuzzSeeds, AreTheSameOnEveryRun) {
  auto first = fuzz::seeds(), second = fuzz::seeds();
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].envelope, second[i].envelope);
}

}  // namespace
