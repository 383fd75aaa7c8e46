/*
 * Builds the device's MLS state from a cipher suite, a key store, a signing key and a credential,
 * and uses it to make key packages and to create, join, load and forget groups. Creating and
 * restoring an engine both end in assemble, once the signing key is known to be in the store.
 * Groups are handed out as Conversation objects that own their group, while the engine may keep a
 * decoded copy to spare a reload. The store decides whether that copy still counts, by comparing
 * stamps. Creating or joining a group also records its leaf names in the roster, which forgetting
 * a group erases again.
 */
#include "zolt_core/engine.hpp"

#include "crypto/crypto.hpp"
#include "mls/validation.hpp"
#include "roster.hpp"
#include "wire.hpp"
#include "zolt_core/conversation.hpp"
#include "zolt_proto/clock.hpp"

namespace zolt_core {

namespace {

// 128 random bits make a clash between generated ids negligible; create_group still checks for
// one.
constexpr std::size_t kRandomGroupId = 16;
// The largest value that fits the 16-bit length field of an MLS key derivation.
constexpr std::size_t kMaxExportLength = 65535;

}  // namespace

std::expected<Provider, CoreError> Provider::create() {
  auto suite = mls::CipherSuite::create(kCipherSuite);
  if (!suite) return std::unexpected(CoreError::crypto_provider(suite.error().text));
  // A suite object can be created even when its HPKE part cannot run, so this is asked separately,
  // before any key is made.
  if (!suite->hpke().available())
    return std::unexpected(CoreError::crypto_provider("X-Wing is not available"));
  // The store starts empty; one restore overload fills it from the blob, the other replaces it
  // with a store over the source.
  return Provider{std::make_shared<const mls::CipherSuite>(std::move(*suite)), std::make_unique<KeyStore>()};
}

// Checks no signature and opens nothing, so the group id is only what the message claims. A
// Welcome carries its group id encrypted and therefore gets a kind without one. Undecodable bytes
// count as Other.
MessageKind group_id_of(crypto::ByteView message) {
  auto decoded = decode_message(message);
  if (!decoded) return {MessageKind::Other{}};
  if (const auto* pub = std::get_if<mls::PublicMessage>(&decoded->body))
    return {MessageKind::Group{pub->content.group_id}};
  if (const auto* priv = std::get_if<mls::PrivateMessage>(&decoded->body))
    return {MessageKind::Group{priv->group_id}};
  if (std::holds_alternative<mls::Welcome>(decoded->body)) return {MessageKind::Welcome{}};
  return {MessageKind::Other{}};
}

std::expected<mls::KeyPackage, CoreError> check_key_package(const Provider& provider,
                                                            crypto::ByteView bytes) {
  auto decoded = decode_message(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  auto* kp = std::get_if<mls::KeyPackage>(&decoded->body);
  if (!kp) return std::unexpected(CoreError::encoding("expected a KeyPackage"));
  // Read once, so whichever branch runs judges the lifetime against a single moment.
  std::uint64_t now = zolt_proto::unix_now();
  if (kp->cipher_suite == kCipherSuite) {
    if (auto valid = mls::validate_key_package(*provider.suite, *kp, now); !valid)
      return std::unexpected(mls_error(valid.error()));
  } else {
    // A suite the library knows is validated before it is refused; one it does not know cannot
    // be, and is refused for its suite alone.
    if (auto other = mls::CipherSuite::create(kp->cipher_suite); other && other->hpke().available()) {
      if (auto valid = mls::validate_key_package(*other, *kp, now); !valid)
        return std::unexpected(mls_error(valid.error()));
    }
    // Reached by a valid package of another known suite or by one of an unknown suite. An invalid
    // package of a known suite has already returned its validation error, so callers see the
    // ciphersuite error only when nothing earlier was wrong.
    return std::unexpected(CoreError::ciphersuite(kp->cipher_suite));
  }
  std::string identity = identity_text(kp->leaf_node.credential);
  // Runs last, so an identity is judged only on a package that has passed validation.
  if (!parse_identity(identity)) return std::unexpected(CoreError::invalid_identity(std::move(identity)));
  return std::move(*kp);
}

std::expected<CheckedKeyPackage, CoreError> validate_key_package(crypto::ByteView bytes) {
  // Makes a provider of its own so that a package can be checked without an engine; its empty
  // store is dropped on return.
  auto provider = Provider::create();
  if (!provider) return std::unexpected(provider.error());
  auto kp = check_key_package(*provider, bytes);
  if (!kp) return std::unexpected(kp.error());
  return CheckedKeyPackage{identity_text(kp->leaf_node.credential), kp->leaf_node.signature_key};
}

// ---------------------------------------------------------------------------------------------

std::expected<MlsEngine, CoreError> MlsEngine::assemble(std::string_view identity, mls::SignatureKey signer,
                                                        Provider provider) {
  // Checks nothing itself: the callers have already parsed the identity and made sure the signer
  // is in the provider's store. The credential holds the exact bytes of the identity text, which
  // is what remove_members compares.
  MlsEngine e;
  e.identity_ = std::string(identity);
  e.credential_.credential_type = mls::kCredentialBasic;
  e.credential_.identity = crypto::to_bytes(identity);
  e.signer_ = std::move(signer);
  e.provider_ = std::move(provider);
  return e;
}

std::expected<MlsEngine, CoreError> MlsEngine::create(std::string_view identity) {
  if (auto id = parse_identity(identity); !id) return std::unexpected(id.error());
  auto provider = Provider::create();
  if (!provider) return std::unexpected(provider.error());
  auto pair = provider->suite->generate_signature_key();
  mls::SignatureKey signer{std::move(pair.private_key), std::move(pair.public_key)};
  // Stored before the engine exists, because a later restore looks the signing key up in the store
  // by its public key. It must also come before signer is moved into assemble.
  if (auto stored = mls::store_signature_key(*provider->store, signer); !stored)
    return std::unexpected(mls_error(stored.error()));
  return assemble(identity, std::move(signer), std::move(*provider));
}

std::expected<MlsEngine, CoreError> MlsEngine::restore(std::string_view identity,
                                                       crypto::ByteView signature_public_key,
                                                       crypto::ByteView blob) {
  if (auto id = parse_identity(identity); !id) return std::unexpected(id.error());
  auto provider = Provider::create();
  if (!provider) return std::unexpected(provider.error());
  // The store has to be filled before the signing key is looked up in it. A failure at any step
  // returns without an engine, and the partly built provider goes with it.
  if (auto filled = provider->store->restore_blob(blob); !filled) return std::unexpected(filled.error());
  auto signer = mls::load_signature_key(*provider->store, signature_public_key);
  if (!signer) return std::unexpected(CoreError::crypto_provider(signer.error().text));
  // An absent key and a stored key whose public half differs from the caller's give the same
  // error, so an engine never starts with a signer other than the one asked for.
  if (!*signer || !crypto::equal_ct((*signer)->public_key, signature_public_key))
    return std::unexpected(CoreError::crypto_provider("signature key not in restored state"));
  return assemble(identity, std::move(**signer), std::move(*provider));
}

std::expected<MlsEngine, CoreError> MlsEngine::restore(std::string_view identity,
                                                       crypto::ByteView signature_public_key,
                                                       std::shared_ptr<KeyStoreSource> source) {
  if (auto id = parse_identity(identity); !id) return std::unexpected(id.error());
  auto provider = Provider::create();
  if (!provider) return std::unexpected(provider.error());
  // Nothing is read now: each record comes from the source when it is first asked for.
  provider->store = std::make_unique<KeyStore>(std::move(source));
  // The first read from the source, so a source that cannot deliver the signing key fails here and
  // not at the first group operation.
  auto signer = mls::load_signature_key(*provider->store, signature_public_key);
  if (!signer) return std::unexpected(CoreError::crypto_provider(signer.error().text));
  if (!*signer || !crypto::equal_ct((*signer)->public_key, signature_public_key))
    return std::unexpected(CoreError::crypto_provider("signature key not in restored state"));
  return assemble(identity, std::move(**signer), std::move(*provider));
}

std::expected<crypto::SecretBytes, CoreError> MlsEngine::export_state() const {
  return provider_.store->export_blob();
}

// Made afresh for each use because it holds the current time; a stored config would check
// lifetimes against an old clock reading.
mls::GroupConfig MlsEngine::group_config() const {
  mls::GroupConfig c;
  c.padding_block = 256;
  // The same bound is passed to roster::remember, so leaf names are kept for as many past epochs
  // as message secrets.
  c.past_epochs = kPastEpochs;
  c.ratchet.out_of_order_tolerance = 5;
  c.ratchet.maximum_forward_distance = 1000;
  c.encrypt_handshake = true;
  c.require_encrypted_handshake = true;
  // join takes no tree from outside, so the Welcomes made under this config must bring the ratchet
  // tree with them.
  c.ratchet_tree_extension = true;
  c.now = zolt_proto::unix_now();
  return c;
}

mls::LeafParams MlsEngine::leaf_params() const {
  std::uint64_t now = zolt_proto::unix_now();
  mls::LeafParams p;
  p.credential = credential_;
  p.capabilities.versions = {mls::kMls10};
  // Lists the one suite the engine accepts, so the leaf promises nothing that check_key_package or
  // join would refuse.
  p.capabilities.cipher_suites = {kCipherSuite};
  p.capabilities.credentials = {mls::kCredentialBasic};
  // Starting an hour back lets a peer whose clock is slightly behind accept the leaf. The times
  // are unsigned, so the guard stops a small clock value from wrapping: now = 1000 gives a start
  // of 0, now = 1,000,000 gives 996,400 to 8,257,600.
  p.lifetime = {now > kLifetimeBefore ? now - kLifetimeBefore : 0, now + kLifetimeAfter};
  return p;
}

std::expected<crypto::Bytes, CoreError> MlsEngine::key_package() {
  const mls::CipherSuite& s = *provider_.suite;
  auto made = mls::create_key_package(s, leaf_params(), signer_);
  if (!made) return std::unexpected(mls_error(made.error()));
  // The private parts must be in the store before the package is handed out, since join looks
  // there to open a Welcome made for it. The move two steps below also empties the public part, so
  // the order matters twice.
  if (auto stored = mls::store_key_package(*provider_.store, s, *made); !stored)
    return std::unexpected(mls_error(stored.error()));
  return encode_message(mls::MlsMessage{mls::kMls10, std::move(made->key_package)});
}

std::expected<Conversation, CoreError> MlsEngine::create_group(crypto::Bytes group_id) {
  // Accepts ids of 1 to 255 bytes; the check covers caller-chosen ids as well as generated ones.
  if (group_id.empty() || group_id.size() > 255) return std::unexpected(CoreError::mls("group id length"));
  // Creating over an existing group would throw away its state.
  auto existing = provider_.store->get(mls::group_record_key(group_id));
  if (!existing) return std::unexpected(mls_error(existing.error()));
  if (*existing) return std::unexpected(CoreError::mls("a group with this id already exists"));
  auto group =
      mls::Group::create(*provider_.suite, std::move(group_id), leaf_params(), signer_, group_config());
  if (!group) return std::unexpected(mls_error(group.error()));
  // Group::create was given no store, so this is the step that ties the new group to it; join
  // needs no such step because it receives the store directly.
  if (auto bound = group->bind(*provider_.store); !bound) return std::unexpected(mls_error(bound.error()));
  // A new group starts at epoch 0. Its leaf names are recorded now so that a message from epoch 0
  // can still be named after the first commit is merged.
  if (auto kept = roster::remember(*provider_.store, *group, kPastEpochs); !kept)
    return std::unexpected(mls_error(kept.error()));
  // The group is not cached yet; that happens at its first settled change or when conversation()
  // loads it.
  return Conversation(std::move(*group));
}

std::expected<Conversation, CoreError> MlsEngine::create_conversation() {
  return create_group(crypto::random_bytes(kRandomGroupId));
}

std::expected<Conversation, CoreError> MlsEngine::create_conversation_with_id(crypto::ByteView group_id) {
  return create_group(crypto::Bytes(group_id.begin(), group_id.end()));
}

std::expected<Conversation, CoreError> MlsEngine::join(crypto::ByteView welcome) {
  auto decoded = decode_message(welcome);
  if (!decoded) return std::unexpected(decoded.error());
  const auto* w = std::get_if<mls::Welcome>(&decoded->body);
  if (!w) return std::unexpected(CoreError::encoding("expected a Welcome"));
  // Refused before the store is used, so a Welcome for another suite touches no key package.
  if (w->cipher_suite != kCipherSuite) return std::unexpected(CoreError::ciphersuite(w->cipher_suite));
  // No tree is passed in: the joiner takes the ratchet tree from the Welcome alone.
  auto group = mls::Group::join(*provider_.store, *w, group_config());
  if (!group) return std::unexpected(mls_error(group.error()));
  // The roster begins at the epoch joined; senders of earlier epochs are unknown to this device.
  if (auto kept = roster::remember(*provider_.store, *group, kPastEpochs); !kept)
    return std::unexpected(mls_error(kept.error()));
  return Conversation(std::move(*group));
}

// Serves the cached copy if its stamp equals the stored one, otherwise loads the group from the
// store. The stamp is read first on each call, so a change made in the store since then is
// noticed.
std::expected<Conversation, CoreError> MlsEngine::conversation(crypto::ByteView group_id) {
  auto stamp = mls::Group::stored_stamp(*provider_.store, group_id);
  if (!stamp) return std::unexpected(mls_error(stamp.error()));
  const crypto::Bytes id(group_id.begin(), group_id.end());
  if (auto it = resident_.find(id); it != resident_.end()) {
    // A stamp of 0 proves nothing about the store's state, so even two zeros do not count as a
    // match.
    if (*stamp != 0 && it->second.group.stamp() == *stamp) {
      it->second.used = ++uses_;
      // The caller gets a copy; its changes reach the cached group only when settle hands them
      // back. The copy's config dates from when it was cached and is renewed below.
      mls::Group group = it->second.group;
      group.set_config(group_config());
      return Conversation(std::move(group));
    }
    drop_resident(group_id);
  }
  auto loaded = mls::Group::load(*provider_.store, group_id);
  if (!loaded) return std::unexpected(mls_error(loaded.error()));
  if (!*loaded) return std::unexpected(CoreError::no_such_conversation());
  (*loaded)->set_config(group_config());
  // Must come before the move on the next line, which empties the loaded group.
  keep_resident(**loaded);
  return Conversation(std::move(**loaded));
}

void MlsEngine::keep_resident(const mls::Group& group) {
  // A group without a stamp cannot tell whether the store changed since.
  if (group.stamp() == 0) return drop_resident(group.group_id());
  // The cost is an estimate: a written width of 15 counts as 15 * 1600 + 8192 = 32,192 bytes.
  const crypto::Bytes id = group.group_id();
  // About what its tree holds in memory: X-Wing keys and signatures dominate a node.
  const std::size_t bytes = std::size_t{group.tree().written_width()} * 1600 + 8192;
  // The old entry's bytes come off before the new ones are added, or a group kept again after each
  // message would be counted many times.
  if (auto it = resident_.find(id); it != resident_.end()) resident_bytes_ -= it->second.bytes;
  resident_.insert_or_assign(id, Resident{group, ++uses_, bytes});
  resident_bytes_ += bytes;
  // The group just kept has the highest use number, so it is never the one evicted while another
  // remains. The size check lets a single group above the bound stay: a width of 16,000 counts as
  // 25,608,192 bytes against a bound of 25,165,824.
  while (resident_bytes_ > kResidentGroupBytes && resident_.size() > 1) {
    auto oldest = std::min_element(resident_.begin(), resident_.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    // The bytes must be read before the erase, which invalidates the iterator.
    resident_bytes_ -= oldest->second.bytes;
    resident_.erase(oldest);
  }
}

void MlsEngine::drop_resident(crypto::ByteView group_id) {
  auto it = resident_.find(crypto::Bytes(group_id.begin(), group_id.end()));
  // A group that is not cached is no error; settle calls this after every failure without asking
  // first.
  if (it == resident_.end()) return;
  resident_bytes_ -= it->second.bytes;
  resident_.erase(it);
}

std::expected<std::uint64_t, CoreError> MlsEngine::epoch_of(crypto::ByteView group_id) const {
  auto epoch = mls::Group::stored_epoch(*provider_.store, group_id);
  if (!epoch) return std::unexpected(mls_error(epoch.error()));
  // Two failures are kept apart: a store that could not be read gives its own error, a group that
  // is absent gives NoSuchConversation.
  if (!*epoch) return std::unexpected(CoreError::no_such_conversation());
  return **epoch;
}

std::expected<void, CoreError> MlsEngine::forget_conversation(const Conversation& conversation) {
  // The cached copy goes first, so it is gone even if one of the erasures below fails.
  drop_resident(conversation.group_id());
  if (auto erased = mls::Group::forget(*provider_.store, conversation.group_id()); !erased)
    return std::unexpected(mls_error(erased.error()));
  // The leaf names are erased separately from the group's own records. They are reached only once
  // those are gone; an earlier failure returns with the names still stored.
  if (auto erased = roster::forget(*provider_.store, conversation.group_id()); !erased)
    return std::unexpected(mls_error(erased.error()));
  return {};
}

std::expected<crypto::SecretBytes, CoreError> MlsEngine::export_secret(const Conversation& conversation,
                                                                       std::string_view label,
                                                                       crypto::ByteView context,
                                                                       std::size_t length) const {
  if (length > kMaxExportLength) return std::unexpected(CoreError::mls("exporter length above 65535"));
  // Derived from the group held by this handle, not from the store, so the secret belongs to the
  // handle's epoch. Members in the same epoch get the same bytes for the same label, context and
  // length.
  auto secret = conversation.group().export_secret(label, context, length);
  if (!secret) return std::unexpected(mls_error(secret.error()));
  return std::move(*secret);
}

}  // namespace zolt_core
