/*
 * Adapts the zolt_core MLS engine to the client's own MLS interface: a call goes to the engine or
 * to one of its groups, and the result comes back in client types with CoreError turned into
 * MlsError. CoreMls covers the identity as a whole: creating or restoring it, its saved state, and
 * opening, making or joining groups. Those last calls give out CoreConversation objects, which
 * pair one group with the engine, because group operations need both. Client records sit in the
 * same key store as the engine's rows, and encrypt consults one of them before it lets anything be
 * sent.
 */
#include "zolt_client/engine/mls_core.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "zolt_proto/encoding.hpp"

namespace zolt_client::inline engine {

namespace {

// Client records live beside the engine's own under a prefix of their own.
constexpr std::string_view kClientPrefix = kClientRecordPrefix;

// The key is the prefix bytes followed directly by the name bytes, with no separator or length.
// The record methods below and the check in encrypt all build their keys here, so a change of
// layout would leave records already stored out of reach.
crypto::Bytes client_key(std::string_view name) {
  crypto::Bytes key(kClientPrefix.size() + name.size());
  std::copy(kClientPrefix.begin(), kClientPrefix.end(), key.begin());
  std::copy(name.begin(), name.end(), key.begin() + static_cast<std::ptrdiff_t>(kClientPrefix.size()));
  return key;
}

// For engine calls whose value type is the same on both sides: the value is moved through and only
// the error type changes.
template <class T>
std::expected<T, MlsError> text_error(std::expected<T, zolt_core::CoreError> r) {
  if (!r) return std::unexpected(MlsError(r.error()));
  return std::move(*r);
}

// A void result has no value to move out, so it needs its own overload. Overload resolution
// prefers this plain function over the template when T would be void.
std::expected<void, MlsError> text_error(std::expected<void, zolt_core::CoreError> r) {
  if (!r) return std::unexpected(MlsError(r.error()));
  return {};
}

// Shared by add_members, remove_members and self_update, so the three report a commit and its
// failures alike.
std::expected<MlsCommit, MlsError> commit_of(std::expected<zolt_core::CommitOut, zolt_core::CoreError> r) {
  if (!r) return std::unexpected(MlsError(r.error()));
  return MlsCommit{std::move(r->commit), std::move(r->welcome), r->epoch};
}

}  // namespace

// Unlike the restore overloads this returns the general Error, so an engine failure is converted
// twice: to MlsError, then through from_core_text.
std::expected<std::shared_ptr<CoreMls>, Error> CoreMls::create(std::string_view identity) {
  auto engine = zolt_core::MlsEngine::create(identity);
  if (!engine) return std::unexpected(Error::from_core_text(MlsError(engine.error())));
  return std::make_shared<CoreMls>(std::move(*engine));
}

// Takes the saved state as one blob handed over whole. The overload further down reads it row by
// row through a source object instead.
std::expected<std::shared_ptr<CoreMls>, MlsError> CoreMls::restore(std::string_view identity,
                                                                   crypto::ByteView signature_public_key,
                                                                   crypto::ByteView blob) {
  auto engine = zolt_core::MlsEngine::restore(identity, signature_public_key, blob);
  if (!engine) return std::unexpected(MlsError(engine.error()));
  return std::make_shared<CoreMls>(std::move(*engine));
}

namespace {

// The client's rows as the engine's key store source.
class RowsSource final : public zolt_core::KeyStoreSource {
 public:
  // Shares ownership of the rows, so they stay alive for as long as something holds this source.
  explicit RowsSource(std::shared_ptr<MlsStoreRows> rows) : rows_(std::move(rows)) {}
  std::expected<std::optional<crypto::SecretBytes>, zolt_core::CoreError> read(
      crypto::ByteView key) override {
    // An absent row is not a failure: the empty optional passes through as a value. Only the text
    // of a real failure survives, since it has to be rebuilt as the engine's error type.
    auto got = rows_->read(key);
    if (!got) return std::unexpected(zolt_core::CoreError::mls(got.error().text));
    return std::move(*got);
  }
  std::expected<void, zolt_core::CoreError> for_each(
      const std::function<void(crypto::ByteView, crypto::ByteView)>& visit) override {
    // The visitor has the signature the rows expect, so it goes through untouched and sees the
    // views exactly as the rows supply them.
    auto done = rows_->for_each(visit);
    if (!done) return std::unexpected(zolt_core::CoreError::mls(done.error().text));
    return {};
  }

 private:
  std::shared_ptr<MlsStoreRows> rows_;
};

}  // namespace

std::expected<std::shared_ptr<CoreMls>, MlsError> CoreMls::restore(std::string_view identity,
                                                                   crypto::ByteView signature_public_key,
                                                                   std::shared_ptr<MlsStoreRows> rows) {
  auto engine = zolt_core::MlsEngine::restore(identity, signature_public_key,
                                              std::make_shared<RowsSource>(std::move(rows)));
  if (!engine) return std::unexpected(MlsError(engine.error()));
  return std::make_shared<CoreMls>(std::move(*engine));
}

// Each call wraps the group the engine returns in a new object. An existing object gets the
// engine's view again through reload, which does the same lookup.
std::expected<std::unique_ptr<MlsConversation>, MlsError> CoreMls::conversation(crypto::ByteView group_id) {
  auto group = engine_.conversation(group_id);
  if (!group) return std::unexpected(MlsError(group.error()));
  return std::make_unique<CoreConversation>(engine_, std::move(*group));
}

std::expected<std::uint64_t, MlsError> CoreMls::epoch_of(crypto::ByteView group_id) {
  return text_error(engine_.epoch_of(group_id));
}

std::expected<crypto::SecretBytes, MlsError> CoreMls::export_state() const {
  auto blob = engine_.export_state();
  if (!blob) return std::unexpected(MlsError(blob.error()));
  return std::move(*blob);
}

// Gives the store's changes since a mark, plus the new mark to pass next time. Without a mark the
// store gets an empty one and decides what to give; whole is handed on so the caller can tell what
// kind of answer it got. On success the returned optional is always filled here.
std::expected<std::optional<MlsStoreChanges>, MlsError> CoreMls::store_changes(
    std::optional<MlsStoreMark> since) const {
  std::optional<zolt_core::StoreMark> from;
  if (since) from = zolt_core::StoreMark{since->store, since->at};
  auto got = engine_.provider().store->changes_since(from);
  if (!got) return std::unexpected(MlsError(got.error()));
  MlsStoreChanges out;
  out.mark = {got->mark.store, got->mark.at};
  out.whole = got->whole;
  out.changed.reserve(got->changed.size());
  // The result is local to this call, so its keys and values can be moved out instead of copied.
  for (auto& c : got->changed) out.changed.emplace_back(std::move(c.key), std::move(c.value));
  return std::optional<MlsStoreChanges>(std::move(out));
}

// Hands the store a mark in the same store and position pair that store_changes gives out. There
// is no result, so the caller learns of no failure.
void CoreMls::store_changes_saved(MlsStoreMark mark) {
  engine_.provider().store->changes_kept({mark.store, mark.at});
}

std::optional<MlsStoreMark> CoreMls::store_origin() const {
  const zolt_core::StoreMark o = engine_.provider().store->origin();
  return MlsStoreMark{o.store, o.at};
}

std::expected<std::unique_ptr<MlsConversation>, MlsError> CoreMls::create_conversation(
    std::optional<crypto::ByteView> group_id) {
  // Being present is what counts: an empty view that is given still goes to the variant with an
  // id.
  auto group = group_id ? engine_.create_conversation_with_id(*group_id) : engine_.create_conversation();
  if (!group) return std::unexpected(MlsError(group.error()));
  return std::make_unique<CoreConversation>(engine_, std::move(*group));
}

std::expected<std::unique_ptr<MlsConversation>, MlsError> CoreMls::join(crypto::ByteView welcome) {
  auto group = engine_.join(welcome);
  if (!group) return std::unexpected(MlsError(group.error()));
  return std::make_unique<CoreConversation>(engine_, std::move(*group));
}

std::expected<void, MlsError> CoreMls::forget_conversation(const MlsConversation& group) {
  // The interface hides the engine's group, so the concrete type has to be recovered first. The
  // pointer form of the cast gives null for another implementation, which becomes an error instead
  // of an exception.
  const auto* core = dynamic_cast<const CoreConversation*>(&group);
  if (!core) return std::unexpected(MlsError("not a group of this engine"));
  return text_error(engine_.forget_conversation(core->core()));
}

std::expected<crypto::Bytes, MlsError> CoreMls::key_package() {
  return text_error(engine_.key_package());
}

// A failed read and a missing record both come back as nullopt. Code that must tell them apart has
// to ask the store directly, as encrypt does.
std::optional<crypto::SecretBytes> CoreMls::client_record(std::string_view name) const {
  auto got = engine_.provider().store->get(client_key(name));
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

std::expected<void, MlsError> CoreMls::put_client_record(std::string_view name, crypto::ByteView value) {
  auto put = engine_.key_store().put(client_key(name), value);
  // The key store's own failure, shown as it is.
  if (!put)
    return std::unexpected(
        MlsError(MlsError::Kind::Mls, put.error().text, put.error().text, 0, put.error().kind));
  return {};
}

// Best effort: the outcome of the erase is dropped, so a caller that must know can only read the
// record again.
void CoreMls::erase_client_record(std::string_view name) {
  (void)engine_.key_store().erase(client_key(name));
}

// Looks at the message bytes alone, with no engine state. A Welcome carries no group id here, and
// whatever is neither a Welcome nor a group message gives the default MlsMessageKind.
MlsMessageKind CoreMls::message_kind(crypto::ByteView message) const {
  auto kind = zolt_core::group_id_of(message);
  if (std::holds_alternative<zolt_core::MessageKind::Welcome>(kind.value))
    return {MlsMessageKind::Kind::welcome, {}};
  if (auto* group = std::get_if<zolt_core::MessageKind::Group>(&kind.value))
    return {MlsMessageKind::Kind::group, std::move(group->group_id)};
  return {};
}

std::expected<MlsCheckedKeyPackage, MlsError> CoreMls::check_key_package(crypto::ByteView bytes) const {
  auto checked = zolt_core::validate_key_package(bytes);
  if (!checked) return std::unexpected(MlsError(checked.error()));
  return MlsCheckedKeyPackage{std::move(checked->identity), std::move(checked->signature_key)};
}

std::vector<MlsMemberKey> CoreConversation::member_keys() const {
  std::vector<MlsMemberKey> out;
  for (auto& m : group_.member_keys()) out.push_back({std::move(m.identity), std::move(m.signature_key)});
  return out;
}

std::optional<MlsMemberKey> CoreConversation::member_key(std::string_view identity) const {
  auto key = group_.member_key(identity);
  if (!key) return std::nullopt;
  // The group returns just the key, so the identity in the result is a copy of the one asked for.
  return MlsMemberKey{std::string(identity), std::move(*key)};
}

// The sender is filled in for every kind, plaintext only for application data and members only for
// a change. The final branch takes whatever is left, so a new alternative in zolt_core::Processed
// would be reported as removed until it gets a branch of its own.
std::expected<MlsProcessed, MlsError> CoreConversation::process(crypto::ByteView message) {
  auto processed = group_.process(*engine_, message);
  if (!processed) return std::unexpected(MlsError(processed.error()));
  MlsProcessed out;
  out.sender = std::move(processed->sender);
  if (auto* app = std::get_if<zolt_core::Processed::Application>(&processed->kind)) {
    out.kind = MlsProcessed::Kind::application;
    out.plaintext = std::move(app->data);
  } else if (auto* changed = std::get_if<zolt_core::Processed::Members>(&processed->kind)) {
    out.kind = MlsProcessed::Kind::changed;
    out.members = std::move(changed->members);
  } else {
    out.kind = MlsProcessed::Kind::removed;
  }
  return out;
}

std::expected<crypto::Bytes, MlsError> CoreConversation::encrypt(crypto::ByteView plaintext) {
  // This device may have sent under the group's sending state before its data was put back from
  // an earlier copy: nothing goes out under it until a commit of this device left it.
  const std::string old = std::string(kOldSendingPrefix) + zolt_proto::hex_encode(group_.group_id());
  // Refuses in two cases: the record exists, whatever its value, or the store could not be read.
  // An unreadable store must not pass for a missing record, or the check would fall away just when
  // its answer is unknown. The group id is in hex within the name, so bytes 01 23 add "0123".
  if (auto marked = engine_->provider().store->get(client_key(old)); !marked || *marked)
    return std::unexpected(MlsError("this device's sending state in the group may have been used before"));
  return text_error(group_.encrypt(*engine_, plaintext));
}

std::optional<MlsSentBy> CoreConversation::sent_by(crypto::ByteView message) const {
  auto who = group_.sent_by(*engine_, message);
  if (!who) return std::nullopt;
  return MlsSentBy{std::move(who->sender), who->epoch, who->generation};
}

std::expected<MlsCommit, MlsError> CoreConversation::add_members(
    const std::vector<crypto::Bytes>& key_packages) {
  return commit_of(group_.add_members(*engine_, key_packages));
}

std::expected<MlsCommit, MlsError> CoreConversation::remove_members(
    const std::vector<std::string>& identities) {
  return commit_of(group_.remove_members(*engine_, identities));
}

std::expected<MlsCommit, MlsError> CoreConversation::self_update() {
  return commit_of(group_.self_update(*engine_));
}

std::expected<void, MlsError> CoreConversation::merge_pending() {
  return text_error(group_.merge_pending(*engine_));
}

std::expected<void, MlsError> CoreConversation::discard_pending() {
  return text_error(group_.discard_pending(*engine_));
}

// The group is replaced only once the lookup has succeeded, so after an error this object still
// holds the group it had.
std::expected<void, MlsError> CoreConversation::reload() {
  auto group = engine_->conversation(group_.group_id());
  if (!group) return std::unexpected(MlsError(group.error()));
  group_ = std::move(*group);
  return {};
}

// By the MLS standard an exported secret depends on the epoch as well as on label, context and
// length, so the same arguments give a different value once the group has moved on.
std::expected<crypto::SecretBytes, MlsError> CoreConversation::export_secret(std::string_view label,
                                                                             crypto::ByteView context,
                                                                             std::size_t length) const {
  auto secret = engine_->export_secret(group_, label, context, length);
  if (!secret) return std::unexpected(MlsError(secret.error()));
  return std::move(*secret);
}

}  // namespace zolt_client::inline engine
