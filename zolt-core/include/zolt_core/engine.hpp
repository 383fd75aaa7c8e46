#pragma once
// The device's one door to MLS: its identity and signing key, the key store holding every group,
// key packages, the check of other devices' key packages, creating, joining and loading groups.
// Only suite 0x004D (X-Wing, ChaCha20-Poly1305, SHA-256, Ed25519) is used and accepted.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "mls/group.hpp"
#include "zolt_core/error.hpp"
#include "zolt_core/key_store.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_core {

inline constexpr std::uint16_t kCipherSuite = mls::kSuiteXWing;
// Leaf and key-package lifetimes: from an hour before creation to 84 days after it.
inline constexpr std::uint64_t kLifetimeBefore = 3600;
inline constexpr std::uint64_t kLifetimeAfter = 7'257'600;
// Past epochs whose message secrets are kept for late application messages.
inline constexpr std::uint32_t kPastEpochs = 5;

class Conversation;

// The crypto side of the engine: the cipher suite and the key store.
struct Provider {
  std::shared_ptr<const mls::CipherSuite> suite;
  std::unique_ptr<KeyStore> store;
  [[nodiscard]] static std::expected<Provider, CoreError> create();
};

using Identity = zolt_proto::Identity;

// "account@home/device" by the protocol's rule, except that a home may begin or end with ".";
// otherwise InvalidIdentity with the whole text.
[[nodiscard]] std::expected<Identity, CoreError> parse_identity(std::string_view text);

// A credential's content as text, invalid UTF-8 replaced by U+FFFD.
std::string identity_text(const mls::Credential& credential);

struct MessageKind {
  struct Welcome {};
  struct Group {
    crypto::Bytes group_id;
  };
  struct Other {};
  std::variant<Welcome, Group, Other> value;
};

// What an incoming MLS message is, from its framing alone. Never fails.
MessageKind group_id_of(crypto::ByteView message);

struct CheckedKeyPackage {
  std::string identity;
  crypto::Bytes signature_key;
};

// Decoding, kind, RFC 9420 validation at `now`, suite 0x004D and the identity rule, in that order.
[[nodiscard]] std::expected<mls::KeyPackage, CoreError> check_key_package(const Provider& provider,
                                                                          crypto::ByteView bytes);
[[nodiscard]] std::expected<CheckedKeyPackage, CoreError> validate_key_package(crypto::ByteView bytes);

class MlsEngine {
 public:
  [[nodiscard]] static std::expected<MlsEngine, CoreError> create(std::string_view identity);
  // Brings back an exported key store; the identity comes from the caller, not the blob.
  [[nodiscard]] static std::expected<MlsEngine, CoreError> restore(std::string_view identity,
                                                                   crypto::ByteView signature_public_key,
                                                                   crypto::ByteView blob);
  // The same over the stored entries, read from `source` as they are needed (the signature key
  // at once); the engine holds a bounded number of bytes of what it read.
  [[nodiscard]] static std::expected<MlsEngine, CoreError> restore(std::string_view identity,
                                                                   crypto::ByteView signature_public_key,
                                                                   std::shared_ptr<KeyStoreSource> source);
  [[nodiscard]] std::expected<crypto::SecretBytes, CoreError> export_state() const;

  const std::string& identity() const { return identity_; }
  crypto::Bytes signature_public_key() const { return signer_.public_key; }

  // One encoded key package (an MLSMessage); its private parts stay in the key store.
  [[nodiscard]] std::expected<crypto::Bytes, CoreError> key_package();

  [[nodiscard]] std::expected<Conversation, CoreError> create_conversation();
  std::expected<Conversation, CoreError> create_conversation_with_id(crypto::ByteView group_id);
  [[nodiscard]] std::expected<Conversation, CoreError> join(crypto::ByteView welcome);
  std::expected<Conversation, CoreError> conversation(crypto::ByteView group_id);
  // The current epoch of the stored group without loading it; NoSuchConversation when there is none.
  [[nodiscard]] std::expected<std::uint64_t, CoreError> epoch_of(crypto::ByteView group_id) const;
  // Deletes the group's records; the handle must not be used afterwards.
  [[nodiscard]] std::expected<void, CoreError> forget_conversation(const Conversation& conversation);

  // MLS-Exporter(label, context, length) in the group's current epoch; length at most 65535.
  [[nodiscard]] std::expected<crypto::SecretBytes, CoreError> export_secret(const Conversation& conversation,
                                                                            std::string_view label,
                                                                            crypto::ByteView context,
                                                                            std::size_t length) const;

  // Groups read in are kept decoded (a bounded number of bytes of them, the least recently used
  // let go first) while the store's stamp for the group says the store holds what they hold; a
  // conversation's change keeps its group, a failed one lets it go.
  void keep_resident(const mls::Group& group);
  void drop_resident(crypto::ByteView group_id);
  std::size_t resident_bytes() const { return resident_bytes_; }

  const Provider& provider() const { return provider_; }
  KeyStore& key_store() { return *provider_.store; }
  // The group settings, with the current time for lifetime checks.
  mls::GroupConfig group_config() const;
  mls::LeafParams leaf_params() const;

 private:
  MlsEngine() = default;
  [[nodiscard]] static std::expected<MlsEngine, CoreError> assemble(std::string_view identity,
                                                                    mls::SignatureKey signer,
                                                                    Provider provider);
  [[nodiscard]] std::expected<Conversation, CoreError> create_group(crypto::Bytes group_id);

  std::string identity_;
  mls::SignatureKey signer_;
  mls::Credential credential_;
  Provider provider_;
  struct Resident {
    mls::Group group;
    std::uint64_t used = 0;
    std::size_t bytes = 0;
  };
  mls::BytesMap<Resident> resident_;
  std::uint64_t uses_ = 0;
  std::size_t resident_bytes_ = 0;
};

// How many bytes of decoded groups an engine keeps (estimated from their trees).
inline constexpr std::size_t kResidentGroupBytes = 24u << 20;

// The first 16 bytes of the signature key as hex, two bytes a group: "0001 0203 ... 0e0f".
std::string grouped_code(const MlsEngine& engine);
std::string grouped_code(crypto::ByteView key);

}  // namespace zolt_core
