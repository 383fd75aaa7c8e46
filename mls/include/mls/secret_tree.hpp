#pragma once
// The secret tree of an epoch and the per-sender hash ratchets that give each message its key.
// Secrets are deleted as soon as they have been used to derive what follows them.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "mls/key_schedule.hpp"

namespace mls {

struct SenderRatchetConfig {
  // How many generations before the newest one seen may still arrive late.
  std::uint32_t out_of_order_tolerance = 5;
  // How far ahead of the next expected generation a message may be.
  std::uint32_t maximum_forward_distance = 1000;
};

enum class RatchetType : std::uint8_t { Handshake = 0, Application = 1 };

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(ByteView encryption_secret, std::uint32_t leaf_count);

  std::uint32_t leaf_count() const { return leaf_count_; }

  // The key and nonce for the next message this member sends.
  [[nodiscard]] Result<std::pair<std::uint32_t, KeyAndNonce>> next(const CipherSuite& suite,
                                                                   std::uint32_t leaf, RatchetType type);
  // The key and nonce of a received message; each can be taken once.
  [[nodiscard]] Result<KeyAndNonce> get(const CipherSuite& suite, std::uint32_t leaf, RatchetType type,
                                        std::uint32_t generation, const SenderRatchetConfig& config);

  void encode(Writer& w) const;
  void decode(Reader& r);

 private:
  struct Ratchet {
    std::uint32_t next_generation = 0;
    SecretBytes next_secret;
    std::map<std::uint32_t, KeyAndNonce> kept;  // generations skipped over, still expected
  };

 public:
  // What taking a received message's key may change: the sender's ratchets and the node secrets
  // on its path, a few entries whatever the size of the group. Taken before a message is opened
  // and put back when the message turns out to be invalid, so a forgery moves no ratchet.
  class Checkpoint {
    friend class SecretTree;
    bool taken_ = false;
    std::vector<std::pair<std::pair<std::uint32_t, std::uint8_t>, std::optional<Ratchet>>> ratchets_;
    std::vector<std::pair<std::uint32_t, std::optional<SecretBytes>>> nodes_;
  };
  Checkpoint checkpoint(std::uint32_t leaf) const;
  void restore(Checkpoint checkpoint);

 private:
  [[nodiscard]] Result<Ratchet*> ratchet(const CipherSuite& suite, std::uint32_t leaf, RatchetType type);
  // The key and nonce of the ratchet's next generation, and the ratchet moved past it.
  [[nodiscard]] static Result<KeyAndNonce> take(const CipherSuite& suite, Ratchet& r);
  [[nodiscard]] static Result<void> advance(const CipherSuite& suite, Ratchet& r);

  std::uint32_t leaf_count_ = 0;
  std::map<std::uint32_t, SecretBytes> node_secrets_;
  std::map<std::pair<std::uint32_t, std::uint8_t>, Ratchet> ratchets_;
};

}  // namespace mls
