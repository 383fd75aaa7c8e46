#pragma once
// The client's engine interface served by the MLS engine of zolt-core: the state, its save and the
// sealed-sender steps see `MlsEngine`, while enrolment and messaging reach the full engine through
// `core()` for key packages, new groups and Welcomes.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zolt_client/lib/error.hpp"
#include "zolt_client/lib/mls.hpp"
#include "zolt_core/conversation.hpp"
#include "zolt_core/engine.hpp"

namespace zolt_client {

class CoreMls final : public MlsEngine {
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

  zolt_core::MlsEngine& core() { return engine_; }
  const zolt_core::MlsEngine& core() const { return engine_; }

 private:
  zolt_core::MlsEngine engine_;
};

// One group of a `CoreMls` engine, as the client's conversation interface.
class CoreConversation final : public MlsConversation {
 public:
  CoreConversation(const zolt_core::MlsEngine& engine, zolt_core::Conversation group)
      : engine_(&engine), group_(std::move(group)) {}

  crypto::Bytes group_id() const override { return group_.group_id(); }
  std::uint64_t epoch() const override { return group_.epoch(); }
  std::vector<std::string> members() const override { return group_.members(); }
  bool active() const override { return group_.active(); }
  std::expected<crypto::SecretBytes, std::string> export_secret(std::string_view label,
                                                                crypto::ByteView context,
                                                                std::size_t length) const override;

 private:
  const zolt_core::MlsEngine* engine_;
  zolt_core::Conversation group_;
};

}  // namespace zolt_client
