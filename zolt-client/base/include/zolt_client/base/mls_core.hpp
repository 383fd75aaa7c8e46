#pragma once
// The client's engine interface served by the MLS engine of zolt-core: the state, its save and the
// sealed-sender steps see `MlsAccess`, while enrolment and messaging reach the full engine through
// `core()` for key packages, new groups and Welcomes.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_core/conversation.hpp"
#include "zolt_core/engine.hpp"

namespace zolt_client {

class CoreMls final : public MlsAccess {
 public:
  explicit CoreMls(zolt_core::MlsEngine engine) : engine_(std::move(engine)) {}

  // A new engine for the device identity "account@home/device"; the error is the engine's, as Crypto.
  static std::expected<std::shared_ptr<CoreMls>, Error> create(std::string_view identity);
  // The engine of a saved state: its identity, its MLS signature key and the stored key-store blob.
  static std::expected<std::shared_ptr<CoreMls>, std::string> restore(std::string_view identity,
                                                                      crypto::ByteView signature_public_key,
                                                                      crypto::ByteView blob);

  // The handle reads and writes the groups in this engine's key store, so it must not outlive it.
  std::expected<std::unique_ptr<MlsConversation>, std::string> conversation(
      crypto::ByteView group_id) override;
  crypto::Bytes signature_public_key() const override { return engine_.signature_public_key(); }
  std::expected<crypto::SecretBytes, std::string> export_state() const override;
  std::expected<std::unique_ptr<MlsConversation>, std::string> create_conversation(
      std::optional<crypto::ByteView> group_id) override;
  std::expected<std::unique_ptr<MlsConversation>, std::string> join(crypto::ByteView welcome) override;
  std::expected<void, std::string> forget_conversation(const MlsConversation& group) override;
  std::expected<crypto::Bytes, std::string> key_package() override;
  std::optional<crypto::SecretBytes> client_record(std::string_view name) const override;
  std::expected<void, std::string> put_client_record(std::string_view name, crypto::ByteView value) override;
  void erase_client_record(std::string_view name) override;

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
  bool active() const override { return group_.active(); }
  bool has_pending_commit() const override { return group_.has_pending_commit(); }
  std::expected<crypto::SecretBytes, std::string> export_secret(std::string_view label,
                                                                crypto::ByteView context,
                                                                std::size_t length) const override;
  std::expected<MlsProcessed, std::string> process(crypto::ByteView message) override;
  std::expected<crypto::Bytes, std::string> encrypt(crypto::ByteView plaintext) override;
  std::expected<MlsCommit, std::string> add_members(const std::vector<crypto::Bytes>& key_packages) override;
  std::expected<MlsCommit, std::string> remove_members(const std::vector<std::string>& identities) override;
  std::expected<MlsCommit, std::string> self_update() override;
  std::expected<void, std::string> merge_pending() override;
  std::expected<void, std::string> discard_pending() override;

  const zolt_core::Conversation& core() const { return group_; }

 private:
  zolt_core::MlsEngine* engine_;
  zolt_core::Conversation group_;
};

}  // namespace zolt_client
