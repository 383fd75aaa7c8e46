// Devices that receive the same meta changes and directory snapshots, each in its own order and
// some twice, end with the same conversation details and the same directory.

#include <random>

#include "support.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/meta.hpp"

namespace team_test {
namespace {

// Few stamps and values, so that ties are common.
payload::Meta random_meta(std::mt19937& rng) {
  const std::vector<std::string> words = {"a", "b", "ab", "B", ""};
  // The modulo keeps the draw in 0..n-1, so every index built from it stays in range.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  payload::Meta m;
  // Indexes 0..3 leave out the empty string, so a title is never empty, while a topic may be.
  m.title = words[pick(4)];
  // Stamps run from kNow - 10 to kNow - 7; twelve metas over four stamps means at least three
  // share one.
  m.ts = kNow - 10 + pick(4);
  if (pick(2)) m.topic = words[pick(words.size())];
  if (pick(2)) m.archived = pick(2) == 1;
  if (pick(3) == 0) m.kind = pick(2) ? ConvKind::group : ConvKind::direct;
  // The set names all six fields whether or not the draws gave them a value, so a field can be
  // listed without one.
  if (pick(2)) {
    m.set = {"title", "topic", "archived", "kind", "public", "team"};
    if (pick(2)) m.public_ = pick(2) == 1;
    if (pick(2)) m.team = pick(2) ? kTeam : "";
  }
  return m;
}

nlohmann::json random_entry(std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Braced initializers evaluate left to right, so the draws happen in a fixed order.
  return {{"id", hex_id("123"[pick(3)])}, {"name", std::string(1, "xyz"[pick(3)])},
          {"topic", pick(2) ? "" : "t"},  {"public", true},
          {"archived", pick(2) == 1},     {"default", pick(2) == 1},
          {"members", pick(3)},           {"ts", kNow - 5 + pick(3)}};
}

class Convergence : public TeamTest {
 protected:
  // All simulated devices take turns in one state, so this must run before each or the previous
  // one's results would leak in.
  void reset() {
    state.conversations.clear();
    state.messages.clear();
    with_group(kConv, ConvKind::group, {std::string(kMyDevice), std::string(kBobPhone)});
    with_group(kTeam, ConvKind::team, {std::string(kMyDevice), std::string(kBobPhone)});
  }
  std::string details() const {
    const auto& c = state.conversations.at(kConv);
    // Stamps are compared too, so equal values with different stamps still fail. The "-" keeps a
    // missing team apart from the empty one random_meta can send.
    nlohmann::json j = {{"title", c.title},    {"topic", c.topic},    {"archived", c.archived},
                        {"kind", int(c.kind)}, {"public", c.public_}, {"team", c.team.value_or("-")},
                        {"stamps", c.meta_ts}};
    return j.dump();
  }
  std::string directory() const {
    std::string out;
    for (const auto& [id, e] : state.conversations.at(kTeam).team_dir) out += e.to_value().dump();
    return out;
  }
};

TEST_F(Convergence, AnyOrderWithRepeatsGivesTheSameDetailsAndDirectory) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    std::vector<payload::Meta> metas;
    for (int i = 0; i < 12; ++i) metas.push_back(random_meta(rng));
    std::vector<std::vector<nlohmann::json>> snapshots;
    // Both entries draw from three ids, so one snapshot can hold the same id twice.
    for (int i = 0; i < 6; ++i) snapshots.push_back({random_entry(rng), random_entry(rng)});

    std::optional<std::string> first_details, first_directory;
    for (int device = 0; device < 4; ++device) {
      reset();
      auto order = metas;
      // Appended before the shuffle, so a repeat can land anywhere among the 15 deliveries.
      order.insert(order.end(), metas.begin(), metas.begin() + 3);  // some delivered twice
      // The generator runs on between devices, giving each its own order.
      std::shuffle(order.begin(), order.end(), rng);
      for (const auto& m : order)
        team::workspace_mode::apply_meta({state, kConv, std::string(kBobPhone), std::string(kBob)}, m);
      auto snaps = snapshots;
      snaps.push_back(snapshots.front());
      std::shuffle(snaps.begin(), snaps.end(), rng);
      for (const auto& s : snaps)
        team::apply_directory({state, kTeam, std::string(kBobPhone), std::string(kBob)}, s, {}, {});

      // The first device is the reference: the test demands agreement, not a particular winner.
      if (!first_details) {
        first_details = details();
        first_directory = directory();
        continue;
      }
      EXPECT_EQ(details(), *first_details) << "seed " << seed << " device " << device;
      EXPECT_EQ(directory(), *first_directory) << "seed " << seed << " device " << device;
    }
  }
}

}  // namespace
}  // namespace team_test
