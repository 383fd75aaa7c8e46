#pragma once
// One loaded MLS group: processing what arrives, adding and removing members through a pending
// commit, refreshing the own leaf, encrypting, members. Every change is written into the engine's
// key store as it happens.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_core/engine.hpp"

namespace zolt_core {

struct Processed {
  struct Application {
    crypto::SecretBytes data;
  };
  struct Members {
    std::vector<std::string> members;
  };
  struct Removed {};
  std::variant<Application, Members, Removed> kind;
  std::string sender;
};

// Who sent an application message of the group, in which epoch, and which generation of their
// ratchet it took: read from its sender data alone, also when it can no longer be opened.
struct SentBy {
  std::string sender;  // the sender leaf's identity in that epoch
  std::uint64_t epoch = 0;
  std::uint32_t generation = 0;
};

struct CommitOut {
  crypto::Bytes commit;
  std::optional<crypto::Bytes> welcome;
  std::uint64_t epoch = 0;  // the epoch the commit was made in
};

struct MemberKey {
  std::string identity;
  crypto::Bytes signature_key;
};

class Conversation {
 public:
  explicit Conversation(mls::Group group) : group_(std::move(group)) {}

  [[nodiscard]] std::expected<Processed, CoreError> process(MlsEngine& engine, crypto::ByteView message);
  std::expected<CommitOut, CoreError> add_members(MlsEngine& engine,
                                                  const std::vector<crypto::Bytes>& key_packages);
  [[nodiscard]] std::expected<CommitOut, CoreError> remove_members(
      MlsEngine& engine, const std::vector<std::string>& identities);
  [[nodiscard]] std::expected<CommitOut, CoreError> self_update(MlsEngine& engine);
  std::expected<void, CoreError> merge_pending(MlsEngine& engine);
  [[nodiscard]] std::expected<void, CoreError> discard_pending(MlsEngine& engine);
  std::expected<crypto::Bytes, CoreError> encrypt(MlsEngine& engine, crypto::ByteView plaintext);
  // Nothing when the message is not an application message of an epoch whose secrets are kept, or
  // its sender's leaf is not known there. Takes no key.
  std::optional<SentBy> sent_by(MlsEngine& engine, crypto::ByteView message) const;

  // Identity texts of every member leaf, ascending byte order, repeats kept.
  std::vector<std::string> members() const;
  std::vector<MemberKey> member_keys() const;
  // The signature key of the first member leaf with this identity text, the others left unread.
  std::optional<crypto::Bytes> member_key(std::string_view identity) const;
  crypto::Bytes group_id() const { return group_.group_id(); }
  std::uint64_t epoch() const { return group_.epoch(); }
  bool active() const { return group_.active(); }
  bool has_pending_commit() const { return group_.has_pending_commit(); }

  const mls::Group& group() const { return group_; }
  mls::Group& group() { return group_; }

 private:
  [[nodiscard]] std::expected<Processed, CoreError> process_message(MlsEngine& engine,
                                                                    crypto::ByteView message);
  // The engine keeps the group as it now is, or lets it go after a failure.
  void settle(MlsEngine& engine, bool changed) const;
  [[nodiscard]] std::expected<CommitOut, CoreError> finish(mls::Result<mls::CommitOutput> made);
  std::string sender_identity(mls::LeafIndex leaf) const;

  mls::Group group_;
};

}  // namespace zolt_core
