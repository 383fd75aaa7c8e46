#pragma once
// What the client core needs of the MLS engine. The engine itself lives in its own component;
// it is reached through this interface so the state, its save and the sealed-sender steps do not
// depend on how the engine is built.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"

namespace zolt_client {

// One loaded group.
class MlsConversation {
 public:
  virtual ~MlsConversation() = default;
  virtual crypto::Bytes group_id() const = 0;
  virtual std::uint64_t epoch() const = 0;
  // Member identities "account@home/device", in the engine's order.
  virtual std::vector<std::string> members() const = 0;
  // Whether this device still takes part in the group.
  virtual bool active() const = 0;
  // The exporter secret of the current epoch; the error is the engine's text.
  virtual std::expected<crypto::SecretBytes, std::string> export_secret(std::string_view label,
                                                                        crypto::ByteView context,
                                                                        std::size_t length) const = 0;
};

class MlsEngine {
 public:
  virtual ~MlsEngine() = default;
  // "no such conversation" (or another engine text) when the group is not stored.
  virtual std::expected<std::unique_ptr<MlsConversation>, std::string> conversation(
      crypto::ByteView group_id) = 0;
  virtual crypto::Bytes signature_public_key() const = 0;
  // The whole key store as one blob; the error is the engine's text.
  virtual std::expected<crypto::SecretBytes, std::string> export_state() const = 0;
};

}  // namespace zolt_client
