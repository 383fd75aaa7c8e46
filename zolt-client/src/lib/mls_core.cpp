/*
 * Wraps the engine of zolt_core for the client and turns its results into the client's own types.
 * create and restore each move a finished engine into a shared CoreMls; conversation looks a group
 * up in it and pairs the two in a CoreConversation, which needs both to export a secret. On
 * failure no object is made and the engine's error text is passed on.
 */
#include "zolt_client/lib/mls_core.hpp"

namespace zolt_client {

std::expected<std::shared_ptr<CoreMls>, Error> CoreMls::create(std::string_view identity) {
  auto engine = zolt_core::MlsEngine::create(identity);
  // The failure becomes an Error here, while restore below hands back plain text for its caller to
  // convert.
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

std::expected<std::unique_ptr<MlsConversation>, std::string> CoreMls::conversation(
    crypto::ByteView group_id) {
  auto group = engine_.conversation(group_id);
  if (!group) return std::unexpected(group.error().display());
  return std::make_unique<CoreConversation>(engine_, std::move(*group));
}

std::expected<crypto::SecretBytes, std::string> CoreMls::export_state() const {
  auto blob = engine_.export_state();
  if (!blob) return std::unexpected(blob.error().display());
  // Moved out so that no second copy of the secret is asked for.
  return std::move(*blob);
}

std::expected<crypto::SecretBytes, std::string> CoreConversation::export_secret(std::string_view label,
                                                                                crypto::ByteView context,
                                                                                std::size_t length) const {
  auto secret = engine_->export_secret(group_, label, context, length);
  if (!secret) return std::unexpected(secret.error().display());
  return std::move(*secret);
}

}  // namespace zolt_client
