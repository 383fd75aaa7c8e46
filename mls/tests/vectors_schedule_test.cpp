// Key schedule, secret tree, transcript hashes and message protection against the interop vectors.
#include <gtest/gtest.h>

#include "mls/framing.hpp"
#include "mls/key_schedule.hpp"
#include "mls/secret_tree.hpp"
#include "vector_util.hpp"

namespace {

using namespace mls;
using mls_test::hx;
// Recomputes protocol values from recorded inputs and compares them with the recorded outputs, for
// the cases whose cipher suite runs_suite accepts; the tests without a vector file use fixed byte
// patterns to probe limits and refusals. Two kinds of state decide the order of calls. In the key
// schedule the init secret of one epoch feeds the next, so epochs must run in file order. A
// SecretTree gives out the key of a generation once, so a test that needs the same generation
// again starts from a new tree.
constexpr auto b = mls_test::plain;

TEST(KeyScheduleVectors, EveryEpochSecretAndExporter) {
  MLS_VECTORS(cases, "key-schedule.json");
  for (const auto& c : cases) {
    if (!mls_test::runs_suite(c)) continue;
    CipherSuite s = mls_test::suite_of(c);
    Bytes init = hx(c["initial_init_secret"]);
    std::uint64_t epoch = 0;
    for (const auto& e : c["epochs"]) {
      // The trace reads the counter before the context below advances it, so the first pass
      // reports epoch 0 and the second epoch 1.
      SCOPED_TRACE(epoch);
      GroupContext gc{
          kMls10, s.id(), hx(c["group_id"]), epoch++, hx(e["tree_hash"]), hx(e["confirmed_transcript_hash"]),
          {}};
      Bytes gc_bytes = serialize(gc);
      // The serialized context is an input to the derivation below, so a mismatch here stops the
      // test before it shows up as a wrong value in the secrets.
      ASSERT_EQ(gc_bytes, hx(e["group_context"]));
      auto secrets = derive_epoch_secrets(s, init, hx(e["commit_secret"]), hx(e["psk_secret"]), gc_bytes);
      ASSERT_TRUE(secrets);
      EXPECT_EQ(b(secrets->joiner_secret), hx(e["joiner_secret"]));
      EXPECT_EQ(b(secrets->welcome_secret), hx(e["welcome_secret"]));
      EXPECT_EQ(b(secrets->init_secret), hx(e["init_secret"]));
      EXPECT_EQ(b(secrets->sender_data_secret), hx(e["sender_data_secret"]));
      EXPECT_EQ(b(secrets->encryption_secret), hx(e["encryption_secret"]));
      EXPECT_EQ(b(secrets->exporter_secret), hx(e["exporter_secret"]));
      EXPECT_EQ(b(secrets->epoch_authenticator), hx(e["epoch_authenticator"]));
      EXPECT_EQ(b(secrets->external_secret), hx(e["external_secret"]));
      EXPECT_EQ(b(secrets->confirmation_key), hx(e["confirmation_key"]));
      EXPECT_EQ(b(secrets->membership_key), hx(e["membership_key"]));
      EXPECT_EQ(b(secrets->resumption_psk), hx(e["resumption_psk"]));
      const auto& ex = e["exporter"];
      auto exported = mls_exporter(s, secrets->exporter_secret, ex["label"].get<std::string>(),
                                   hx(ex["context"]), ex["length"].get<std::size_t>());
      ASSERT_TRUE(exported);
      EXPECT_EQ(b(*exported), hx(ex["secret"]));
      // The next epoch starts from the init secret computed here, not from the recorded one, so
      // the chain itself is under test. An error in one epoch therefore also shows in those after
      // it.
      init = b(secrets->init_secret);
    }
  }
}

// HKDF-SHA256 itself stops at 255 * 32 bytes, below the exporter's own 16-bit limit.
TEST(KeySchedule, ExporterLengthLimits) {
  CipherSuite s = *CipherSuite::create(kSuiteX25519ChaCha);
  Bytes secret(32, 1);
  EXPECT_EQ(mls_exporter(s, secret, "label", {}, 8160)->size(), 8160u);
  EXPECT_EQ(mls_exporter(s, secret, "label", {}, 8161).error().text, "KDF output too long");
  // 65536 breaks both limits. The expected text is the exporter's, which shows that its own length
  // check comes before the KDF is asked.
  EXPECT_EQ(mls_exporter(s, secret, "label", {}, 65536).error().text, "exporter length above 65535");
}

TEST(SecretTreeVectors, SenderDataAndRatchetKeys) {
  MLS_VECTORS(cases, "secret-tree.json");
  // No allowance for late messages, so the generations of a leaf must be requested in ascending
  // order. The second number lets a vector jump up to 100000 generations ahead in one step.
  SenderRatchetConfig wide{0, 100000};
  for (const auto& c : cases) {
    if (!mls_test::runs_suite(c)) continue;
    CipherSuite s = mls_test::suite_of(c);
    const auto& sd = c["sender_data"];
    auto kn = sender_data_key_nonce(s, hx(sd["sender_data_secret"]), hx(sd["ciphertext"]));
    ASSERT_TRUE(kn);
    EXPECT_EQ(b(kn->key), hx(sd["key"]));
    EXPECT_EQ(b(kn->nonce), hx(sd["nonce"]));

    auto leaves = static_cast<std::uint32_t>(c["leaves"].size());
    SecretTree tree(hx(c["encryption_secret"]), leaves);
    for (std::uint32_t i = 0; i < leaves; ++i) {
      for (const auto& g : c["leaves"][i]) {
        auto gen = g["generation"].get<std::uint32_t>();
        // Handshake and application keys come from separate ratchets of the same leaf, so asking
        // both for one generation is not a repeat. One tree serves all leaves of the case, which
        // also shows that advancing one leaf leaves the others usable.
        auto hs = tree.get(s, i, RatchetType::Handshake, gen, wide);
        auto app = tree.get(s, i, RatchetType::Application, gen, wide);
        ASSERT_TRUE(hs && app) << "leaf " << i << " generation " << gen;
        EXPECT_EQ(b(hs->key), hx(g["handshake_key"]));
        EXPECT_EQ(b(hs->nonce), hx(g["handshake_nonce"]));
        EXPECT_EQ(b(app->key), hx(g["application_key"]));
        EXPECT_EQ(b(app->nonce), hx(g["application_nonce"]));
      }
    }
  }
}

// Gives each test a four-leaf tree that has handed out no keys yet, since gtest builds a new
// fixture object for every TEST_F. The config accepts generations up to 5 behind the newest and up
// to 1000 ahead.
class SenderRatchet : public ::testing::Test {
 protected:
  CipherSuite s = *CipherSuite::create(kSuiteX25519ChaCha);
  SenderRatchetConfig config{5, 1000};
  SecretTree tree{Bytes(32, 7), 4};
  // This is not a pure query: a successful call uses up the generation, so the same number returns
  // false the next time. All calls go to the application ratchet of leaf 2.
  bool has(std::uint32_t generation) {
    return tree.get(s, 2, RatchetType::Application, generation, config).has_value();
  }
};

TEST_F(SenderRatchet, LateMessagesWithinToleranceOnceEach) {
  ASSERT_TRUE(has(10));
  EXPECT_FALSE(has(10));  // replay
  EXPECT_TRUE(has(7));
  // 10 - 5 = 5, the oldest generation still inside the window.
  EXPECT_TRUE(has(5));
  EXPECT_FALSE(has(4));  // more than 5 behind the newest
  // 7 is only 3 behind the newest, but it was used up above, so being inside the window is not
  // enough.
  EXPECT_FALSE(has(7));
}

TEST_F(SenderRatchet, ForwardDistanceIsBounded) {
  // From a ratchet at 0, 1001 is one step over the limit. The refusal must not spoil the ratchet,
  // because 1000 is still granted right after it.
  EXPECT_FALSE(has(1001));
  EXPECT_TRUE(has(1000));
  EXPECT_FALSE(tree.get(s, 4, RatchetType::Application, 0, config));  // no such leaf
}

TEST_F(SenderRatchet, StateSurvivesEncoding) {
  // Going straight to 3 skips 0, 1 and 2, whose keys stay available as late generations. The
  // encoding has to carry these as well as the ratchet position.
  ASSERT_TRUE(has(3));
  Writer w;
  tree.encode(w);
  SecretTree copy;
  Reader r(w.bytes());
  copy.decode(r);
  ASSERT_TRUE(r.ok());
  // Generation 1 lies behind the ratchet, so both trees can answer only from the skipped keys they
  // kept.
  auto a = tree.get(s, 2, RatchetType::Application, 1, config);
  auto c = copy.get(s, 2, RatchetType::Application, 1, config);
  ASSERT_TRUE(a && c);
  EXPECT_EQ(b(a->key), b(c->key));
  // The copy must also remember that 3 was spent before encoding, or a restored state would accept
  // a replay.
  EXPECT_FALSE(copy.get(s, 2, RatchetType::Application, 3, config));
}

TEST(TranscriptHashVectors, ConfirmedInterimAndTag) {
  MLS_VECTORS(cases, "transcript-hashes.json");
  for (const auto& c : cases) {
    if (!mls_test::runs_suite(c)) continue;
    CipherSuite s = mls_test::suite_of(c);
    auto ac = deserialize<AuthenticatedContent>(hx(c["authenticated_content"]), "AuthenticatedContent");
    ASSERT_TRUE(ac) << ac.error().text;
    ASSERT_EQ(ac->content.content_type(), ContentType::Commit);
    // The confirmed hash covers the wire format, content and signature but not the confirmation
    // tag, because the tag is a MAC over this very hash. The order is therefore confirmed hash,
    // tag, interim hash.
    Bytes confirmed = confirmed_transcript_hash(s, hx(c["interim_transcript_hash_before"]), ac->wire_format,
                                                ac->content, ac->auth.signature);
    EXPECT_EQ(confirmed, hx(c["confirmed_transcript_hash_after"]));
    EXPECT_EQ(s.mac(hx(c["confirmation_key"]), confirmed), ac->auth.confirmation_tag);
    EXPECT_EQ(interim_transcript_hash(s, confirmed, ac->auth.confirmation_tag),
              hx(c["interim_transcript_hash_after"]));
  }
}

// Brings a decoded message back to the form in which the vectors list it: application data as it
// stands, proposals and commits serialized. Content that is none of the three makes the last
// std::get throw.
Bytes raw_content(const FramedContent& c) {
  if (const auto* data = std::get_if<Bytes>(&c.content)) return *data;
  if (const auto* p = std::get_if<Proposal>(&c.content)) return serialize(*p);
  return serialize(std::get<Commit>(c.content));
}

TEST(MessageProtectionVectors, PublicAndPrivateForms) {
  MLS_VECTORS(cases, "message-protection.json");
  SenderRatchetConfig config;
  for (const auto& c : cases) {
    if (!mls_test::runs_suite(c)) continue;
    CipherSuite s = mls_test::suite_of(c);
    GroupContext gc{kMls10,
                    s.id(),
                    hx(c["group_id"]),
                    c["epoch"].get<std::uint64_t>(),
                    hx(c["tree_hash"]),
                    hx(c["confirmed_transcript_hash"]),
                    {}};
    Bytes ctx = serialize(gc);
    Bytes pub = hx(c["signature_pub"]), priv = hx(c["signature_priv"]), membership = hx(c["membership_key"]);
    Bytes sender_data = hx(c["sender_data_secret"]), encryption = hx(c["encryption_secret"]);

    for (std::string kind : {"proposal", "commit", "application"}) {
      SCOPED_TRACE(kind);
      Bytes raw = hx(c[kind]);
      AuthenticatedContent mine;
      // MLS sends application data only encrypted, so just proposals and commits have a public
      // form to check.
      if (kind != "application") {
        auto msg = deserialize<MlsMessage>(hx(c[kind + "_pub"]), "MLSMessage");
        ASSERT_TRUE(msg);
        auto ac = from_public_message(s, std::get<PublicMessage>(msg->body), membership, ctx);
        ASSERT_TRUE(ac) << ac.error().text;
        EXPECT_TRUE(verify_framed_content(s, pub, *ac, ctx));
        EXPECT_EQ(raw_content(ac->content), raw);
        mine = *ac;

        // Signing afresh tests the signing side too. The rest of auth, such as a commit's
        // confirmation tag, stays as decoded from the vector.
        mine.auth.signature = sign_framed_content(s, priv, WireFormat::PublicMessage, mine.content, ctx);
        PublicMessage pm = to_public_message(s, mine, membership, ctx);
        auto again = from_public_message(
            s, deserialize<PublicMessage>(serialize(pm), "PublicMessage").value(), membership, ctx);
        ASSERT_TRUE(again);
        EXPECT_TRUE(verify_framed_content(s, pub, *again, ctx));
        // One flipped bit in the membership tag must already fail in from_public_message, which
        // checks the tag; the signature is checked by a separate call.
        pm.membership_tag[0] ^= 1;
        EXPECT_FALSE(from_public_message(s, pm, membership, ctx));
      }

      // Each kind gets its own tree, so a generation spent on one message cannot block the next.
      SecretTree tree(encryption, 2);
      auto msg = deserialize<MlsMessage>(hx(c[kind + "_priv"]), "MLSMessage");
      ASSERT_TRUE(msg);
      auto ac = decrypt_private(s, tree, sender_data, std::get<PrivateMessage>(msg->body), config);
      ASSERT_TRUE(ac) << ac.error().text;
      EXPECT_EQ(ac->content.sender.index, 1u);
      EXPECT_TRUE(verify_framed_content(s, pub, *ac, ctx));
      EXPECT_EQ(raw_content(ac->content), raw);

      mine = *ac;
      mine.auth.signature = sign_framed_content(s, priv, WireFormat::PrivateMessage, mine.content, ctx);
      // Two trees grown from the same secret play the two ends: they derive equal keys, yet each
      // keeps its own ratchet position.
      SecretTree send_tree(encryption, 2), receive_tree(encryption, 2);
      auto sealed = encrypt_private(s, send_tree, sender_data, mine, 256);
      ASSERT_TRUE(sealed);
      auto opened = decrypt_private(s, receive_tree, sender_data, *sealed, config);
      ASSERT_TRUE(opened) << opened.error().text;
      EXPECT_TRUE(verify_framed_content(s, pub, *opened, ctx));
      EXPECT_EQ(raw_content(opened->content), raw);
    }
  }
}

TEST(MessageProtection, PaddingAndTampering) {
  CipherSuite s = *CipherSuite::create(kSuiteX25519ChaCha);
  Bytes enc(32, 3), sd(32, 4);
  AuthenticatedContent ac;
  ac.wire_format = WireFormat::PrivateMessage;
  ac.content.group_id = {1};
  ac.content.sender = {SenderType::Member, 0};
  ac.content.content = Bytes(10, 0x55);
  // Not a real signature. Encryption carries it without verifying it, and its 64 bytes count
  // towards the padded size.
  ac.auth.signature = Bytes(64, 1);
  SecretTree send(enc, 1);
  auto pm = encrypt_private(s, send, sd, ac, 256);
  ASSERT_TRUE(pm);
  // The 10 data bytes, the signature and their length prefixes stay below 256, so one padding
  // block holds them and the total is 272.
  EXPECT_EQ(pm->ciphertext.size(), 256u + 16u);  // padded content and the AEAD tag

  // The pointers refer to the intact message and merely say which field to alter in the copy. The
  // group id travels in the clear but is authenticated, so changing it must fail like the others.
  for (auto* field : {&pm->ciphertext, &pm->encrypted_sender_data, &pm->group_id}) {
    PrivateMessage bad = *pm;
    auto& bytes = field == &pm->ciphertext              ? bad.ciphertext
                  : field == &pm->encrypted_sender_data ? bad.encrypted_sender_data
                                                        : bad.group_id;
    bytes.back() ^= 1;
    // With a new tree each round, a refusal comes from the altered byte and not from a generation
    // already used.
    SecretTree receive(enc, 1);
    EXPECT_FALSE(decrypt_private(s, receive, sd, bad, {}));
  }
}

}  // namespace

namespace {

TEST(PskSecretVectors, ExternalKeysCombineInOrder) {
  MLS_VECTORS(cases, "psk_secret.json");
  for (const auto& c : cases) {
    if (!mls_test::runs_suite(c)) continue;
    CipherSuite s = mls_test::suite_of(c);
    std::vector<std::pair<PreSharedKeyId, SecretBytes>> psks;
    for (const auto& p : c["psks"]) {
      PreSharedKeyId id;
      id.psktype = PskType::External;
      id.psk_id = hx(p["psk_id"]);
      id.psk_nonce = hx(p["psk_nonce"]);
      // The file's order must be kept, since the combined secret depends on the position of each
      // key as well as on its value.
      psks.emplace_back(id, mls_test::secret_hx(p["psk"]));
    }
    auto secret = psk_secret(s, psks);
    ASSERT_TRUE(secret);
    EXPECT_EQ(b(*secret), hx(c["psk_secret"])) << psks.size() << " keys";
  }
}

}  // namespace
