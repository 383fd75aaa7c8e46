// Several members of one group in one process, on the X-Wing suite (suite 3 where this build has
// no X-Wing): joins, removals, updates, late and reordered messages, the pending commit and the
// key store.
#include "mls/group.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "vector_util.hpp"

// Under AddressSanitizer a test sees each allocation's size through its hook.
#if defined(__SANITIZE_ADDRESS__)
#define ZOLT_ALLOCATIONS_SEEN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOLT_ALLOCATIONS_SEEN 1
#endif
#endif
#ifdef ZOLT_ALLOCATIONS_SEEN
#include <sanitizer/allocator_interface.h>
#endif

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
  // A text of the epoch erin is removed in, which reaches her only after the removal.
  MlsMessage late = at(2).g().encrypt(crypto::view("sent before the removal")).value();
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
  // Out of the group, she still tells who sent a text of her last epoch, and none of the next.
  auto who = erin.g().sent_by(late);
  ASSERT_TRUE(who) << who.error().text;
  EXPECT_EQ(who->leaf, 2u);
  EXPECT_FALSE(erin.g().sent_by(unwire(secret_message)));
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
  std::size_t bytes = 0;  // of the values put
  Result<std::optional<SecretBytes>> get(ByteView key) const override { return inner.get(key); }
  Result<void> put(ByteView key, ByteView value) override {
    puts.emplace_back(key.begin(), key.end());
    bytes += value.size();
    return inner.put(key, value);
  }
  Result<void> erase(ByteView key) override { return inner.erase(key); }
  bool has(const Bytes& key) const { return inner.get(key).value().has_value(); }
};

Bytes stamp_key(ByteView group_id) {
  Bytes key = crypto::to_bytes("mls/stamp/");
  key.push_back(static_cast<std::uint8_t>(group_id.size()));
  key.insert(key.end(), group_id.begin(), group_id.end());
  return key;
}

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
  // Each beside the group's stamp, which tells copies of the group that the store changed.
  const Bytes stamp = stamp_key(id);
  EXPECT_EQ(store.puts, (std::vector<Bytes>{epoch_key(id, first), stamp, epoch_key(id, first), stamp}));

  // A late message of the epoch before writes that epoch's secrets alone.
  Bytes late = wire(at(2).g().encrypt(crypto::view("late")).value());
  auto commit = at(0).g().commit({}, {});
  ASSERT_TRUE(commit);
  deliver_commit(0, *commit, {0, 1, 2, 3, 4});
  EXPECT_TRUE(store.has(group_record_key(id)));
  store.puts.clear();
  EXPECT_EQ(open(1, late), "late");
  EXPECT_EQ(store.puts, (std::vector<Bytes>{epoch_key(id, first), stamp}));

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
  EXPECT_EQ(split[1], 3);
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

// The key of a tree node's record: the current tree's (0) or a pending commit's (1).
Bytes node_key(ByteView group_id, std::uint8_t tree, std::uint32_t index) {
  Bytes key = crypto::to_bytes("mls/node/");
  key.push_back(static_cast<std::uint8_t>(group_id.size()));
  key.insert(key.end(), group_id.begin(), group_id.end());
  key.push_back(tree);
  for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<std::uint8_t>(index >> shift));
  return key;
}

// The indices of one tree's node records in the store.
std::vector<std::uint32_t> stored_nodes(const MemoryKeyStore& store, ByteView group_id, std::uint8_t tree) {
  const Bytes prefix = node_key(group_id, tree, 0);
  std::vector<std::uint32_t> out;
  for (const auto& [k, v] : store.entries())
    if (k.size() == prefix.size() && std::equal(prefix.begin(), prefix.end() - 4, k.begin()))
      out.push_back(static_cast<std::uint32_t>(k[k.size() - 4]) << 24 |
                    static_cast<std::uint32_t>(k[k.size() - 3]) << 16 |
                    static_cast<std::uint32_t>(k[k.size() - 2]) << 8 | k[k.size() - 1]);
  return out;
}

// How many node records of either tree of the group were written.
std::size_t node_puts(const RecordingStore& store, ByteView group_id) {
  const Bytes prefix = node_key(group_id, 0, 0);
  return static_cast<std::size_t>(std::count_if(store.puts.begin(), store.puts.end(), [&](const Bytes& k) {
    return k.size() == prefix.size() && std::equal(prefix.begin(), prefix.end() - 5, k.begin());
  }));
}

// A group of 32: alice, then 29 members who never read, then bob and carol, who do.
class LargeGroupTest : public GroupTest {
 protected:
  void SetUp() override {
    GroupTest::SetUp();
    if (IsSkipped()) return;
    std::vector<KeyPackage> adds = members_key_packages(s, 29);
    adds.push_back(at(1).key_package(s));
    adds.push_back(at(2).key_package(s));
    auto first = at(0).g().commit(adds, {});
    ASSERT_TRUE(first) << first.error().text;
    deliver_commit(0, *first, {0});
    join(1, *first);
    join(2, *first);
    ASSERT_EQ(at(0).g().tree().leaf_count(), 32u);
  }
};

// A commit another member makes rewrites the nodes it changed (its leaf and path: 6 of the tree's
// 63), not the whole tree; what was written reads back as the same group.
TEST_F(LargeGroupTest, ACommitRewritesTheNodesItChanged) {
  RecordingStore store;
  Group& alice = at(0).g();
  ASSERT_TRUE(alice.bind(store));
  const Bytes id = alice.group_id();
  const std::size_t whole = store.bytes;
  EXPECT_EQ(stored_nodes(store.inner, id, 0).size(), alice.tree().written_width());

  store.puts.clear();
  store.bytes = 0;
  auto update = at(2).g().commit({}, {});
  ASSERT_TRUE(update);
  deliver_commit(2, *update, {0, 1});
  EXPECT_EQ(node_puts(store, id), 6u);
  EXPECT_LT(store.bytes, whole / 2);

  auto loaded = Group::load(store, id);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().text);
  EXPECT_EQ((*loaded)->tree(), alice.tree());
  EXPECT_EQ((*loaded)->epoch_authenticator(), alice.epoch_authenticator());
  Bytes message = wire(at(1).g().encrypt(crypto::view("after the commit")).value());
  auto r = (*loaded)->process(unwire(message));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(text(std::get<ApplicationMessage>(r->content).data), "after the commit");
}

// A pending commit's tree is kept as the nodes where it differs from the current one; it reads
// back pending and merges to the epoch of the group that never left memory; once merged its
// records go, and a tree that got narrower keeps none beyond its width.
TEST_F(LargeGroupTest, APendingCommitKeepsOnlyItsChangedNodes) {
  RecordingStore store;
  Group& alice = at(0).g();
  ASSERT_TRUE(alice.bind(store));
  const Bytes id = alice.group_id();
  store.puts.clear();
  auto commit = alice.commit({}, {31});  // carol, at the last leaf
  ASSERT_TRUE(commit) << commit.error().text;
  const std::vector<std::uint32_t> pending = stored_nodes(store.inner, id, 1);
  EXPECT_FALSE(pending.empty());
  EXPECT_LE(pending.size(), 12u);
  EXPECT_EQ(node_puts(store, id), pending.size());

  auto loaded = Group::load(store, id);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().text);
  Group& again = **loaded;
  ASSERT_TRUE(again.has_pending_commit());
  ASSERT_TRUE(again.merge_pending());
  // The group that never left memory merges in a store of its own: this one holds the loaded copy's.
  MemoryKeyStore elsewhere;
  Group in_memory = alice;
  ASSERT_TRUE(in_memory.bind(elsewhere));
  ASSERT_TRUE(in_memory.merge_pending());
  EXPECT_EQ(again.tree(), in_memory.tree());
  EXPECT_EQ(again.epoch_authenticator(), in_memory.epoch_authenticator());
  EXPECT_TRUE(stored_nodes(store.inner, id, 1).empty());
  const std::vector<std::uint32_t> current = stored_nodes(store.inner, id, 0);
  ASSERT_FALSE(current.empty());
  EXPECT_LT(again.tree().written_width(), 63u);
  EXPECT_EQ(current.size(), again.tree().written_width());
  EXPECT_EQ(current.back() + 1, again.tree().written_width());

  ASSERT_TRUE(Group::forget(store, id));
  EXPECT_TRUE(stored_nodes(store.inner, id, 0).empty());
}

// Two copies of one stored group that part ways (each takes another commit of the same epoch):
// the one that writes last finds the store changed since its load, and its write fails and
// changes nothing, so the store keeps the first writer's state whole; a message through it fails
// the same way.
TEST_F(LargeGroupTest, AWriteThroughAStaleCopyFails) {
  MemoryKeyStore store;
  ASSERT_TRUE(at(0).g().bind(store));
  const Bytes id = at(0).g().group_id();
  auto first = Group::load(store, id), second = Group::load(store, id);
  ASSERT_TRUE(first && *first && second && *second);
  auto from_carol = at(2).g().commit({}, {});
  auto from_bob = at(1).g().commit({}, {});
  ASSERT_TRUE(from_carol && from_bob);
  ASSERT_TRUE((*second)->process(from_carol->commit));
  const auto before = store.entries();
  auto stale = (*first)->process(from_bob->commit);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, Error::Kind::State);
  EXPECT_EQ(stale.error().text, "the group changed since it was loaded");
  auto sent = (*first)->encrypt(crypto::view("from the stale copy"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "the group changed since it was loaded");
  EXPECT_EQ(store.entries(), before);
  auto stored = Group::load(store, id);
  ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error().text);
  EXPECT_EQ((*stored)->tree(), (*second)->tree());
  EXPECT_EQ((*stored)->epoch_authenticator(), (*second)->epoch_authenticator());
  EXPECT_EQ(Group::stored_stamp(store, id).value(), (*second)->stamp());
  // The copy that wrote last goes on writing.
  EXPECT_TRUE((*second)->encrypt(crypto::view("from the live copy")));
}

// A node record that is missing or damaged makes the group fail to load, naming the node.
TEST_F(LargeGroupTest, AMissingOrDamagedNodeIsAnError) {
  MemoryKeyStore store;
  Group& alice = at(0).g();
  ASSERT_TRUE(alice.bind(store));
  const Bytes id = alice.group_id();
  ASSERT_TRUE(store.erase(node_key(id, 0, 5)));
  EXPECT_EQ(Group::load(store, id).error().text, "corrupt group record: no tree node 5");
  ASSERT_TRUE(store.put(node_key(id, 0, 5), Bytes{0, 1, 1, 9}));
  EXPECT_FALSE(Group::load(store, id));
}

// Bob's store of a two-member group (suite 1) as the library wrote it while the group record held
// its tree (version 2), and what alice sent after it: a message, an update commit, a message of
// the next epoch; and that epoch's authenticator.
struct Version2Fixture {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"6d6c732f65706f63682f6f6c642d67726f75700000000000000001",
       "0001000000000000000100000002250000000120e7e2f432a1166772d126010f51475d7e28755f82da2df918fdfe30eb"
       "6986df6800"},
      {"6d6c732f67726f75702f6f6c642d67726f7570",
       "00020001000001000000000500000005000003e8072037a91afcc88e7fd416f8cd4435e352c7ca2747ce9473e8304bc3"
       "70021af11f1020df968cde2a1e61ba6b6e5250cf4b8eb4b7be87fee67882e948e12a4c021e574c00010001096f6c642d"
       "67726f75700000000000000001203d8e6a9e7c8f68a8af71707be94e4a18f45371fa1f929b587b911ffa6a8f220020b9"
       "4c496e4da156df11b3de439750ab26bbcc9efd9a2d11c8ec2e7a461e6e1c190020cdfe2fd13d78bc45e1e633a3615e22"
       "89457e26e4a16b05bd7c44df5610bb17a7418a0101203fe4bdf282e824139cea52a8c00199bea5fe8bf7074a1624cfc6"
       "4636381a856220b2aab16da1b7cc42437ac4d378e60af8068d9b2362b0b47c0838fc664d04b931000105616c69636502"
       "000102000100000200010320ea9572a102fe9443485adb48ac628f4b8a12f1c45c391d469a356c3c9457258d004040d7"
       "0067b3c78d6f30b96c78d8f840ab84c6e3920543686ba2f89d8e246f7bd5e56afc6d7cfe9a42bfc654540c4767d8e9e5"
       "7c65a3a43438a10772011d4a3cb601010220e1579cb64cb8f1c57a9b3cc3d867c6d0f3692973f02db77b8ee4da4afddb"
       "882e0000010120899a20dc4b5c4d05eb1b527384c549e3268cb25c6d83b2b066e16e9d6935900b20df968cde2a1e61ba"
       "6b6e5250cf4b8eb4b7be87fee67882e948e12a4c021e574c000103626f62020001020001000002000101000000000000"
       "0000ffffffffffffffff004040387f02b8a1375c13ea6c76ab19ed7a721cce7fe242a741bc472b6f410d81e85b5c44ee"
       "4ad452bbf717e3a5ee373366adf6c23bf19c6e84008ae8e81225da8e0700000001408c0000000120eae7d98a5e889ddb"
       "76f07d8ecdfd2a7883ee5a4c80c530a0eb40267831469a0920e1579cb64cb8f1c57a9b3cc3d867c6d0f3692973f02db7"
       "7b8ee4da4afddb882e000000022050f0b01ef58ba3fc0b8d723469bee71a8248461d688dcbe5f929bab39b88220e2089"
       "9a20dc4b5c4d05eb1b527384c549e3268cb25c6d83b2b066e16e9d6935900b20adc2413f2ea9cac99973b570e565b2b8"
       "bbbecc469c5a47c5b54d4490922b731120ee66d54d5328cce42fd27b41e48e1131e476e5a002bc7de8eb0377bc306e3f"
       "7920ee4c6ea70095b2a76709a86f117ae85c639baa44636c42575157aff267f44bf7207c22e5ab6d8f2b485572fafc20"
       "b1f48ae6bf243d59bd3b96ca9586b17a695301202e9e4d2212de5936a00e31833ddb5280b8e266a2942f04ea3145823e"
       "7c61f2f320a2e92ff8c90d6c89174d06c871e3e32a1b513f07626c7ed02fadfc3318b5a06c0000000000000000000001"},
  };
  std::string message =
      "00010002096f6c642d67726f7570000000000000000101001cb6a87619048b63f89f531457655b9b19e25d0f4f779041"
      "1c0ed4311c4110886b065108f3addae9b2721192303393d117dbb1a40a0f1a9d60b9a87951ffb24165f7d3717f5772e2"
      "fa468196e27751df04c80ec6553c83b4c48dd67dd89a471aaae0bf29b687d27cd066153892b7f58144e41b5d436400d6"
      "a5608fa1970d3bc90c18173def95ac0002943eabd97ae775a2eeab2970e0469c75c01e8eeafc9e6ebcd1e78d6356b8b8"
      "478e1e9953706061f2be5b47c530c5fb3355458b9203a71e197653e0c4d2a1ce4d8881325a37755bd506b9d13c425824"
      "1c6e258b3a70b3415c7c1751529c0e8323693f8dc98a5b519937281b27fba75d545110baf0856e043c461472b3acc865"
      "efd94b7616b6bbed59842595d2216876466b26ed4bb47a8939af3b9afcce492275cbdb970ece66";
  std::string commit =
      "00010002096f6c642d67726f7570000000000000000103001c7ccec51afc00dba2ff26f00901baa5bca38ba5ef23d7ae"
      "a90434d4d14210de002c2936d663c6814b1c2792abab8260a5af2be234d72fbc74f2c3b09c484a6b38ddac3116745a73"
      "804e220d8af072b353c0321b351ac4dd53aa7c6c89d0442ada3997958b8a0d4321cbe928f681f3efcf978a4215e6cc3f"
      "307cb63b07bc1b8d809152c58f672e550c214fabf6e93a71bb34f7e25db668afc14391e45074e87bee80ca646f1cc29a"
      "267a9b2c83ddb073fb7d7fbda6d7a39310c1789c60cb070b211fff46b335f0454a534dbda5845621be8f9044f79b8ab6"
      "e6bcdb7a5f05b58f74fd4b5dc3fa0775ac1635b6ce56d94edf03e3e4d188f4e91af54515b960a1ccefa527464bb51a90"
      "eeb6fb933f5c5058f115849a82465550a0ae7001bc53367bcdf0167f5672da4771b984d328020d34ef13cd5a02c99e49"
      "4c496e72915417897ac85ae2a58036b6a13dddec0c260055e011c9567a752199bd073d33ffaeae89c5fdc981af934ce9"
      "9ffff39a050e80af72b412879b7e3cf85e4677c3a2ed3d8d6255147e753850c7c92715f0b662cf854ecaccf6477a045a"
      "d4c0c383b72fd53dcd48f72fea56f151a78f822473add42f1c770991004652a29d0aba050e8f2aa82c5552fb298f4608"
      "ddcd89f78304936a68c19eb132bd4efb80dc9193edf4cdda14b0936b11fa5fdcf8950668e01ea60f1ef42f9757e10c41"
      "03e2b37283052a0c618370efe35f127dd01bcd5735cc83952159603392a710449334c862e5f7201803929e0baeb3c769"
      "53be5c6f9d0a93";
  std::string next =
      "00010002096f6c642d67726f7570000000000000000201001c4d5be880d12682578bdd8bb7c160973f858258bd5c6212"
      "c47ebbf44d41106be6d3c83969fd35bde9526ad5981bdc8d5ad0d5d180709abdcaffbfae808300e61dd8d68a6be54b28"
      "f498b52962b85c4246c040555dfd0608d89b86090316bbdc476a908db5b57969bf5f99d279421df9e3a013dcb3fbdd3f"
      "8f55b21d2ad3323ce4a11fd1c3c32100faa7cde9900f361058a671307d21690640899dee9923c47b186d7cc3736bb0fb"
      "2de74159924244e698737a62b9d7638f799d140bc1f6b3c5507c94dced06946c5f48dc00f4c6690dff288d39af781cd6"
      "5145a3c66c74fbddb6b4f0c9f18bcc517ab9022cc43a427199697023891e01c97632c142cbaeda848510725f734dd3aa"
      "0b58d14dbfdeb112e9e36420d72b5ff50217a54a565f174a5b646589cd24e4a557eb7c7a514ce9";
  std::string authenticator = "9591ff9cb58ea49e3177113bc263751078e8c1e12f3232b50512f34e270c8cef";
};
// A group stored before the trees had records of their own reads, opens what was sent after it,
// processes a commit, and is written in the new form from then on.
TEST(StoredGroups, Version2RecordsStillLoad) {
  const Version2Fixture f;
  MemoryKeyStore store;
  for (const auto& [k, v] : f.entries) ASSERT_TRUE(store.put(zolt_testing::hex(k), zolt_testing::hex(v)));
  const Bytes id = crypto::to_bytes("old-group");
  auto loaded = Group::load(store, id);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().text);
  Group& bob = **loaded;
  EXPECT_EQ(bob.tree().leaf_count(), 2u);
  EXPECT_TRUE(stored_nodes(store, id, 0).empty());
  auto read = bob.process(unwire(zolt_testing::hex(f.message)));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(text(std::get<ApplicationMessage>(read->content).data), "read after the upgrade");
  auto merged = bob.process(unwire(zolt_testing::hex(f.commit)));
  ASSERT_TRUE(merged) << merged.error().text;
  EXPECT_EQ(crypto::to_hex(bob.epoch_authenticator()), f.authenticator);
  EXPECT_EQ(store.get(group_record_key(id)).value().value()[1], 3);
  EXPECT_EQ(stored_nodes(store, id, 0).size(), bob.tree().written_width());

  auto again = Group::load(store, id);
  ASSERT_TRUE(again && *again) << (again ? "" : again.error().text);
  auto next = (*again)->process(unwire(zolt_testing::hex(f.next)));
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(text(std::get<ApplicationMessage>(next->content).data), "in the next epoch");
}

// The tree's leaves are checked together but judged in leaf order: whichever leaves are at fault,
// the error is the one a check leaf by leaf gives, with a bad signature at the first, a middle or
// the last leaf, beside faults of other kinds before and after it, and blank leaves among them;
// on the calling thread alone as on several.
TEST(TreeLeafChecks, TheFirstLeafAtFaultGivesTheError) {
  CipherSuite s = pick_suite();
  MLS_REQUIRE_HPKE(s);
  enum Fault { BadSignature, NoMls10, CopyOfLeaf2, Blank };
  struct Case {
    std::size_t leaves;
    std::vector<std::pair<std::size_t, Fault>> faults;
    std::string error;  // empty: the tree is valid
  } cases[] = {
      {72, {}, ""},
      {72, {{0, BadSignature}}, "leaf 0: invalid leaf node signature"},
      {72, {{35, BadSignature}}, "leaf 35: invalid leaf node signature"},
      {72, {{71, BadSignature}}, "leaf 71: invalid leaf node signature"},
      {72, {{57, BadSignature}, {35, BadSignature}}, "leaf 35: invalid leaf node signature"},
      {72, {{57, BadSignature}, {5, NoMls10}}, "leaf 5: leaf node does not support mls10"},
      {72, {{5, BadSignature}, {57, NoMls10}}, "leaf 5: invalid leaf node signature"},
      {72, {{9, CopyOfLeaf2}, {60, BadSignature}}, "duplicate signature key in the tree"},
      {72, {{4, BadSignature}, {9, CopyOfLeaf2}}, "leaf 4: invalid leaf node signature"},
      {72, {{0, Blank}, {1, Blank}, {70, Blank}, {69, BadSignature}}, "leaf 69: invalid leaf node signature"},
      {100, {{99, BadSignature}, {50, BadSignature}, {98, NoMls10}}, "leaf 50: invalid leaf node signature"},
      {5, {{4, BadSignature}, {3, BadSignature}}, "leaf 3: invalid leaf node signature"},
  };
  for (unsigned threads : {1u, 4u})
    for (const auto& c : cases) {
      set_check_threads(threads);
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
        // The leaf's own failure class survives the leaf's number put before its text.
        const bool signature = c.error.find("invalid leaf node signature") != std::string::npos;
        EXPECT_EQ(checked.error().kind, signature ? Error::Kind::Crypto : Error::Kind::Validation) << c.error;
      }
    }
  set_check_threads(0);
}

// A commit's added key packages are checked together but judged in the commit's order, by the
// committer as by every member that processes it, on the calling thread alone as on several.
TEST_F(GroupTest, TheFirstAddAtFaultGivesTheCommitsError) {
  enum Fault { BadSignature, CopyOfAdd1, AlreadyMember };
  struct Case {
    std::vector<std::pair<std::size_t, Fault>> faults;
    std::string error;
  } cases[] = {
      {{{0, BadSignature}}, "invalid key package signature"},
      {{{35, BadSignature}}, "invalid key package signature"},
      {{{69, BadSignature}}, "invalid key package signature"},
      {{{3, CopyOfAdd1}, {50, BadSignature}}, "commit adds one client twice"},
      {{{2, BadSignature}, {5, CopyOfAdd1}}, "invalid key package signature"},
      {{{60, BadSignature}, {4, AlreadyMember}}, "commit adds a client already in the group"},
  };
  five_members();
  const std::vector<KeyPackage>& fresh = members_key_packages(s, 70);
  for (unsigned threads : {1u, 4u})
    for (const auto& c : cases) {
      set_check_threads(threads);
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
  set_check_threads(0);
  auto whole = at(0).g().stage_commit(fresh, {});
  EXPECT_TRUE(whole) << whole.error().text;
}

// A store that counts what is asked of it.
struct CountingStore final : KeyStore {
  MemoryKeyStore inner;
  mutable std::size_t gets = 0;
  std::size_t erases = 0;
  Result<std::optional<SecretBytes>> get(ByteView key) const override {
    ++gets;
    return inner.get(key);
  }
  Result<void> put(ByteView key, ByteView value) override { return inner.put(key, value); }
  Result<void> erase(ByteView key) override {
    ++erases;
    return inner.erase(key);
  }
};

#ifdef ZOLT_ALLOCATIONS_SEEN
// The largest single allocation while `watching`, seen through the sanitizer's allocation hook.
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};
void on_malloc(const volatile void*, std::size_t size) {
  if (!watching.load(std::memory_order_relaxed)) return;
  std::size_t had = largest.load(std::memory_order_relaxed);
  while (size > had && !largest.compare_exchange_weak(had, size, std::memory_order_relaxed)) {
  }
}
void on_free(const volatile void*) {}
#endif

// The offset of the current tree's width in a group record of the node-tree form: after the
// settings, the signer, the context and the interim transcript hash.
std::size_t current_width_offset(ByteView record) {
  Reader r(record);
  r.u16();
  r.u16();
  for (int i = 0; i < 4; ++i) r.u32();
  r.u8();
  r.opaque_secret();
  r.opaque();
  GroupContext context;
  decode(r, context);
  r.opaque();
  EXPECT_TRUE(r.ok()) << r.error();
  return r.position();
}

void put_u32(Bytes& record, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) record[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// A group record whose trees are wider than the nodes stored for them (a damaged record, or one
// written over): the corrupt-group error, found having read no node past the last stored one and
// made nothing as wide as the record claims; and it is forgotten with work that grows with what is
// stored, not with the claimed width.
TEST_F(GroupTest, AWidthTheStoredNodesDoNotBackIsRefusedAndForgotten) {
#ifdef ZOLT_ALLOCATIONS_SEEN
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  ASSERT_TRUE(hooked);
#endif
  // Alice alone (one node), with a pending commit that adds bob (a pending tree of three).
  const Bytes id = at(0).g().group_id();
  ASSERT_TRUE(at(0).g().commit({at(1).key_package(s)}, {}));
  const auto stored = at(0).store.entries();
  const SecretBytes kept = at(0).store.get(group_record_key(id)).value().value();
  const Bytes record(kept.begin(), kept.end());
  const std::size_t current_at = current_width_offset(record);
  // The pending tree's width follows its context (the context of the epoch the commit makes) and
  // interim transcript hash.
  std::size_t pending_at = 0;
  {
    MemoryKeyStore scratch;
    for (const auto& [k, v] : stored) ASSERT_TRUE(scratch.put(k, v));
    auto merged = Group::load(scratch, id);
    ASSERT_TRUE(merged && *merged && (*merged)->merge_pending());
    const Bytes context = serialize((*merged)->context());
    auto found = std::search(record.begin(), record.end(), context.begin(), context.end());
    ASSERT_NE(found, record.end());
    pending_at = static_cast<std::size_t>(found - record.begin()) + context.size() + 1 + s.hash_size();
  }
  auto width_at = [&](std::size_t at) {
    return std::uint32_t{record[at]} << 24 | std::uint32_t{record[at + 1]} << 16 |
           std::uint32_t{record[at + 2]} << 8 | record[at + 3];
  };
  ASSERT_EQ(width_at(current_at), 1u);
  ASSERT_EQ(width_at(pending_at), 3u);
  std::size_t stored_bytes = 0;
  for (const auto& [k, v] : stored) stored_bytes += k.size() + v.size();

  struct Case {
    std::size_t at;
    std::uint32_t width;
    std::string error;
  } cases[] = {
      {current_at, 9, "corrupt group record: no tree node 1"},
      {current_at, 1u << 20, "corrupt group record: no tree node 1"},
      {current_at, 0xFFFFFFFF, "corrupt group record: no tree node 1"},
      {pending_at, 9, "corrupt group record: pending tree wider than its nodes"},
      {pending_at, 1u << 20, "corrupt group record: pending tree wider than its nodes"},
      {pending_at, 0xFFFFFFFF, "corrupt group record: pending tree wider than its nodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + (c.at == current_at ? " (current)" : " (pending)"));
    CountingStore store;
    for (const auto& [k, v] : stored) ASSERT_TRUE(store.inner.put(k, v));
    Bytes changed = record;
    put_u32(changed, c.at, c.width);
    ASSERT_TRUE(store.inner.put(group_record_key(id), changed));
#ifdef ZOLT_ALLOCATIONS_SEEN
    largest = 0;
    watching = true;
#endif
    auto loaded = Group::load(store, id);
#ifdef ZOLT_ALLOCATIONS_SEEN
    watching = false;
    // Made to the width first, the nodes of 2^20 alone would take many megabytes.
    EXPECT_LE(largest.load(), stored_bytes);
#endif
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, Error::Kind::Decode);
    EXPECT_EQ(loaded.error().text, c.error);
    // The record, the epoch's secrets, the stamp, the stored nodes and the one after them.
    EXPECT_LE(store.gets, stored.size() + 2);

    store.gets = 0;
    ASSERT_TRUE(Group::forget(store, id));
    EXPECT_LE(store.gets + store.erases, 2 * stored.size() + 2);
    for (const auto& [k, v] : store.inner.entries())
      EXPECT_NE(std::string(k.begin(), k.begin() + 4), "mls/") << "left behind: " << crypto::to_hex(k);
  }
}

}  // namespace
