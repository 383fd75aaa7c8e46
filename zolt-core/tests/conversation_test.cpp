// Groups of real engines in one process: adding, removing, messaging, pending commits, past
// epochs, the exporter, and engines restored in the middle of a conversation.
#include <algorithm>

#include "support.hpp"

namespace {

using namespace zolt_core;
using namespace zolt_core::testing;
using crypto::Bytes;

// The names sort as laptop, phone, bob, while the leaves are filled as laptop, bob, phone. Tests
// can thus tell a sorted list from one in leaf order.
constexpr const char* kLaptop = "alice@example.org/laptop";
constexpr const char* kPhone = "alice@example.org/phone";
constexpr const char* kBob = "bob@example.net/desk";

// Two accounts, three devices: alice's laptop makes the group and adds bob and her phone.
class ThreeDevices : public ::testing::Test {
 protected:
  MlsEngine laptop = engine(kLaptop), phone = engine(kPhone), bob = engine(kBob);
  std::optional<Conversation> lc, pc, bc;

  // The commit reports epoch 0, the one it was made in; merging it takes the laptop to epoch 1.
  // Bob and the phone join from the same welcome and start at epoch 1, so each test begins with
  // three members in step.
  void SetUp() override {
    lc = laptop.create_conversation().value();
    auto out = lc->add_members(laptop, {key_package(bob), key_package(phone)});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->epoch, 0u);
    ASSERT_TRUE(lc->merge_pending(laptop));
    bc = bob.join(*out->welcome).value();
    pc = phone.join(*out->welcome).value();
  }
  // A seat only points at the fixture's engine and conversation, so calls through it change the
  // fixture's own state. The conversation must already be set.
  Seat L() { return {&laptop, &*lc}; }
  Seat P() { return {&phone, &*pc}; }
  Seat B() { return {&bob, &*bc}; }
  // Label, context and length are fixed, so two results differ only when the group secrets behind
  // them differ.
  crypto::SecretBytes exported(Seat s) {
    return s.engine->export_secret(*s.conversation, "test", crypto::view("ctx"), 32).value();
  }
};

TEST_F(ThreeDevices, MessagesReachEveryOtherMember) {
  EXPECT_EQ(lc->epoch(), 1u);
  EXPECT_EQ(bc->epoch(), 1u);
  std::vector<std::string> all{kLaptop, kPhone, kBob};
  // All three handles must give the same sorted list, whichever leaf each of them holds.
  for (auto s : {L(), P(), B()}) EXPECT_EQ(s.conversation->members(), all);
  Bytes m = send(bob, *bc, "hello");
  EXPECT_EQ(read(laptop, *lc, m), std::string(kBob) + ": hello");
  EXPECT_EQ(read(phone, *pc, m), std::string(kBob) + ": hello");
  // The phone has already read this message once, and its key is not usable a second time. rfind
  // with position 0 tests that the text starts with the prefix.
  EXPECT_EQ(read(phone, *pc, m).rfind("error: mls: ", 0), 0u);  // no replay
  // Every message is a PrivateMessage padded to 256-byte blocks.
  auto decoded = mls::deserialize<mls::MlsMessage>(m, "m").value();
  // The padded content is a multiple of 256 bytes and the authentication tag adds 16, which leaves
  // a remainder of 16.
  EXPECT_EQ(std::get<mls::PrivateMessage>(decoded.body).ciphertext.size() % 256, 16u);
  auto keys = lc->member_keys();
  ASSERT_EQ(keys.size(), 3u);
  // These entries follow leaf order, so bob is at index 1 here although he sorts last in
  // members().
  EXPECT_EQ(keys[0].identity, kLaptop);
  EXPECT_EQ(keys[0].signature_key, laptop.signature_public_key());
  EXPECT_EQ(keys[1].identity, kBob);
  // One member's key, looked up alone, is the one its leaf holds; a stranger has none.
  for (const auto& k : keys) EXPECT_EQ(lc->member_key(k.identity), k.signature_key) << k.identity;
  EXPECT_FALSE(lc->member_key("mallory@example.org/x"));
}

TEST_F(ThreeDevices, RemovalOfAnotherAndOfSelf) {
  // Bob's commit stays pending on his side while the others process it. He never processes his own
  // commit; merge_pending below moves him to the new epoch.
  auto out = bc->remove_members(bob, {kPhone});
  ASSERT_TRUE(out) << out.error();
  auto at_phone = pc->process(phone, out->commit);
  ASSERT_TRUE(at_phone) << at_phone.error();
  EXPECT_TRUE(std::holds_alternative<Processed::Removed>(at_phone->kind));
  EXPECT_EQ(at_phone->sender, kBob);
  EXPECT_FALSE(pc->active());
  auto at_laptop = lc->process(laptop, out->commit);
  ASSERT_TRUE(at_laptop);
  auto* members = std::get_if<Processed::Members>(&at_laptop->kind);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->members, (std::vector<std::string>{kLaptop, kBob}));
  ASSERT_TRUE(bc->merge_pending(bob));
  Bytes m = send(laptop, *lc, "phone is gone");
  EXPECT_EQ(read(bob, *bc, m), std::string(kLaptop) + ": phone is gone");
  EXPECT_EQ(read(phone, *pc, m).rfind("error: ", 0), 0u);
  // A removed device keeps its handle, but exporting and merging through it fail. Forgetting still
  // works, and after that the engine no longer knows the group id.
  EXPECT_EQ(phone.export_secret(*pc, "x", {}, 32).error().kind(), CoreError::Kind::Mls);
  EXPECT_FALSE(pc->merge_pending(phone));
  ASSERT_TRUE(phone.forget_conversation(*pc));
  EXPECT_EQ(phone.conversation(lc->group_id()).error().kind(), CoreError::Kind::NoSuchConversation);
}

// One commit that removes the phone and adds carol: carol takes the phone's leaf, and the phone
// is still told it was removed.
TEST_F(ThreeDevices, RemovalWhoseLeafIsRefilledInTheSameCommit) {
  MlsEngine carol = engine("carol@example.org/x");
  auto kp = check_key_package(laptop.provider(), key_package(carol));
  ASSERT_TRUE(kp) << kp.error();
  mls::LeafIndex phone_leaf = pc->group().own_leaf();
  // The commit is made on the library's group directly, so that the add and the remove share one
  // commit. The engine's config has to be set by hand on this path.
  lc->group().set_config(laptop.group_config());
  auto made = lc->group().commit({*kp}, {phone_leaf}, true);
  ASSERT_TRUE(made) << made.error().text;
  Bytes commit = mls::serialize(made->commit);
  auto at_phone = pc->process(phone, commit);
  ASSERT_TRUE(at_phone) << at_phone.error();
  // After this commit the phone's leaf is occupied again, by carol, so an occupied leaf cannot be
  // taken as proof that the phone is still a member.
  EXPECT_TRUE(std::holds_alternative<Processed::Removed>(at_phone->kind));
  EXPECT_EQ(at_phone->sender, kLaptop);
  EXPECT_FALSE(pc->active());
  auto at_bob = bc->process(bob, commit);
  ASSERT_TRUE(at_bob) << at_bob.error();
  ASSERT_TRUE(std::holds_alternative<Processed::Members>(at_bob->kind));
  ASSERT_TRUE(lc->merge_pending(laptop));
  auto cc = carol.join(mls::serialize(*made->welcome));
  ASSERT_TRUE(cc) << cc.error();
  // The removal blanks the leaf before the add fills it, so carol gets the same index the phone
  // had.
  EXPECT_EQ(cc->group().own_leaf(), phone_leaf);
  EXPECT_EQ(read(carol, *cc, send(bob, *bc, "welcome carol")), std::string(kBob) + ": welcome carol");
}

TEST_F(ThreeDevices, RemoveNamesTheMissingIdentity) {
  // Bob is a member and carol is not. One unknown name fails the whole call, and no commit for bob
  // alone is left pending.
  auto r = lc->remove_members(laptop, {kBob, "carol@example.org/x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "carol@example.org/x is not a member of this conversation");
  EXPECT_FALSE(lc->has_pending_commit());
  // Empty lists are refused as well, for removing and for adding.
  EXPECT_EQ(lc->remove_members(laptop, {}).error().kind(), CoreError::Kind::Mls);
  EXPECT_EQ(lc->add_members(laptop, {}).error().kind(), CoreError::Kind::Mls);
}

TEST_F(ThreeDevices, PendingCommitIsConfirmedOrDiscarded) {
  MlsEngine carol = engine("carol@example.org/x");
  Bytes kp = key_package(carol);
  // This commit is kept for later: it is discarded below, yet its bytes are still offered to bob
  // at the end.
  auto first = lc->add_members(laptop, {kp});
  ASSERT_TRUE(first);
  for (auto again :
       {lc->add_members(laptop, {kp}), lc->remove_members(laptop, {kBob}), lc->self_update(laptop)})
    EXPECT_EQ(again.error().display(), "a commit is already pending; confirm or discard it first");
  // Other work goes on in the current epoch while the commit waits.
  EXPECT_EQ(read(bob, *bc, send(laptop, *lc, "waiting")), std::string(kLaptop) + ": waiting");
  // Discarding leaves epoch and members as they were before the commit was made.
  ASSERT_TRUE(lc->discard_pending(laptop));
  EXPECT_EQ(lc->epoch(), 1u);
  EXPECT_EQ(lc->members().size(), 3u);
  ASSERT_TRUE(lc->discard_pending(laptop));  // nothing pending: nothing to do

  auto second = lc->add_members(laptop, {kp});
  ASSERT_TRUE(second) << second.error();
  // Both commits start from epoch 1, since the discarded one never moved the group on.
  EXPECT_EQ(second->epoch, first->epoch);
  // The phone and bob process the commit and the laptop merges it, which is why the laptop is at
  // epoch 2 on the next line.
  deliver(*second, L(), {P(), B()});
  EXPECT_EQ(lc->epoch(), 2u);
  auto cc = carol.join(*second->welcome);
  ASSERT_TRUE(cc) << cc.error();
  EXPECT_EQ(lc->members(), (std::vector<std::string>{kLaptop, kPhone, kBob, "carol@example.org/x"}));
  // The discarded commit is refused by the others.
  EXPECT_EQ(bc->process(bob, first->commit).error().kind(), CoreError::Kind::Mls);
  // Bob is at epoch 2 by now and the commit belongs to epoch 1, so the protocol rules turn it
  // down; it is not a decryption failure.
  EXPECT_EQ(bc->process(bob, first->commit).error().mls_class(), mls::Error::Kind::Validation);

  ASSERT_TRUE(lc->merge_pending(laptop));  // nothing pending
  EXPECT_EQ(lc->epoch(), 2u);
  // The pending state lives in the key store: a reloaded handle sees it.
  ASSERT_TRUE(bc->self_update(bob));
  // The handle is loaded afresh from bob's engine and shares nothing in memory with bc, so the
  // pending commit can only come from the store.
  EXPECT_TRUE(bob.conversation(bc->group_id()).value().has_pending_commit());
}

// Two live handles of one conversation: once one of them wrote, a write through the other, loaded
// before it, fails and changes nothing, so the stored conversation stays the first writer's; a
// handle loaded again goes on.
TEST_F(ThreeDevices, AWriteThroughAStaleHandleFails) {
  const Bytes id = bc->group_id();
  // Both handles are loaded at epoch 1. The first then processes the laptop's update and the store
  // moves to epoch 2, which leaves the second one epoch behind.
  Conversation first = bob.conversation(id).value();
  Conversation second = bob.conversation(id).value();
  auto update = lc->self_update(laptop);
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(lc->merge_pending(laptop));
  ASSERT_TRUE(first.process(bob, update->commit));
  EXPECT_EQ(bob.epoch_of(id).value(), 2u);
  auto sent = second.encrypt(bob, crypto::view("from the stale handle"));
  auto processed = second.process(bob, update->commit);
  // Each pointer is null if its call unexpectedly succeeded, so the null check stops the test
  // before an error that does not exist is read.
  for (const CoreError* stale : {sent ? nullptr : &sent.error(), processed ? nullptr : &processed.error()}) {
    ASSERT_NE(stale, nullptr);
    EXPECT_NE(stale->display().find("the group changed since it was loaded"), std::string::npos)
        << stale->display();
  }
  // The epoch is asked from the engine by group id and not from a handle, so it shows that the
  // failed writes left the stored state alone.
  EXPECT_EQ(bob.epoch_of(id).value(), 2u);
  Conversation again = bob.conversation(id).value();
  EXPECT_EQ(read(laptop, *lc, send(bob, again, "after")), std::string(kBob) + ": after");
}

TEST_F(ThreeDevices, ExporterAgreesWithinAnEpoch) {
  // The length field of the MLS key derivation has 16 bits, so 65535 is the largest length it can
  // carry and 65536 is refused.
  EXPECT_EQ(laptop.export_secret(*lc, "test", {}, 65536).error().kind(), CoreError::Kind::Mls);
  auto before = exported(L());
  EXPECT_EQ(exported(P()), before);
  EXPECT_EQ(exported(B()), before);
  // A self update brings in no new member, hence no welcome, but it starts a new epoch with new
  // secrets. The exported value must change and still agree across all three.
  auto update = pc->self_update(phone).value();
  EXPECT_FALSE(update.welcome);
  deliver(update, P(), {L(), B()});
  EXPECT_NE(exported(L()), before);
  EXPECT_EQ(exported(L()), exported(B()));
  EXPECT_EQ(exported(L()), exported(P()));
}

TEST_F(ThreeDevices, FivePastEpochsStillDecrypt) {
  std::vector<Bytes> late;
  // Message i is sent in epoch i + 1 and kept back while the laptop moves the group on. Six rounds
  // take the group from epoch 1 to 7, with one unread message from each of epochs 1 to 6.
  for (int i = 0; i < 6; ++i) {
    late.push_back(send(bob, *bc, "epoch " + std::to_string(lc->epoch())));
    auto out = lc->self_update(laptop).value();
    deliver(out, L(), {P(), B()});
  }
  EXPECT_EQ(lc->epoch(), 7u);
  EXPECT_EQ(read(phone, *pc, late[0]).rfind("error: mls: ", 0), 0u);  // the sixth epoch back is gone
  // At epoch 7 the five past epochs held are 2 to 6, so late[1] to late[5] still open, and late[1]
  // reads "epoch 2".
  for (int i = 1; i < 6; ++i)
    EXPECT_EQ(read(phone, *pc, late[static_cast<std::size_t>(i)]),
              std::string(kBob) + ": epoch " + std::to_string(i + 1));
}

TEST_F(ThreeDevices, LateMessageKeepsItsSenderAfterTheLeafIsReused) {
  // Sent from leaf 1 in epoch 1. Removing bob makes epoch 2 and adding carol makes epoch 3, so the
  // phone reads it two epochs late, when the current tree names carol at that leaf.
  Bytes late = send(bob, *bc, "sent before leaving");
  auto out = lc->remove_members(laptop, {kBob}).value();
  deliver(out, L(), {P()});
  MlsEngine carol = engine("carol@example.org/x");
  auto add = lc->add_members(laptop, {key_package(carol)}).value();
  deliver(add, L(), {P()});
  ASSERT_EQ(lc->member_keys()[1].identity, "carol@example.org/x");  // carol sits in bob's old leaf
  EXPECT_EQ(read(phone, *pc, late), std::string(kBob) + ": sent before leaving");
  // The names survive a restart, and go with the group.
  auto back =
      MlsEngine::restore(kLaptop, laptop.signature_public_key(), laptop.export_state().value()).value();
  // The laptop itself never read the late message, so the restored copy still has the key for it.
  auto rc = back.conversation(lc->group_id()).value();
  EXPECT_EQ(read(back, rc, late), std::string(kBob) + ": sent before leaving");
  ASSERT_TRUE(back.forget_conversation(rc));
  // Every record of the group goes (its state, its epochs' secrets, its names), and nothing else.
  StoreMap before = read_blob(laptop.export_state().value()).value();
  // The restored engine began from the laptop's state, so the two exports can be compared key by
  // key to see what forgetting took away.
  StoreMap after = read_blob(back.export_state().value()).value();
  Bytes id = lc->group_id();
  // A record counts as the group's when the group id's bytes appear anywhere in its key, whatever
  // prefix or suffix surrounds them.
  auto of_group = [&](const Bytes& key) {
    return std::search(key.begin(), key.end(), id.begin(), id.end()) != key.end();
  };
  std::size_t kept = 0;
  for (const auto& entry : before) {
    EXPECT_EQ(after.contains(entry.first), !of_group(entry.first));
    kept += of_group(entry.first) ? 0 : 1;
  }
  // Equal sizes rule out new records. The next check asks that at least three were removed, so the
  // loop cannot pass merely because no key matched the id.
  EXPECT_EQ(after.size(), kept);
  EXPECT_GT(before.size(), kept + 2);
}

TEST_F(ThreeDevices, PublicHandshakeFromAPeerIsRefused) {
  mls::GroupConfig open = bob.group_config();
  // With handshake encryption off, bob's commit leaves as a PublicMessage. The laptop has to
  // refuse it by its own config and stay in epoch 1.
  open.encrypt_handshake = false;
  bc->group().set_config(open);
  auto commit = bc->group().commit({}, {}, true).value();
  ASSERT_TRUE(std::holds_alternative<mls::PublicMessage>(commit.commit.body));
  auto r = lc->process(laptop, mls::serialize(commit.commit));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Mls);
  EXPECT_EQ(lc->epoch(), 1u);
}

TEST_F(ThreeDevices, BadInputLeavesTheGroupUsable) {
  Bytes m = send(bob, *bc, "intact");
  Bytes tampered = m;
  // One bit is flipped near the end, inside the ciphertext, so the message still decodes and fails
  // only at decryption.
  tampered[tampered.size() - 5] ^= 0x40;
  EXPECT_EQ(lc->process(laptop, tampered).error().kind(), CoreError::Kind::Mls);
  // The library's class rides beside the engine's text: a message that does not decrypt is told
  // apart from one the protocol refuses, and the engine's own decoding has no library class.
  EXPECT_EQ(lc->process(laptop, tampered).error().mls_class(), mls::Error::Kind::Crypto);
  // A key package is a well-formed MLSMessage, but not one a group can process. It passes decoding
  // and is refused by the library, hence a class here and none for the three stray bytes.
  EXPECT_EQ(lc->process(laptop, key_package(bob)).error().mls_class(), mls::Error::Kind::Validation);
  EXPECT_EQ(lc->process(laptop, Bytes{1, 2, 3}).error().mls_class(), std::nullopt);
  // One byte short, the ciphertext's length prefix claims more than is left, so decoding fails
  // before the group sees the message.
  EXPECT_EQ(lc->process(laptop, Bytes(m.begin(), m.end() - 1)).error().kind(), CoreError::Kind::Encoding);
  EXPECT_EQ(lc->process(laptop, Bytes{1, 2, 3}).error().kind(), CoreError::Kind::Encoding);
  EXPECT_EQ(lc->process(laptop, {}).error().kind(), CoreError::Kind::Encoding);
  EXPECT_EQ(lc->process(laptop, key_package(bob)).error().kind(), CoreError::Kind::Mls);
  MlsEngine carol = engine("carol@example.org/x");
  auto add = bc->add_members(bob, {key_package(carol)}).value();
  EXPECT_EQ(lc->process(laptop, *add.welcome).error().kind(), CoreError::Kind::Mls);
  // A key package that fails its check stops the whole add.
  Bytes bad_kp = key_package(carol);
  // The altered byte lies in the signature that ends the key package. It is given second, so the
  // good package before it must not lead to a commit of its own.
  bad_kp[bad_kp.size() - 3] ^= 1;
  EXPECT_FALSE(lc->add_members(laptop, {key_package(carol), bad_kp}));
  EXPECT_FALSE(lc->has_pending_commit());
  // The intact message is read last: none of the failures above may have used up its key or moved
  // the group.
  EXPECT_EQ(read(laptop, *lc, m), std::string(kBob) + ": intact");
}

TEST_F(ThreeDevices, RestoredMidConversationDecryptsAndCommits) {
  Bytes waiting = send(laptop, *lc, "sent before the restart");
  // Exported after the laptop sent the message and before bob read it, so the restored engine must
  // be able to derive the key for it from the blob alone.
  auto blob = bob.export_state().value();
  auto restored = MlsEngine::restore(kBob, bob.signature_public_key(), blob);
  ASSERT_TRUE(restored) << restored.error();
  auto rc = restored->conversation(lc->group_id());
  ASSERT_TRUE(rc) << rc.error();
  EXPECT_EQ(read(*restored, *rc, waiting), std::string(kLaptop) + ": sent before the restart");
  auto out = rc->remove_members(*restored, {kPhone});
  ASSERT_TRUE(out) << out.error();
  // Only the laptop gets the commit, because the phone is the one being removed. The restored
  // engine merges its own side.
  deliver(*out, {&*restored, &*rc}, {L()});
  EXPECT_EQ(read(laptop, *lc, send(*restored, *rc, "back")), std::string(kBob) + ": back");
  EXPECT_EQ(exported({&*restored, &*rc}), exported(L()));
}

TEST_F(ThreeDevices, EveryEngineExportsAndRestores) {
  for (auto s : {L(), P(), B()}) {
    auto blob = s.engine->export_state().value();
    auto back = MlsEngine::restore(s.engine->identity(), s.engine->signature_public_key(), blob);
    ASSERT_TRUE(back) << back.error();
    // Restoring and exporting again gives the same bytes. This holds because entries are written
    // in key order, and only as long as restoring adds or changes no record.
    EXPECT_EQ(back->export_state().value(), blob);
    EXPECT_EQ(back->conversation(lc->group_id()).value().members(), lc->members());
  }
}

TEST(Members, SortedWithRepeatsKept) {
  // The two amy engines share an identity but have different signature keys, which is how the test
  // tells them apart.
  MlsEngine z = engine("zed@example.org/a"), a1 = engine("amy@example.org/a"),
            a2 = engine("amy@example.org/a");
  auto c = z.create_conversation().value();
  ASSERT_TRUE(c.add_members(z, {key_package(a1), key_package(a2)}));
  ASSERT_TRUE(c.merge_pending(z));
  EXPECT_EQ(c.members(),
            (std::vector<std::string>{"amy@example.org/a", "amy@example.org/a", "zed@example.org/a"}));
  // Removal takes the first leaf with the identity.
  auto out = c.remove_members(z, {"amy@example.org/a"}).value();
  ASSERT_TRUE(c.merge_pending(z));
  // Leaf 1 held a1 and is now blank. member_keys leaves blank leaves out, so index 1 is a2, which
  // sits in leaf 2.
  EXPECT_EQ(c.member_keys()[1].signature_key, a2.signature_public_key());
  EXPECT_EQ(c.members().size(), 2u);
}

}  // namespace
