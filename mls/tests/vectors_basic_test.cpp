// Tree math, the labelled crypto operations and the wire formats against the interop vectors.
#include <gtest/gtest.h>

#include "mls/messages.hpp"
#include "mls/tree_math.hpp"
#include "vector_util.hpp"

namespace {

using namespace mls;
using mls_test::hx;

// Checks the library against answers from JSON files: tree index arithmetic, labelled hashes, key
// derivations and signatures, and byte encodings. Each test loads its own file and walks its
// cases, sharing no state with the others. The crypto test passes over cases whose suite is not
// run, while the tree and encoding tests take their cases whatever the suite. Encodings go through
// one template helper that decodes, encodes again and compares bytes.
TEST(TreeMathVectors, MatchEveryRelation) {
  MLS_VECTORS(cases, "tree-math.json");
  for (const auto& c : cases) {
    auto n = c["n_leaves"].get<std::uint32_t>();
    ASSERT_EQ(tree_math::node_width(n), c["n_nodes"].get<std::uint32_t>());
    ASSERT_EQ(tree_math::root(n), c["root"].get<std::uint32_t>());
    for (std::uint32_t i = 0; i < tree_math::node_width(n); ++i) {
      // With n = 2 there are 3 nodes and the root is 1. Node 0 is a leaf, so left and right must
      // be null in the file, while its parent is 1 and its sibling 2.
      auto expect = [&](const char* key, bool defined, std::uint32_t value) {
        const auto& want = c[key][i];
        if (want.is_null()) {
          EXPECT_FALSE(defined) << key << " " << i;
        } else {
          // Needed beside the value check, because an undefined relation is passed in as 0, and 0
          // can be a real answer: the left child of node 1 is node 0.
          EXPECT_TRUE(defined) << key << " " << i;
          EXPECT_EQ(value, want.get<std::uint32_t>()) << key << " " << i << " n=" << n;
        }
      };
      // These two flags also keep the relation functions from being called where there is no
      // answer, such as the parent of the root.
      bool parent_node = !tree_math::is_leaf(i);
      bool has_parent = i != tree_math::root(n);
      expect("left", parent_node, parent_node ? tree_math::left(i) : 0);
      expect("right", parent_node, parent_node ? tree_math::right(i) : 0);
      expect("parent", has_parent, has_parent ? tree_math::parent(i, n) : 0);
      expect("sibling", has_parent, has_parent ? tree_math::sibling(i, n) : 0);
    }
  }
}

TEST(CryptoBasicsVectors, LabelledOperations) {
  MLS_VECTORS(cases, "crypto-basics.json");
  for (const auto& c : cases) {
    if (!mls_test::runs_suite(c)) continue;
    SCOPED_TRACE(c["cipher_suite"].get<int>());
    CipherSuite s = mls_test::suite_of(c);

    const auto& rh = c["ref_hash"];
    EXPECT_EQ(s.ref_hash(rh["label"].get<std::string>(), hx(rh["value"])), hx(rh["out"]));

    const auto& ewl = c["expand_with_label"];
    auto expanded = s.expand_with_label(hx(ewl["secret"]), ewl["label"].get<std::string>(),
                                        hx(ewl["context"]), ewl["length"].get<std::size_t>());
    ASSERT_TRUE(expanded);
    EXPECT_EQ(Bytes(expanded->begin(), expanded->end()), hx(ewl["out"]));

    const auto& ds = c["derive_secret"];
    auto derived = s.derive_secret(hx(ds["secret"]), ds["label"].get<std::string>());
    ASSERT_TRUE(derived);
    EXPECT_EQ(Bytes(derived->begin(), derived->end()), hx(ds["out"]));

    const auto& dts = c["derive_tree_secret"];
    auto tree =
        s.derive_tree_secret(hx(dts["secret"]), dts["label"].get<std::string>(),
                             dts["generation"].get<std::uint32_t>(), dts["length"].get<std::size_t>());
    ASSERT_TRUE(tree);
    EXPECT_EQ(Bytes(tree->begin(), tree->end()), hx(dts["out"]));

    const auto& swl = c["sign_with_label"];
    std::string label = swl["label"].get<std::string>();
    Bytes content = hx(swl["content"]), pub = hx(swl["pub"]);
    EXPECT_TRUE(s.verify_with_label(pub, label, content, hx(swl["signature"])));
    // Signs afresh and verifies the result, so signing is tested without comparing signature
    // bytes.
    EXPECT_TRUE(s.verify_with_label(pub, label, content, s.sign_with_label(hx(swl["priv"]), label, content)));
    // The label is part of what is signed, so the file's valid signature must fail once the label
    // changes.
    EXPECT_FALSE(s.verify_with_label(pub, label + "x", content, hx(swl["signature"])));
  }
}

// A failed assertion returns from this helper only, so the calling test goes on to the next
// structure.
template <class T>
void round_trip(const nlohmann::json& c, const char* key) {
  SCOPED_TRACE(key);
  Bytes bytes = hx(c[key]);
  auto decoded = deserialize<T>(bytes, key);
  ASSERT_TRUE(decoded) << decoded.error().text;
  // Comparing bytes also catches a field that decodes without error but is lost or altered on the
  // way back.
  EXPECT_EQ(serialize(*decoded), bytes);
}

TEST(MessagesVectors, EveryStructureDecodesAndReencodes) {
  MLS_VECTORS(cases, "messages.json");
  for (const auto& c : cases) {
    for (const char* key : {"mls_welcome", "mls_group_info", "mls_key_package", "public_message_application",
                            "public_message_proposal", "public_message_commit", "private_message"}) {
      round_trip<MlsMessage>(c, key);
    }
    round_trip<RatchetTreeNodes>(c, "ratchet_tree");
    round_trip<GroupSecrets>(c, "group_secrets");
    round_trip<Add>(c, "add_proposal");
    round_trip<Update>(c, "update_proposal");
    round_trip<Remove>(c, "remove_proposal");
    round_trip<PreSharedKey>(c, "pre_shared_key_proposal");
    round_trip<ReInit>(c, "re_init_proposal");
    round_trip<ExternalInit>(c, "external_init_proposal");
    round_trip<GroupContextExtensions>(c, "group_context_extensions_proposal");
    round_trip<Commit>(c, "commit");
  }
}

}  // namespace
