/*
 * Adapts the MLS engine and its groups to the client's own MLS interface. The engine wrapper
 * makes, loads or joins a group and hands it out wrapped together with the engine, because most
 * group operations need both. Core errors leave here as their display text, except that creating
 * an engine yields a client Error built from that text. Small client records share the engine's
 * key store, under prefixed keys. Changes to a group come back as a commit, and settling it is a
 * separate call to merge or discard what is pending.
 */
#include "zolt_client/base/mls_core.hpp"

#include <variant>

namespace zolt_client {

namespace {

// Client records live beside the engine's own under a prefix of their own.
constexpr std::string_view kClientPrefix = "zolt/client/";

// Appends the name's bytes to the prefix with no separator or terminator, so "leaving" becomes
// "zolt/client/leaving". Reading, writing and erasing must all build the key here, or a record
// written by one would not be found by the others.
crypto::Bytes client_key(std::string_view name) {
  crypto::Bytes key(kClientPrefix.begin(), kClientPrefix.end());
  key.insert(key.end(), name.begin(), name.end());
  return key;
}

template <class T>
std::expected<T, std::string> text_error(std::expected<T, zolt_core::CoreError> r) {
  // The parameter is held by value, so on success its content can be moved out, which also lets
  // move-only types pass through.
  if (!r) return std::unexpected(r.error().display());
  return std::move(*r);
}

// The template cannot serve void, as there is no value to move out of the result. Overload
// resolution prefers this plain function when both match.
std::expected<void, std::string> text_error(std::expected<void, zolt_core::CoreError> r) {
  if (!r) return std::unexpected(r.error().display());
  return {};
}

// Shared by the three operations that produce a commit, so that they report errors and fill the
// result alike. The commit and welcome are moved, the epoch is copied.
std::expected<MlsCommit, std::string> commit_of(std::expected<zolt_core::CommitOut, zolt_core::CoreError> r) {
  if (!r) return std::unexpected(r.error().display());
  return MlsCommit{std::move(r->commit), std::move(r->welcome), r->epoch};
}

}  // namespace

// Unlike the other calls here, this one returns a client Error, so the core's text passes through
// from_core_text first.
std::expected<std::shared_ptr<CoreMls>, Error> CoreMls::create(std::string_view identity) {
  auto engine = zolt_core::MlsEngine::create(identity);
  if (!engine) return std::unexpected(Error::from_core_text(engine.error().display()));
  return std::make_shared<CoreMls>(std::move(*engine));
}

std::expected<std::shared_ptr<CoreMls>, std::string> CoreMls::restore(std::string_view identity,
                                                                      crypto::ByteView signature_public_key,
                                                                      crypto::ByteView blob) {
  auto engine = zolt_core::MlsEngine::restore(identity, signature_public_key, blob);
  if (!engine) return std::unexpected(engine.error().display());
  return std::make_shared<CoreMls>(std::move(*engine));
}

// Looks up the group by its id in the engine. On failure no wrapper is built and the caller gets
// only the text.
std::expected<std::unique_ptr<MlsConversation>, std::string> CoreMls::conversation(
    crypto::ByteView group_id) {
  auto group = engine_.conversation(group_id);
  if (!group) return std::unexpected(group.error().display());
  return std::make_unique<CoreConversation>(engine_, std::move(*group));
}

std::expected<crypto::SecretBytes, std::string> CoreMls::export_state() const {
  auto blob = engine_.export_state();
  if (!blob) return std::unexpected(blob.error().display());
  return std::move(*blob);
}

std::expected<std::unique_ptr<MlsConversation>, std::string> CoreMls::create_conversation(
    std::optional<crypto::ByteView> group_id) {
  // The choice rests on whether an id was given, not on its content: an empty view that is present
  // still goes to the call that takes an id.
  auto group = group_id ? engine_.create_conversation_with_id(*group_id) : engine_.create_conversation();
  if (!group) return std::unexpected(group.error().display());
  return std::make_unique<CoreConversation>(engine_, std::move(*group));
}

std::expected<std::unique_ptr<MlsConversation>, std::string> CoreMls::join(crypto::ByteView welcome) {
  auto group = engine_.join(welcome);
  if (!group) return std::unexpected(group.error().display());
  return std::make_unique<CoreConversation>(engine_, std::move(*group));
}

std::expected<void, std::string> CoreMls::forget_conversation(const MlsConversation& group) {
  // The interface may have other implementations, and only this one carries a core group. The
  // pointer form of the cast gives null for a foreign type, which becomes an error text instead of
  // an exception.
  const auto* core = dynamic_cast<const CoreConversation*>(&group);
  if (!core) return std::unexpected(std::string("not a group of this engine"));
  return text_error(engine_.forget_conversation(core->core()));
}

std::expected<crypto::Bytes, std::string> CoreMls::key_package() {
  return text_error(engine_.key_package());
}

std::optional<crypto::SecretBytes> CoreMls::client_record(std::string_view name) const {
  auto got = engine_.provider().store->get(client_key(name));
  // The outer test covers a failed read and the inner one a record that does not exist. Both end
  // as nullopt, so a caller cannot tell them apart. The outer test must come first, since the
  // inner one dereferences the result.
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

std::expected<void, std::string> CoreMls::put_client_record(std::string_view name, crypto::ByteView value) {
  auto put = engine_.key_store().put(client_key(name), value);
  if (!put) return std::unexpected(put.error().text);
  return {};
}

// The store's result is dropped on purpose by the cast, so callers get no word of a failed erase.
void CoreMls::erase_client_record(std::string_view name) {
  (void)engine_.key_store().erase(client_key(name));
}

std::vector<MlsMemberKey> CoreConversation::member_keys() const {
  std::vector<MlsMemberKey> out;
  for (auto& m : group_.member_keys()) out.push_back({std::move(m.identity), std::move(m.signature_key)});
  return out;
}

// Flattens the core's variant into one struct with a kind. The sender is set for each kind,
// plaintext only for application data, and members only for a membership change, so readers must
// look at the kind first.
std::expected<MlsProcessed, std::string> CoreConversation::process(crypto::ByteView message) {
  auto processed = group_.process(*engine_, message);
  if (!processed) return std::unexpected(processed.error().display());
  MlsProcessed out;
  out.sender = std::move(processed->sender);
  if (auto* app = std::get_if<zolt_core::Processed::Application>(&processed->kind)) {
    out.kind = MlsProcessed::Kind::application;
    out.plaintext = std::move(app->data);
  } else if (auto* changed = std::get_if<zolt_core::Processed::Members>(&processed->kind)) {
    out.kind = MlsProcessed::Kind::changed;
    out.members = std::move(changed->members);
  } else {
    // Whatever is neither application data nor a member change lands here, so a new alternative in
    // the core's variant would be reported as a removal until it gets a branch of its own.
    out.kind = MlsProcessed::Kind::removed;
  }
  return out;
}

std::expected<crypto::Bytes, std::string> CoreConversation::encrypt(crypto::ByteView plaintext) {
  return text_error(group_.encrypt(*engine_, plaintext));
}

// Neither this nor the other two commit operations calls merge_pending or discard_pending; that
// step is left to the caller.
std::expected<MlsCommit, std::string> CoreConversation::add_members(
    const std::vector<crypto::Bytes>& key_packages) {
  return commit_of(group_.add_members(*engine_, key_packages));
}

std::expected<MlsCommit, std::string> CoreConversation::remove_members(
    const std::vector<std::string>& identities) {
  return commit_of(group_.remove_members(*engine_, identities));
}

std::expected<MlsCommit, std::string> CoreConversation::self_update() {
  return commit_of(group_.self_update(*engine_));
}

std::expected<void, std::string> CoreConversation::merge_pending() {
  return text_error(group_.merge_pending(*engine_));
}

std::expected<void, std::string> CoreConversation::discard_pending() {
  return text_error(group_.discard_pending(*engine_));
}

std::expected<crypto::SecretBytes, std::string> CoreConversation::export_secret(std::string_view label,
                                                                                crypto::ByteView context,
                                                                                std::size_t length) const {
  // Here the engine is the callee and the group an argument, the reverse of the other operations
  // in this class.
  auto secret = engine_->export_secret(group_, label, context, length);
  if (!secret) return std::unexpected(secret.error().display());
  return std::move(*secret);
}

}  // namespace zolt_client
