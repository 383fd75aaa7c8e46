// The restore of a fresh device from the backup an enabled device made, against the loopback test
// server: the history comes back, the phrase is taken over, the contacts' devices are asked to add
// the device back; a file that does not open, or names another account, changes nothing.

#include "zolt_client/restore/restore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "support.hpp"
#include "zolt_client/backup/backup.hpp"
#include "zolt_client/backup/keys.hpp"
#include "zolt_client/backup/phrase.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/texts.hpp"

namespace {

using integration::Device;
using zolt_client::Error;
namespace backup = zolt_client::backup;
namespace net = zolt_client::net;

std::string joined(const std::vector<zolt_client::KeyText>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w.view();
  }
  return out;
}

// Every file of the device's folder with its bytes: what a refused restore must leave alone.
std::map<std::string, std::string> files_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[e.path().string()] = bytes.str();
  }
  return out;
}

class Restore : public integration::PairInGroup {
 protected:
  template <class F>
  auto on(const Device& d, F f) {
    // As the command or the round's step does: the lock released at the operation's waits.
    std::lock_guard lock(d.handle.state->lock);
    zolt_client::ReleaseAtNetwork release(d.state());
    return f(d.state(), d.client());
  }
  void SetUp() override {
    PairInGroup::SetUp();
    if (HasFatalFailure()) return;
    // As a conversation started from the page holds them: the user ids, sorted, own included.
    std::vector<std::string> members{alice.state().my_user_id(), bob.state().my_user_id()};
    std::sort(members.begin(), members.end());
    alice.state().conversations[conversation].members = members;
    for (int n = 0; n < 3; ++n) {
      zolt_client::Message m;
      m.id = "m" + std::to_string(n);
      m.from = alice.id();
      m.mine = true;
      m.ts = 1000 + static_cast<std::uint64_t>(n);
      m.body = "before the loss " + std::to_string(n);
      alice.state().messages.append(conversation, std::move(m));
    }
    auto words = backup::enable(alice.handle, false);
    ASSERT_TRUE(words) << words.error().to_string();
    phrase = joined(*words);
    // The account's new device after every other one was lost.
    fresh = integration::enroll_or_fail(*server, alice.id().substr(0, alice.id().find('@')), "phone");
    ASSERT_TRUE(fresh.handle.state);
  }

  std::expected<zolt_client::restore::RestoreSummary, Error> restore(const Device& d,
                                                                     std::string_view words) {
    return on(d, [&](auto& s, auto& c) { return zolt_client::restore::from_backup(s, c, words); });
  }
  // Replaces the account's server copy with `file`, signed by the key the phrase derives.
  void put_file(const crypto::Bytes& file) {
    auto words = backup::parse_phrase(phrase);
    ASSERT_TRUE(words);
    auto keys = backup::derive_keys(*words);
    ASSERT_TRUE(keys);
    const std::string account = alice.state().my_user_id();
    net::Headers headers{
        {"x-zolt-recovery-key", keys->public_text()},
        {"x-zolt-recovery-sig", zolt_proto::b64_encode(crypto::ed25519_sign(
                                    keys->signing.seed, zolt_proto::backup_put_message(account, file)))}};
    auto reply = net::signed_raw(alice.client(), "PUT", "/v1/backup", file, headers);
    ASSERT_TRUE(reply) << reply.error().to_string();
    ASSERT_TRUE(net::is_success(reply->status)) << reply->status;
  }
  crypto::Bytes server_file() {
    auto reply = net::signed_raw(alice.client(), "GET", "/v1/backup", crypto::Bytes{});
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->body : crypto::Bytes{};
  }
  crypto::SecretBytes enc() {
    auto keys = backup::derive_keys(*backup::parse_phrase(phrase));
    return keys->enc;
  }

  std::string phrase;
  Device fresh;
};

TEST_F(Restore, AFreshDeviceGetsTheHistoryThePhraseAndAsksTheContactsBack) {
  ASSERT_TRUE(integration::take_inbox(bob));  // the announcement is not what this test reads
  const std::uint64_t before = zolt_proto::unix_now();
  auto done = restore(fresh, phrase);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->conversations, 1u);
  EXPECT_EQ(done->messages, 3u);
  EXPECT_EQ(done->rejoin_requested, 1u);
  EXPECT_GE(done->backup_created, before - 5);

  zolt_client::State& s = fresh.state();
  ASSERT_TRUE(s.conversations.contains(conversation));
  EXPECT_FALSE(s.conversations.at(conversation).active);  // no group here until a contact re-adds it
  ASSERT_EQ(s.messages.list(conversation).size(), 3u);
  EXPECT_EQ(s.messages.list(conversation)[2].body, "before the loss 2");
  ASSERT_TRUE(s.backup.phrase);
  EXPECT_EQ(joined(s.backup.phrase->words), phrase);
  EXPECT_TRUE(s.backup.announced.empty());
  EXPECT_GE(s.backup.last, before);
  EXPECT_GE(s.backup.checked, before);
  EXPECT_FALSE(s.backup.upload_pending());

  // Saved: a restart finds the history and the phrase.
  auto again = integration::reopen(fresh);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state().messages.list(conversation).size(), 3u);
  EXPECT_TRUE(again->state().backup.phrase);

  // Bob's device got one request, signed by the key alice announced, for this device.
  auto keys = backup::derive_keys(*backup::parse_phrase(phrase));
  auto items = integration::take_inbox(bob);
  ASSERT_TRUE(items) << items.error().to_string();
  std::vector<zolt_client::Rejoin> requests;
  for (const auto& item : *items) {
    auto bytes = zolt_proto::b64_decode(item.payload);
    ASSERT_TRUE(bytes);
    if (auto r = zolt_client::Rejoin::from_payload(*bytes)) requests.push_back(*r);
  }
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].conversation, conversation);
  EXPECT_EQ(requests[0].attestation, s.attestation);
  EXPECT_EQ(requests[0].tries, 0);
  auto sig = zolt_proto::b64_decode(requests[0].sig);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::ed25519_verify(keys->signing.public_key,
                                     zolt_proto::rejoin_message(conversation, s.attestation), *sig));
  // Alice's laptop, a member device too, was asked as well; the phone itself was not.
  auto own = integration::take_inbox(alice);
  ASSERT_TRUE(own);
  bool laptop_asked = false;
  for (const auto& item : *own)
    if (auto bytes = zolt_proto::b64_decode(item.payload); bytes && zolt_client::Rejoin::from_payload(*bytes))
      laptop_asked = true;
  EXPECT_TRUE(laptop_asked);
}

TEST_F(Restore, AFileThatDoesNotOpenOrNamesAnotherAccountChangesNothing) {
  const std::string account = alice.state().my_user_id();
  const crypto::Bytes good = server_file();
  ASSERT_GT(good.size(), backup::kFileOverhead);
  crypto::Bytes flipped = good;
  flipped[flipped.size() / 2] ^= 0x01;
  const crypto::Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() - 1));
  const crypto::Bytes stub(good.begin(), good.begin() + 20);

  // A proper file of this phrase whose contents name another account.
  zolt_client::Plain other;
  other.account = "someone@zolt.test";
  other.created = 5;
  other.bundle.conversations["ab"].active = true;
  auto other_plain = backup::seal(enc(), account, other.serialize());
  ASSERT_TRUE(other_plain);
  // The same contents sealed for another account's slot.
  zolt_client::Plain mine;
  mine.account = account;
  auto other_slot = backup::seal(enc(), "someone@zolt.test", mine.serialize());
  ASSERT_TRUE(other_slot);
  // Not the account's name in letter case only.
  zolt_client::Plain upper;
  upper.account = account;
  upper.account[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper.account[0])));
  auto upper_file = backup::seal(enc(), account, upper.serialize());
  ASSERT_TRUE(upper_file);
  zolt_client::Plain newer;
  newer.account = account;
  newer.bundle.v = 2;
  auto newer_file = backup::seal(enc(), account, newer.serialize());
  ASSERT_TRUE(newer_file);
  auto junk = backup::seal(enc(), account, crypto::SecretBytes{'{', '}', 'x'});
  ASSERT_TRUE(junk);

  const std::string other_phrase = joined(backup::new_phrase());
  const std::string does_not_open = "this recovery phrase does not open the backup";
  const std::string another = "protocol: backup is for another account or a newer version";
  struct Case {
    const char* name;
    crypto::Bytes file;
    std::string words;
    std::string error;
  } cases[] = {
      {"another phrase", good, other_phrase, does_not_open},
      {"a flipped byte", flipped, phrase, does_not_open},
      {"cut short by a byte", cut, phrase, does_not_open},
      {"cut to less than a file", stub, phrase, "protocol: not a ZOLT backup"},
      {"sealed for another account", *other_slot, phrase, does_not_open},
      {"naming another account", *other_plain, phrase, another},
      {"naming the account in other letter case", *upper_file, phrase, another},
      {"a newer bundle", *newer_file, phrase, another},
      {"not its record", *junk, phrase, "protocol: backup contents"},
      {"a phrase that is not one", good, "abandon abandon", "a recovery phrase has 24 words; found 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(c.file);
    const auto conversations = fresh.state().conversations;
    const auto messages = fresh.state().messages;
    const auto kept = fresh.state().backup;
    // The log's copy into the database after a quiet moment may land at any time: it is done
    // first, so that the files compared are the ones only the restore could change.
    if (auto db = fresh.handle.state->committed.database()) {
      ASSERT_TRUE(db->checkpoint(true));
    }
    const auto on_disk = files_of(fresh.dir);
    auto done = restore(fresh, c.words);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), c.error);
    EXPECT_EQ(fresh.state().conversations, conversations);
    EXPECT_EQ(fresh.state().messages, messages);
    EXPECT_EQ(fresh.state().backup, kept);
    EXPECT_EQ(files_of(fresh.dir), on_disk);
  }
  auto none = bob.state().my_user_id();
  auto lonely = on(bob, [&](auto& s, auto& c) { return zolt_client::restore::from_backup(s, c, phrase); });
  ASSERT_FALSE(lonely);
  EXPECT_EQ(lonely.error().to_string(), none + " has no backup");
}

}  // namespace

namespace {

// A refused or lost answer on the way: a restore that fails leaves the device's folder and state
// as they were, with the error's text; one that goes on leaves them whole (the history and the
// phrase are there after a restart), counting only the requests the server took.
TEST_F(Restore, ARefusedOrLostAnswerLeavesTheDeviceUnchangedOrWhole) {
  struct Case {
    const char* what;
    nlohmann::json fault;
    std::string error;  // empty: the restore goes through
    std::uint64_t requested;
  };
  const Case cases[] = {
      {"the backup refused for a while",
       {{"path", "/v1/backup"}, {"status", 503}, {"error", "busy"}},
       "server error 503: busy",
       0},
      {"the backup's reply cut before its body",
       {{"path", "/v1/backup"}, {"action", "cut_body"}},
       "network: the backup could not be read whole",
       0},
      {"the backup's connection closed under the request",
       {{"path", "/v1/backup"}, {"action", "cut"}, {"count", 5}},
       "network: ",
       0},
      {"the rejoin request refused", {{"path", "/v1/send"}, {"status", 503}}, "", 0},
      {"the rejoin request's answer lost", {{"path", "/v1/send"}, {"action", "cut_served"}}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto conversations = fresh.state().conversations;
    const auto messages = fresh.state().messages;
    const auto kept = fresh.state().backup;
    const auto on_disk = files_of(fresh.dir);
    server->fault(c.fault);
    auto done = restore(fresh, phrase);
    server->clear_faults();
    if (!c.error.empty()) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().to_string().starts_with(c.error)) << done.error().to_string();
      EXPECT_EQ(fresh.state().conversations, conversations);
      EXPECT_EQ(fresh.state().messages, messages);
      EXPECT_EQ(fresh.state().backup, kept);
      EXPECT_EQ(files_of(fresh.dir), on_disk);
      continue;
    }
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->rejoin_requested, c.requested);
    auto again = integration::reopen(fresh);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->state().messages.list(conversation).size(), 3u);
    ASSERT_TRUE(again->state().backup.phrase);
    EXPECT_EQ(joined(again->state().backup.phrase->words), phrase);
    fresh = std::move(*again);
  }
  // With the server answering again the restore goes through and asks the contacts.
  auto done = restore(fresh, phrase);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->rejoin_requested, 1u);
}

}  // namespace
