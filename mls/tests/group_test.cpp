// Several members of one group in one process, on the X-Wing suite (suite 3 where this build has
// no X-Wing): joins, removals, updates, late and reordered messages, the pending commit and the
// key store.
#include "mls/group.hpp"

#include <gtest/gtest.h>

#include <map>

#include "vector_util.hpp"

namespace {

using namespace mls;

Bytes wire(const MlsMessage& m) {
  return serialize(m);
}
MlsMessage unwire(const Bytes& b) {
  return deserialize<MlsMessage>(b, "MLSMessage").value();
}
std::string text(const SecretBytes& s) {
  return std::string(s.begin(), s.end());
}

CipherSuite pick_suite() {
  CipherSuite x = *CipherSuite::create(kSuiteXWing);
  return x.hpke().available() ? x : *CipherSuite::create(kSuiteX25519ChaCha);
}

struct Client {
  std::string name;
  MemoryKeyStore store;
  SignatureKey signer;
  std::optional<Group> group;

  LeafParams params(const CipherSuite& s) const {
    LeafParams p;
    p.credential.identity = crypto::to_bytes(name);
    p.capabilities.versions = {kMls10};
    p.capabilities.cipher_suites = {s.id()};
    p.capabilities.credentials = {kCredentialBasic};
    p.lifetime = {0, UINT64_MAX};
    return p;
  }
  KeyPackage key_package(const CipherSuite& s) {
    auto kps = create_key_package(s, params(s), signer);
    EXPECT_TRUE(kps);
    EXPECT_TRUE(store_key_package(store, s, *kps));
    return kps->key_package;
  }
  Group& g() { return *group; }
};

class GroupTest : public ::testing::Test {
 protected:
  CipherSuite s = pick_suite();
  GroupConfig config;
  std::vector<std::unique_ptr<Client>> clients;

  void SetUp() override {
    MLS_REQUIRE_HPKE(s);
    for (const char* name : {"alice", "bob", "carol", "dave", "erin", "frank"}) {
      auto c = std::make_unique<Client>();
      c->name = name;
      auto kp = s.generate_signature_key();
      c->signer = {std::move(kp.private_key), std::move(kp.public_key)};
      clients.push_back(std::move(c));
    }
    auto created =
        Group::create(s, crypto::to_bytes("group-1"), clients[0]->params(s), clients[0]->signer, config);
    ASSERT_TRUE(created);
    clients[0]->group = std::move(*created);
    ASSERT_TRUE(clients[0]->g().bind(clients[0]->store));
  }

  Client& at(std::size_t i) { return *clients[i]; }

  // Delivers a commit to every other active member and merges it at the committer.
  void deliver_commit(std::size_t committer, const CommitOutput& out, std::vector<std::size_t> members) {
    Bytes bytes = wire(out.commit);
    for (std::size_t i : members) {
      if (i == committer) continue;
      auto r = at(i).g().process(unwire(bytes));
      ASSERT_TRUE(r) << at(i).name << ": " << r.error().text;
      ASSERT_TRUE(std::holds_alternative<CommitMerged>(r->content));
    }
    ASSERT_TRUE(at(committer).g().merge_pending());
  }

  void join(std::size_t i, const CommitOutput& out) {
    ASSERT_TRUE(out.welcome);
    auto joined = Group::join(at(i).store, std::get<Welcome>(unwire(wire(*out.welcome)).body), config);
    ASSERT_TRUE(joined) << at(i).name << ": " << joined.error().text;
    at(i).group = std::move(*joined);
  }

  void expect_in_sync(std::vector<std::size_t> members) {
    auto reference = at(members[0]).g().export_secret("test", crypto::view("ctx"), 32);
    ASSERT_TRUE(reference);
    for (std::size_t i : members) {
      EXPECT_EQ(at(i).g().epoch(), at(members[0]).g().epoch()) << at(i).name;
      EXPECT_EQ(at(i).g().export_secret("test", crypto::view("ctx"), 32).value(), *reference) << at(i).name;
      EXPECT_EQ(at(i).g().tree(), at(members[0]).g().tree()) << at(i).name;
    }
  }

  // Alice adds bob and carol, then dave and erin.
  void five_members() {
    auto first = at(0).g().commit({at(1).key_package(s), at(2).key_package(s)}, {});
    ASSERT_TRUE(first) << first.error().text;
    deliver_commit(0, *first, {0});
    join(1, *first);
    join(2, *first);
    auto second = at(0).g().commit({at(3).key_package(s), at(4).key_package(s)}, {});
    ASSERT_TRUE(second);
    deliver_commit(0, *second, {0, 1, 2});
    join(3, *second);
    join(4, *second);
    expect_in_sync({0, 1, 2, 3, 4});
  }

  std::string open(std::size_t i, const Bytes& message) {
    auto r = at(i).g().process(unwire(message));
    if (!r) return "error: " + r.error().text;
    return text(std::get<ApplicationMessage>(r->content).data);
  }
};

TEST_F(GroupTest, FiveMembersExchangeMessagesInAnyOrderWithinTolerance) {
  five_members();
  std::vector<Bytes> sent;
  for (int i = 0; i < 8; ++i)
    sent.push_back(wire(at(1).g().encrypt(crypto::view("m" + std::to_string(i))).value()));
  EXPECT_EQ(open(2, sent[7]), "m7");
  EXPECT_EQ(open(2, sent[3]), "m3");
  EXPECT_EQ(open(2, sent[2]), "m2");                    // five behind the newest: still kept
  EXPECT_EQ(open(2, sent[1]).rfind("error: ", 0), 0u);  // six behind: gone
  EXPECT_EQ(open(2, sent[3]).rfind("error: ", 0), 0u);  // replay
  for (std::size_t i : {0u, 3u, 4u})
    for (int k = 7; k >= 3; --k) EXPECT_EQ(open(i, sent[k]), "m" + std::to_string(k));
  // The sender cannot open its own message, and the padding hides the length.
  EXPECT_EQ(open(1, sent[0]).rfind("error: ", 0), 0u);
  EXPECT_EQ(std::get<PrivateMessage>(unwire(sent[0]).body).ciphertext.size() % 256, 16u);
}

// A message too late to open still tells who sent it, in which epoch and with which generation,
// from its sender data alone, and telling it moves no ratchet; so does the sender's own message,
// also one of an epoch before the current one.
TEST_F(GroupTest, AMessageTooLateToOpenStillTellsItsSenderAndGeneration) {
  five_members();
  std::vector<Bytes> sent;
  for (int i = 0; i < 8; ++i)
    sent.push_back(wire(at(1).g().encrypt(crypto::view("m" + std::to_string(i))).value()));
  for (int k = 7; k >= 2; --k) EXPECT_EQ(open(2, sent[k]), "m" + std::to_string(k));
  const std::uint64_t epoch = at(2).g().epoch();
  for (std::size_t reader : {1u, 2u}) {
    auto who = at(reader).g().sent_by(unwire(sent[1]));
    ASSERT_TRUE(who) << who.error().text;
    EXPECT_EQ(who->epoch, epoch);
    EXPECT_EQ(who->leaf, at(1).g().own_leaf());
    EXPECT_EQ(who->generation, 1u);
  }
  EXPECT_EQ(open(2, sent[1]).rfind("error: ", 0), 0u);
  EXPECT_EQ(open(3, sent[1]), "m1") << "telling it took no key";

  auto update = at(2).g().commit({}, {});
  ASSERT_TRUE(update);
  deliver_commit(2, *update, {0, 1, 2, 3, 4});
  auto past = at(4).g().sent_by(unwire(sent[0]));
  ASSERT_TRUE(past) << past.error().text;
  EXPECT_EQ(past->epoch, epoch);
  EXPECT_EQ(past->generation, 0u);
  // Not an application message of this group: nothing to tell.
  EXPECT_FALSE(at(4).g().sent_by(unwire(wire(update->commit))));
}

TEST_F(GroupTest, LateMessageFromAPastEpochStillOpens) {
  five_members();
  Bytes late = wire(at(3).g().encrypt(crypto::view("before the update")).value());
  auto update = at(2).g().commit({}, {});  // carol refreshes her key material
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->welcome);
  deliver_commit(2, *update, {0, 1, 2, 3, 4});
  expect_in_sync({0, 1, 2, 3, 4});
  EXPECT_EQ(open(0, late), "before the update");
  EXPECT_EQ(open(4, late), "before the update");
}

TEST_F(GroupTest, UpdateProposalCommittedByAnotherMember) {
  five_members();
  Bytes proposal = wire(at(3).g().propose_update().value());
  for (std::size_t i : {0u, 1u, 2u, 4u}) {
    auto r = at(i).g().process(unwire(proposal));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(std::holds_alternative<ProposalReceived>(r->content));
  }
  auto commit = at(4).g().commit({}, {});
  ASSERT_TRUE(commit);
  deliver_commit(4, *commit, {0, 1, 2, 3, 4});
  expect_in_sync({0, 1, 2, 3, 4});
  Bytes after = wire(at(3).g().encrypt(crypto::view("with the new leaf")).value());
  EXPECT_EQ(open(0, after), "with the new leaf");
}

TEST_F(GroupTest, RemovedMemberCanNoLongerRead) {
  five_members();
  Client& erin = at(4);
  Group before_removal = erin.g();
  auto remove = at(0).g().commit({}, {4});
  ASSERT_TRUE(remove);
  Bytes commit = wire(remove->commit);
  for (std::size_t i : {1u, 2u, 3u}) ASSERT_TRUE(at(i).g().process(unwire(commit)));
  ASSERT_TRUE(at(0).g().merge_pending());
  auto r = erin.g().process(unwire(commit));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(std::get<CommitMerged>(r->content).removed_self);
  EXPECT_FALSE(erin.g().active());
  expect_in_sync({0, 1, 2, 3});
  EXPECT_EQ(at(0).g().members().size(), 4u);

  Bytes secret_message = wire(at(1).g().encrypt(crypto::view("not for erin")).value());
  EXPECT_EQ(open(4, secret_message), "error: the group is inactive");
  EXPECT_FALSE(before_removal.process(unwire(secret_message)));
  EXPECT_FALSE(erin.g().encrypt(crypto::view("x")));
  EXPECT_EQ(open(2, secret_message), "not for erin");
}

// Removes apply before adds, so the joiner takes the removed member's leaf; the removed member
// must still learn of its removal rather than fail on the path it cannot decrypt.
TEST_F(GroupTest, RemovedMemberWhoseLeafIsRefilledIsTold) {
  five_members();
  auto swap = at(0).g().commit({at(5).key_package(s)}, {4});
  ASSERT_TRUE(swap) << swap.error().text;
  deliver_commit(0, *swap, {0, 1, 2, 3});
  join(5, *swap);
  auto r = at(4).g().process(unwire(wire(swap->commit)));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(std::get<CommitMerged>(r->content).removed_self);
  EXPECT_FALSE(at(4).g().active());
  EXPECT_EQ(at(5).g().own_leaf(), 4u);
  expect_in_sync({0, 1, 2, 3, 5});
  Bytes after = wire(at(5).g().encrypt(crypto::view("in erin's seat")).value());
  EXPECT_EQ(open(1, after), "in erin's seat");
  EXPECT_EQ(open(4, after), "error: the group is inactive");
}

TEST_F(GroupTest, PendingCommitIsMergedOrDiscarded) {
  five_members();
  std::uint64_t epoch = at(0).g().epoch();
  auto first = at(0).g().commit({}, {1});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->epoch, epoch);
  EXPECT_EQ(at(0).g().commit({}, {2}).error().text, "a commit is already pending");
  // Messages of the current epoch still flow while the commit waits.
  EXPECT_EQ(open(1, wire(at(0).g().encrypt(crypto::view("still here")).value())), "still here");
  ASSERT_TRUE(at(0).g().discard_pending());
  EXPECT_EQ(at(0).g().epoch(), epoch);
  EXPECT_EQ(at(0).g().members().size(), 5u);

  auto again = at(0).g().commit({}, {1});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->epoch, epoch);
  deliver_commit(0, *again, {0, 2, 3, 4});
  EXPECT_EQ(at(0).g().epoch(), epoch + 1);
  expect_in_sync({0, 2, 3, 4});
  // The first, discarded commit is refused by the others now.
  EXPECT_FALSE(at(2).g().process(unwire(wire(first->commit))));
}

TEST_F(GroupTest, AddByReferenceAndStateThroughTheKeyStore) {
  five_members();
  Bytes proposal = wire(at(1).g().propose_add(at(5).key_package(s)).value());
  for (std::size_t i : {0u, 2u, 3u, 4u}) ASSERT_TRUE(at(i).g().process(unwire(proposal)));
  auto commit = at(0).g().commit({}, {});
  ASSERT_TRUE(commit);
  ASSERT_TRUE(commit->group_info);
  const auto& info = std::get<GroupInfo>(commit->group_info->body);
  EXPECT_TRUE(verify_group_info(s, info, at(0).signer.public_key));
  EXPECT_EQ(info.group_context.epoch, commit->epoch + 1);
  deliver_commit(0, *commit, {0, 1, 2, 3, 4});
  join(5, *commit);
  expect_in_sync({0, 1, 2, 3, 4, 5});

  // Every change went into the store: a fresh load continues where the live group is.
  Bytes message = wire(at(5).g().encrypt(crypto::view("hello from frank")).value());
  auto loaded = Group::load(at(3).store, at(3).g().group_id());
  ASSERT_TRUE(loaded && *loaded);
  auto r = (*loaded)->process(unwire(message));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(text(std::get<ApplicationMessage>(r->content).data), "hello from frank");
  EXPECT_FALSE(Group::load(at(3).store, crypto::to_bytes("no such group")).value());
  ASSERT_TRUE(Group::forget(at(3).store, at(3).g().group_id()));
  EXPECT_FALSE(Group::load(at(3).store, at(3).g().group_id()).value());
  // The used key package is gone, so the same Welcome cannot be opened twice.
  EXPECT_FALSE(Group::join(at(5).store, std::get<Welcome>(commit->welcome->body), config));
}

TEST_F(GroupTest, CorruptRecordsAreErrors) {
  Bytes record = at(0).g().serialize();
  ASSERT_TRUE(Group::deserialize(record));
  for (std::size_t n = 0; n < record.size(); n += 7) {
    Bytes cut(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(Group::deserialize(cut)) << n;
  }
  EXPECT_FALSE(Group::deserialize(Bytes(64, 0xff)));
}

TEST_F(GroupTest, RefusesPublicHandshakesAndForeignMessages) {
  five_members();
  GroupConfig open_config = config;
  open_config.encrypt_handshake = false;
  at(0).g().set_config(open_config);
  auto commit = at(0).g().commit({}, {});
  ASSERT_TRUE(commit);
  ASSERT_TRUE(std::holds_alternative<PublicMessage>(commit->commit.body));
  EXPECT_EQ(at(1).g().process(commit->commit).error().text, "handshake messages must be encrypted");
  ASSERT_TRUE(at(0).g().discard_pending());

  MlsMessage app = at(0).g().encrypt(crypto::view("x")).value();
  std::get<PrivateMessage>(app.body).group_id = crypto::to_bytes("other");
  EXPECT_EQ(at(1).g().process(app).error().text, "message for another group");
  MlsMessage welcome{kMls10, Welcome{}};
  EXPECT_EQ(at(1).g().process(welcome).error().text, "not a group message: wrong wire format");
}

// A store that notes every write, over an in-memory one.
struct RecordingStore final : KeyStore {
  MemoryKeyStore inner;
  std::vector<Bytes> puts;
  Result<std::optional<SecretBytes>> get(ByteView key) const override { return inner.get(key); }
  Result<void> put(ByteView key, ByteView value) override {
    puts.emplace_back(key.begin(), key.end());
    return inner.put(key, value);
  }
  Result<void> erase(ByteView key) override { return inner.erase(key); }
  bool has(const Bytes& key) const { return inner.get(key).value().has_value(); }
};

Bytes epoch_key(ByteView group_id, std::uint64_t epoch) {
  Bytes key = crypto::to_bytes("mls/epoch/");
  key.insert(key.end(), group_id.begin(), group_id.end());
  for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<std::uint8_t>(epoch >> shift));
  return key;
}

// Sending and reading application messages rewrites only the secrets of their epoch, never the
// group record with its tree; what they moved survives a reload.
TEST_F(GroupTest, ApplicationMessagesWriteOnlyTheirEpochSecrets) {
  five_members();
  RecordingStore store;
  Group& bob = at(1).g();
  GroupConfig short_memory = config;
  short_memory.past_epochs = 1;
  bob.set_config(short_memory);
  ASSERT_TRUE(bob.bind(store));
  const Bytes id = bob.group_id();
  const std::uint64_t first = bob.epoch();

  store.puts.clear();
  Bytes from_carol = wire(at(2).g().encrypt(crypto::view("one")).value());
  ASSERT_TRUE(bob.encrypt(crypto::view("two")));
  EXPECT_EQ(open(1, from_carol), "one");
  EXPECT_EQ(store.puts, (std::vector<Bytes>{epoch_key(id, first), epoch_key(id, first)}));

  // A late message of the epoch before writes that epoch's secrets alone.
  Bytes late = wire(at(2).g().encrypt(crypto::view("late")).value());
  auto commit = at(0).g().commit({}, {});
  ASSERT_TRUE(commit);
  deliver_commit(0, *commit, {0, 1, 2, 3, 4});
  EXPECT_TRUE(store.has(group_record_key(id)));
  store.puts.clear();
  EXPECT_EQ(open(1, late), "late");
  EXPECT_EQ(store.puts, std::vector<Bytes>{epoch_key(id, first)});

  // The reloaded group knows the message was read: the replay fails, a new message opens.
  auto loaded = Group::load(store, id);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().text);
  EXPECT_EQ((*loaded)->process(unwire(late)).error().text, "message generation already used or too old");
  auto next = (*loaded)->process(unwire(wire(at(3).g().encrypt(crypto::view("after reload")).value())));
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(text(std::get<ApplicationMessage>(next->content).data), "after reload");

  // One past epoch is kept: the secrets of the one before it leave the store with the next commit.
  auto again = at(0).g().commit({}, {});
  ASSERT_TRUE(again);
  ASSERT_TRUE((*loaded)->process(again->commit));
  EXPECT_FALSE(store.has(epoch_key(id, first)));
  EXPECT_TRUE(store.has(epoch_key(id, first + 1)));
  EXPECT_TRUE(store.has(epoch_key(id, first + 2)));

  // Without its epoch's secrets a group does not load; forgetting it leaves nothing behind.
  ASSERT_TRUE(store.erase(epoch_key(id, first + 1)));
  EXPECT_EQ(Group::load(store, id).error().text,
            "corrupt group record: no secrets for epoch " + std::to_string(first + 1));
  ASSERT_TRUE(store.inner.put(epoch_key(id, first + 1), epoch_key(id, 0)));
  EXPECT_FALSE(Group::load(store, id));
  ASSERT_TRUE(Group::forget(store, id));
  EXPECT_EQ(store.inner.size(), 0u);
}

// Records of the first version hold the whole group in one value: they still load, and the first
// change writes the group in the split form.
TEST_F(GroupTest, WholeGroupRecordsStillLoad) {
  five_members();
  MemoryKeyStore store;
  const Bytes id = at(3).g().group_id();
  Bytes whole = at(3).g().serialize();
  ASSERT_EQ(whole[1], 1);
  ASSERT_TRUE(store.put(group_record_key(id), whole));
  auto loaded = Group::load(store, id);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().text);
  Bytes message = wire(at(0).g().encrypt(crypto::view("to an old record")).value());
  auto r = (*loaded)->process(unwire(message));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(text(std::get<ApplicationMessage>(r->content).data), "to an old record");

  SecretBytes split = store.get(group_record_key(id)).value().value();
  EXPECT_EQ(split[1], 2);
  EXPECT_TRUE(store.get(epoch_key(id, (*loaded)->epoch())).value());
  EXPECT_EQ(Group::deserialize(split).error().text,
            "group record keeps its secrets in the key store: load it from there");
  auto reloaded = Group::load(store, id);
  ASSERT_TRUE(reloaded && *reloaded);
  EXPECT_EQ((*reloaded)->process(unwire(message)).error().text, "message generation already used or too old");
  EXPECT_EQ((*reloaded)->epoch_authenticator(), at(0).g().epoch_authenticator());
}

// A message whose content fails to open takes no key from the sender's ratchet: the genuine
// message with the same generation still opens, in the current epoch and in a past one.
TEST_F(GroupTest, DamagedMessageMovesNoRatchet) {
  five_members();
  for (bool past : {false, true}) {
    MlsMessage genuine = at(1).g().encrypt(crypto::view(past ? "late" : "now")).value();
    if (past) {
      auto commit = at(0).g().commit({}, {});
      ASSERT_TRUE(commit);
      deliver_commit(0, *commit, {0, 1, 2, 3, 4});
    }
    MlsMessage damaged = genuine;
    // Past the bytes the sender data key is taken from, so only the content fails.
    std::get<PrivateMessage>(damaged.body).ciphertext.at(40) ^= 1;
    EXPECT_EQ(at(2).g().process(damaged).error().text, "message decryption failed") << past;
    EXPECT_EQ(open(2, wire(genuine)), past ? "late" : "now");
  }
}

// commit() in its steps: the staged commit changes nothing until it is kept, its Welcome lets the
// new member join, and a staged commit left behind by a newer epoch cannot be kept.
TEST_F(GroupTest, StagedCommitIsKeptOnlyInItsEpoch) {
  five_members();
  auto staged = at(0).g().stage_commit({at(5).key_package(s)}, {});
  ASSERT_TRUE(staged) << staged.error().text;
  EXPECT_FALSE(at(0).g().has_pending_commit());
  CommitOutput out;
  ASSERT_TRUE(at(0).g().welcome(*staged, out));
  ASSERT_TRUE(out.welcome && out.group_info);
  out.commit = staged->commit();
  ASSERT_TRUE(at(0).g().keep_pending(*staged));
  EXPECT_EQ(at(0).g().keep_pending(*staged).error().text, "a commit is already pending");
  deliver_commit(0, out, {0, 1, 2, 3, 4});
  join(5, out);
  expect_in_sync({0, 1, 2, 3, 4, 5});

  auto stale = at(0).g().stage_commit({}, {});
  ASSERT_TRUE(stale);
  auto other = at(1).g().commit({}, {});
  ASSERT_TRUE(other);
  deliver_commit(1, *other, {0, 1, 2, 3, 4, 5});
  EXPECT_EQ(at(0).g().keep_pending(std::move(*stale)).error().text, "the staged commit is for another epoch");
  EXPECT_FALSE(at(0).g().has_pending_commit());
}

// Key packages of `count` distinct members, made once per suite (X-Wing keys take a while).
const std::vector<KeyPackage>& members_key_packages(const CipherSuite& s, std::size_t count) {
  static std::map<std::pair<std::uint16_t, std::size_t>, std::vector<KeyPackage>> made;
  auto& out = made[{s.id(), count}];
  while (out.size() < count) {
    Client c;
    c.name = "member-" + std::to_string(out.size());
    auto kp = s.generate_signature_key();
    c.signer = {std::move(kp.private_key), std::move(kp.public_key)};
    out.push_back(c.key_package(s));
  }
  return out;
}

// The tree's leaves are checked together but judged in leaf order: whichever leaves are at fault,
// the error is the one a check leaf by leaf gives, with a bad signature at the first, a middle or
// the last leaf, beside faults of other kinds before and after it, and blank leaves among them.
TEST(TreeLeafChecks, TheFirstLeafAtFaultGivesTheError) {
  CipherSuite s = pick_suite();
  MLS_REQUIRE_HPKE(s);
  enum Fault { BadSignature, NoMls10, CopyOfLeaf2, Blank };
  struct Case {
    std::size_t leaves;
    std::vector<std::pair<std::size_t, Fault>> faults;
    std::string error;  // empty: the tree is valid
  } cases[] = {
      {24, {}, ""},
      {24, {{0, BadSignature}}, "leaf 0: invalid leaf node signature"},
      {24, {{11, BadSignature}}, "leaf 11: invalid leaf node signature"},
      {24, {{23, BadSignature}}, "leaf 23: invalid leaf node signature"},
      {24, {{17, BadSignature}, {11, BadSignature}}, "leaf 11: invalid leaf node signature"},
      {24, {{17, BadSignature}, {5, NoMls10}}, "leaf 5: leaf node does not support mls10"},
      {24, {{5, BadSignature}, {17, NoMls10}}, "leaf 5: invalid leaf node signature"},
      {24, {{9, CopyOfLeaf2}, {20, BadSignature}}, "duplicate signature key in the tree"},
      {24, {{4, BadSignature}, {9, CopyOfLeaf2}}, "leaf 4: invalid leaf node signature"},
      {24, {{0, Blank}, {1, Blank}, {22, Blank}, {21, BadSignature}}, "leaf 21: invalid leaf node signature"},
      {100, {{99, BadSignature}, {50, BadSignature}, {98, NoMls10}}, "leaf 50: invalid leaf node signature"},
      {5, {{4, BadSignature}, {3, BadSignature}}, "leaf 3: invalid leaf node signature"},
  };
  for (const auto& c : cases) {
    std::vector<KeyPackage> kps = members_key_packages(s, c.leaves);
    std::vector<bool> blank(c.leaves);
    for (auto [where, fault] : c.faults) {
      LeafNode& leaf = kps[where].leaf_node;
      if (fault == BadSignature) leaf.signature[0] ^= 1;
      if (fault == CopyOfLeaf2) kps[where] = kps[2];
      if (fault == Blank) blank[where] = true;
      if (fault == NoMls10) {
        // A member whose leaf, validly signed, lists no protocol version.
        Client odd;
        odd.name = "odd";
        auto pair = s.generate_signature_key();
        odd.signer = {std::move(pair.private_key), std::move(pair.public_key)};
        LeafParams params = odd.params(s);
        params.capabilities.versions = {};
        auto made = create_key_package(s, params, odd.signer);
        ASSERT_TRUE(made);
        kps[where] = made->key_package;
      }
    }
    RatchetTreeNodes nodes(2 * c.leaves - 1);
    for (std::size_t i = 0; i < c.leaves; ++i)
      if (!blank[i]) nodes[2 * i] = Node{kps[i].leaf_node};
    auto tree = RatchetTree::from_nodes(nodes);
    ASSERT_TRUE(tree) << tree.error().text;
    GroupContext context{kMls10, s.id(), crypto::to_bytes("group"), 1, tree->tree_hash(s), {}, {}};
    auto checked = validate_tree(s, *tree, context);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text;
    } else {
      ASSERT_FALSE(checked) << c.error;
      EXPECT_EQ(checked.error().text, c.error);
    }
  }
}

// A commit's added key packages are checked together but judged in the commit's order, by the
// committer as by every member that processes it.
TEST_F(GroupTest, TheFirstAddAtFaultGivesTheCommitsError) {
  enum Fault { BadSignature, CopyOfAdd1, AlreadyMember };
  struct Case {
    std::vector<std::pair<std::size_t, Fault>> faults;
    std::string error;
  } cases[] = {
      {{{0, BadSignature}}, "invalid key package signature"},
      {{{5, BadSignature}}, "invalid key package signature"},
      {{{11, BadSignature}}, "invalid key package signature"},
      {{{3, CopyOfAdd1}, {7, BadSignature}}, "commit adds one client twice"},
      {{{2, BadSignature}, {5, CopyOfAdd1}}, "invalid key package signature"},
      {{{9, BadSignature}, {4, AlreadyMember}}, "commit adds a client already in the group"},
  };
  five_members();
  const std::vector<KeyPackage>& fresh = members_key_packages(s, 12);
  for (const auto& c : cases) {
    std::vector<KeyPackage> adds = fresh;
    for (auto [where, fault] : c.faults) {
      if (fault == BadSignature) adds[where].signature[0] ^= 1;
      if (fault == CopyOfAdd1) adds[where] = adds[1];
      if (fault == AlreadyMember) adds[where] = clients[3]->key_package(s);
    }
    auto staged = at(0).g().stage_commit(adds, {});
    ASSERT_FALSE(staged) << c.error;
    EXPECT_EQ(staged.error().text, c.error);
  }
  auto whole = at(0).g().stage_commit(fresh, {});
  EXPECT_TRUE(whole) << whole.error().text;
}

}  // namespace
