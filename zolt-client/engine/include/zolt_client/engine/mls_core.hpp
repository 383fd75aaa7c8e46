#pragma once
// The client's engine interface served by the MLS engine of zolt-core. The client's layers see
// `MlsAccess` alone; what builds an engine (enrolment, the application, tests) links this one. The
// engine's refusals reach the client by kind, with the engine's display texts.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_core/conversation.hpp"
#include "zolt_core/engine.hpp"

namespace zolt_client::inline engine {

class CoreMls final : public MlsAccess {
 public:
  explicit CoreMls(zolt_core::MlsEngine engine) : engine_(std::move(engine)) {}

  // A new engine for the device identity "account@home/device"; the error is the engine's, as Crypto.
  [[nodiscard]] static std::expected<std::shared_ptr<CoreMls>, Error> create(std::string_view identity);
  // The engine of a saved state: its identity, its MLS signature key and the stored key-store blob.
  [[nodiscard]] static std::expected<std::shared_ptr<CoreMls>, MlsError> restore(
      std::string_view identity, crypto::ByteView signature_public_key, crypto::ByteView blob);
  // The same over the stored rows of its key store, read as they are needed.
  [[nodiscard]] static std::expected<std::shared_ptr<CoreMls>, MlsError> restore(
      std::string_view identity, crypto::ByteView signature_public_key, std::shared_ptr<MlsStoreRows> rows);

  // The handle reads and writes the groups in this engine's key store, so it must not outlive it.
  [[nodiscard]] std::expected<std::unique_ptr<MlsConversation>, MlsError> conversation(
      crypto::ByteView group_id) override;
  crypto::Bytes signature_public_key() const override { return engine_.signature_public_key(); }
  [[nodiscard]] std::expected<std::uint64_t, MlsError> epoch_of(crypto::ByteView group_id) override;
  std::expected<crypto::SecretBytes, MlsError> export_state() const override;
  [[nodiscard]] std::expected<std::optional<MlsStoreChanges>, MlsError> store_changes(
      std::optional<MlsStoreMark> since) const override;
  void store_changes_saved(MlsStoreMark mark) override;
  std::optional<MlsStoreMark> store_origin() const override;
  [[nodiscard]] std::expected<std::unique_ptr<MlsConversation>, MlsError> create_conversation(
      std::optional<crypto::ByteView> group_id) override;
  [[nodiscard]] std::expected<std::unique_ptr<MlsConversation>, MlsError> join(
      crypto::ByteView welcome) override;
  [[nodiscard]] std::expected<void, MlsError> forget_conversation(const MlsConversation& group) override;
  [[nodiscard]] std::expected<crypto::Bytes, MlsError> key_package() override;
  std::optional<crypto::SecretBytes> client_record(std::string_view name) const override;
  [[nodiscard]] std::expected<void, MlsError> put_client_record(std::string_view name,
                                                                crypto::ByteView value) override;
  void erase_client_record(std::string_view name) override;
  MlsMessageKind message_kind(crypto::ByteView message) const override;
  [[nodiscard]] std::expected<MlsCheckedKeyPackage, MlsError> check_key_package(
      crypto::ByteView bytes) const override;

  zolt_core::MlsEngine& core() { return engine_; }
  const zolt_core::MlsEngine& core() const { return engine_; }

 private:
  zolt_core::MlsEngine engine_;
};

// One group of a `CoreMls` engine, as the client's conversation interface.
class CoreConversation final : public MlsConversation {
 public:
  CoreConversation(zolt_core::MlsEngine& engine, zolt_core::Conversation group)
      : engine_(&engine), group_(std::move(group)) {}

  crypto::Bytes group_id() const override { return group_.group_id(); }
  std::uint64_t epoch() const override { return group_.epoch(); }
  std::vector<std::string> members() const override { return group_.members(); }
  std::vector<MlsMemberKey> member_keys() const override;
  std::optional<MlsMemberKey> member_key(std::string_view identity) const override;
  bool active() const override { return group_.active(); }
  bool has_pending_commit() const override { return group_.has_pending_commit(); }
  [[nodiscard]] std::expected<crypto::SecretBytes, MlsError> export_secret(std::string_view label,
                                                                           crypto::ByteView context,
                                                                           std::size_t length) const override;
  [[nodiscard]] std::expected<MlsProcessed, MlsError> process(crypto::ByteView message) override;
  std::expected<crypto::Bytes, MlsError> encrypt(crypto::ByteView plaintext) override;
  std::optional<MlsSentBy> sent_by(crypto::ByteView message) const override;
  [[nodiscard]] std::expected<MlsCommit, MlsError> add_members(
      const std::vector<crypto::Bytes>& key_packages) override;
  [[nodiscard]] std::expected<MlsCommit, MlsError> remove_members(
      const std::vector<std::string>& identities) override;
  [[nodiscard]] std::expected<MlsCommit, MlsError> self_update() override;
  std::expected<void, MlsError> merge_pending() override;
  [[nodiscard]] std::expected<void, MlsError> discard_pending() override;
  std::expected<void, MlsError> reload() override;

  const zolt_core::Conversation& core() const { return group_; }

 private:
  zolt_core::MlsEngine* engine_;
  zolt_core::Conversation group_;
};

}  // namespace zolt_client::inline engine
