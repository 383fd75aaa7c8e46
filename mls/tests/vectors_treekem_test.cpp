// TreeKEM against the interop vectors, and the HPKE-based labelled encryption.
#include <gtest/gtest.h>

#include "mls/key_schedule.hpp"
#include "mls/treekem.hpp"
#include "vector_util.hpp"

namespace {

using namespace mls;
using mls_test::hx;
// Checks public-key encryption under a label, the external key pair, and update paths in both
// directions. Recorded ciphertexts and paths are opened and compared with the recorded secrets;
// freshly made ones contain new randomness, so they are tested by having the receivers open them
// and agree with the maker. In the update path test each receiver works on copies of the tree and
// of its private keys, because applying a path changes both.
constexpr auto b = mls_test::plain;

TEST(CryptoBasicsVectors, EncryptWithLabel) {
  MLS_VECTORS(cases, "crypto-basics.json");
  for (const auto& c : cases) {
    if (!mls_test::runs_suite(c)) continue;
    CipherSuite s = mls_test::suite_of(c);
    MLS_REQUIRE_HPKE(s);
    const auto& e = c["encrypt_with_label"];
    std::string label = e["label"].get<std::string>();
    Bytes priv = hx(e["priv"]), context = hx(e["context"]), plaintext = hx(e["plaintext"]);
    auto opened = s.decrypt_with_label(priv, label, context, hx(e["kem_output"]), hx(e["ciphertext"]));
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(b(*opened), plaintext);
    auto sealed = s.encrypt_with_label(hx(e["pub"]), label, context, plaintext);
    ASSERT_TRUE(sealed);
    auto again = s.decrypt_with_label(priv, label, context, sealed->kem_output, sealed->ciphertext);
    ASSERT_TRUE(again);
    EXPECT_EQ(b(*again), plaintext);
    // The label is bound into the encryption, so the right key with a different label must not
    // open the ciphertext.
    EXPECT_FALSE(s.decrypt_with_label(priv, label + "x", context, sealed->kem_output, sealed->ciphertext));
  }
}

TEST(KeyScheduleVectors, ExternalPublicKey) {
  MLS_VECTORS(cases, "key-schedule.json");
  for (const auto& c : cases) {
    if (!mls_test::runs_suite(c)) continue;
    CipherSuite s = mls_test::suite_of(c);
    MLS_REQUIRE_HPKE(s);
    for (const auto& e : c["epochs"]) {
      auto kp = s.hpke().derive_key_pair(hx(e["external_secret"]));
      ASSERT_TRUE(kp) << kp.error().text;
      EXPECT_EQ(kp->public_key, hx(e["external_pub"]));
    }
  }
}

TEST(TreeKemVectors, ProcessAndCreateUpdatePaths) {
  MLS_VECTORS(cases, "treekem.json");
  for (const auto& c : cases) {
    if (!mls_test::runs_suite(c)) continue;
    CipherSuite s = mls_test::suite_of(c);
    MLS_REQUIRE_HPKE(s);
    auto nodes = deserialize<RatchetTreeNodes>(hx(c["ratchet_tree"]), "ratchet tree");
    ASSERT_TRUE(nodes);
    auto tree = RatchetTree::from_nodes(*nodes);
    ASSERT_TRUE(tree);
    Bytes group_id = hx(c["group_id"]);
    // The context is a callback because its tree hash must be that of the tree with the new path
    // in place, which exists only partway through applying or creating a path. It captures locals
    // by reference and must not outlive this case.
    ContextForTree context = [&](const RatchetTree& t) {
      return serialize(GroupContext{kMls10,
                                    s.id(),
                                    group_id,
                                    c["epoch"].get<std::uint64_t>(),
                                    t.tree_hash(s),
                                    hx(c["confirmed_transcript_hash"]),
                                    {}});
    };

    std::map<LeafIndex, TreePrivate> privs;
    std::map<LeafIndex, Bytes> signature_keys;
    for (const auto& lp : c["leaves_private"]) {
      auto index = lp["index"].get<LeafIndex>();
      TreePrivate p;
      p.own_leaf = index;
      Bytes enc = hx(lp["encryption_priv"]);
      // Keys are stored by node index, and leaf i sits at node 2i, so leaf 3 uses entry 6.
      p.keys[2 * index] = {SecretBytes(enc.begin(), enc.end()), tree->leaf(index)->encryption_key};
      for (const auto& ps : lp["path_secrets"]) {
        auto node = ps["node"].get<NodeIndex>();
        auto kp = node_key_pair(s, hx(ps["path_secret"]));
        ASSERT_TRUE(kp);
        ASSERT_NE(tree->encryption_key(node), nullptr);
        // The pair derived from the path secret must match the public key in the tree, or the
        // receiver could not open what is encrypted to that node. The comparison comes before the
        // move empties the pair.
        EXPECT_EQ(kp->public_key, *tree->encryption_key(node));
        p.keys[node] = std::move(*kp);
      }
      privs[index] = std::move(p);
      signature_keys[index] = hx(lp["signature_priv"]);
    }

    for (const auto& u : c["update_paths"]) {
      auto sender = u["sender"].get<LeafIndex>();
      SCOPED_TRACE("sender " + std::to_string(sender));
      auto update = deserialize<UpdatePath>(hx(u["update_path"]), "UpdatePath");
      ASSERT_TRUE(update);
      for (auto& [j, priv] : privs) {
        if (j == sender) continue;
        RatchetTree t = *tree;
        TreePrivate mine = priv;
        auto applied = apply_update_path(s, t, &mine, sender, *update, {}, context);
        ASSERT_TRUE(applied) << applied.error().text;
        // Path secrets are recorded per receiving leaf, since receivers join the sender's path at
        // different nodes. The commit secret at the end of the path is the same for all of them.
        EXPECT_EQ(b(applied->decrypted_path_secret), hx(u["path_secrets"][j]));
        EXPECT_EQ(b(applied->commit_secret), hx(u["commit_secret"]));
        EXPECT_EQ(t.tree_hash(s), hx(u["tree_hash_after"]));
      }

      RatchetTree mine_tree = *tree;
      TreePrivate own = privs[sender];
      // Creating the path changes mine_tree and own, while the leaf it starts from is read from
      // the untouched tree.
      auto created = create_update_path(s, mine_tree, own, *tree->leaf(sender), signature_keys[sender],
                                        group_id, {}, context);
      ASSERT_TRUE(created) << created.error().text;
      for (auto& [j, priv] : privs) {
        if (j == sender) continue;
        RatchetTree t = *tree;
        TreePrivate mine = priv;
        auto applied = apply_update_path(s, t, &mine, sender, created->path, {}, context);
        ASSERT_TRUE(applied) << applied.error().text;
        EXPECT_EQ(b(applied->commit_secret), b(created->commit_secret));
        // Equal hashes show that the receiver rebuilt the same public tree as the sender, not just
        // the same commit secret.
        EXPECT_EQ(t.tree_hash(s), mine_tree.tree_hash(s));
      }
    }
  }
}

}  // namespace
