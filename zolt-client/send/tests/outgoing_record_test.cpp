// The handshakes kept to resend, as a state file written earlier holds them: they read the same
// and are written back byte for byte.

#include <gtest/gtest.h>

#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/send/outgoing.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client {
namespace {

// Puts a stored list of handshakes into the engine's client records as raw text, reads it through
// kOutgoingRecord, writes it back and compares the bytes. This ties the field names, their order
// and the omission of empty fields to what is already on disk. It ends by forgetting the
// handshakes.
TEST(OutgoingRecord, AStoredRecordReadsTheSameAndIsWrittenBackUnchanged) {
  auto engine = CoreMls::create("alice@home.test/laptop");
  ASSERT_TRUE(engine) << engine.error().to_string();
  State state;
  state.device_id = "alice@home.test/laptop";
  state.mls = *engine;
  const std::string id = "00112233445566778899aabbccddeeff";
  const std::string stored =
      R"([{"to":["bob@home.test/phone"],"message":"AAEC","commit":{"group":"ABEiM0RVZneImaq7zN3u/w==","epoch":3},)"
      R"("merge":true,"follows":false},{"to":["carol@home.test/desk"],"message":"AwQ=","merge":false,"follows":true}])";
  ASSERT_TRUE(state.mls->put_client_record("outgoing/" + id, crypto::view(stored)));
  EXPECT_TRUE(has_unsent_handshakes(state, id));
  EXPECT_FALSE(has_unsent_handshakes(state, std::string(32, 'a')));

  // The last two members are missing from the stored text and must read as empty.
  Outgoing commit{
      {"bob@home.test/phone"}, "AAEC", net::GroupEpoch{"ABEiM0RVZneImaq7zN3u/w==", 3}, true, false, {}, {}};
  // A record without "commit" reads as no commit, and writing it must leave the field out again.
  Outgoing welcome{{"carol@home.test/desk"}, "AwQ=", std::nullopt, false, true, {}, {}};
  auto list = kOutgoingRecord.read(state.mls.get(), id);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Outgoing>{commit, welcome}));

  // Erased first, so the bytes compared below can only come from the write.
  state.mls->erase_client_record("outgoing/" + id);
  kOutgoingRecord.write(state.mls.get(), *list, id);
  auto written = state.mls->client_record("outgoing/" + id);
  ASSERT_TRUE(written);
  EXPECT_EQ(std::string(written->begin(), written->end()), stored);

  forget_handshakes(state, id);
  EXPECT_FALSE(has_unsent_handshakes(state, id));
}

}  // namespace
}  // namespace zolt_client
