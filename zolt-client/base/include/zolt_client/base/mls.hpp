#pragma once
// What the client core needs of the MLS engine. The engine itself lives in its own component;
// it is reached through this interface so the state, its save and the sealed-sender steps do not
// depend on how the engine is built.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/mls_error.hpp"

namespace zolt_client::inline base {

struct MlsMemberKey {
  std::string identity;
  crypto::Bytes signature_key;
};

// What one incoming group message did.
struct MlsProcessed {
  enum class Kind {
    application,  // `plaintext` from `sender`
    changed,      // a stored proposal or a merged commit; `members` after it
    removed,      // a merged commit took this device out
  };
  Kind kind = Kind::application;
  std::string sender;  // the sender leaf's identity
  crypto::SecretBytes plaintext;
  std::vector<std::string> members;
};

// Who sent an application message of a group, in which epoch and with which generation of their
// sending ratchet, read without opening it.
struct MlsSentBy {
  std::string sender;  // the sender leaf's identity in that epoch
  std::uint64_t epoch = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const MlsSentBy&, const MlsSentBy&) = default;
};

// A commit this device made; it stays pending in its group until merged or discarded.
struct MlsCommit {
  crypto::Bytes commit;
  std::optional<crypto::Bytes> welcome;  // when the commit adds members
  std::uint64_t epoch = 0;               // the epoch the commit was made in
};

// One loaded group. Errors are the engine's, by kind and display text.
class MlsConversation {
 public:
  virtual ~MlsConversation() = default;
  virtual crypto::Bytes group_id() const = 0;
  virtual std::uint64_t epoch() const = 0;
  // Member identities "account@home/device", in ascending byte order.
  virtual std::vector<std::string> members() const = 0;
  // Every member leaf's identity with its signature key, in the order of the tree's leaves.
  virtual std::vector<MlsMemberKey> member_keys() const = 0;
  // The first member leaf with this identity, with its signature key; the others left unread
  // where the engine can.
  virtual std::optional<MlsMemberKey> member_key(std::string_view identity) const {
    for (auto& m : member_keys())
      if (m.identity == identity) return std::move(m);
    return std::nullopt;
  }
  // Whether this device still takes part in the group.
  virtual bool active() const = 0;
  virtual bool has_pending_commit() const = 0;
  // The exporter secret of the current epoch.
  [[nodiscard]] virtual std::expected<crypto::SecretBytes, MlsError> export_secret(
      std::string_view label, crypto::ByteView context, std::size_t length) const = 0;

  // Processes one message of the group; a commit is merged here.
  [[nodiscard]] virtual std::expected<MlsProcessed, MlsError> process(crypto::ByteView message) = 0;
  // An application message of the current epoch; advances the sending ratchet.
  [[nodiscard]] virtual std::expected<crypto::Bytes, MlsError> encrypt(crypto::ByteView plaintext) = 0;
  // Who sent an application message of the group (this device's own too), from its sender data:
  // also one that can no longer be opened, in an epoch whose secrets are kept. Takes no key.
  virtual std::optional<MlsSentBy> sent_by(crypto::ByteView message) const {
    (void)message;
    return std::nullopt;
  }
  [[nodiscard]] virtual std::expected<MlsCommit, MlsError> add_members(
      const std::vector<crypto::Bytes>& key_packages) = 0;
  [[nodiscard]] virtual std::expected<MlsCommit, MlsError> remove_members(
      const std::vector<std::string>& identities) = 0;
  [[nodiscard]] virtual std::expected<MlsCommit, MlsError> self_update() = 0;
  virtual std::expected<void, MlsError> merge_pending() = 0;
  [[nodiscard]] virtual std::expected<void, MlsError> discard_pending() = 0;
  // Reads the group again from the engine's store, with what other operations did to it since
  // this handle read it: a handle kept while the client-state lock was released is stale, and
  // a change made through it would undo theirs. An error when the group is gone.
  [[nodiscard]] virtual std::expected<void, MlsError> reload() = 0;
};

// What an incoming MLS message is, from its framing alone.
struct MlsMessageKind {
  enum class Kind {
    welcome,
    group,  // a message of the group `group_id`
    other,
  };
  Kind kind = Kind::other;
  crypto::Bytes group_id;
};

// A claimed key package that passed the engine's checks: whose it is and its signature key.
struct MlsCheckedKeyPackage {
  std::string identity;
  crypto::Bytes signature_key;
};

// A point in the engine key store's changes: which store (new at each restore) and how far.
struct MlsStoreMark {
  std::uint64_t store = 0;
  std::uint64_t at = 0;
  bool operator==(const MlsStoreMark&) const = default;
};

// The key store's entries written or erased since a mark, ascending by key; an erased entry has
// no value. `whole`: every entry, as the changes since could not be told.
struct MlsStoreChanges {
  MlsStoreMark mark;  // the store as of this answer
  bool whole = false;
  std::vector<std::pair<crypto::Bytes, std::optional<crypto::SecretBytes>>> changed;
};

// The stored rows of the engine's key store, which an engine restored over them reads as it needs
// them (the device's database). Each call may wait for the database.
class MlsStoreRows {
 public:
  virtual ~MlsStoreRows() = default;
  // The stored value of `key`, nothing when there is none.
  [[nodiscard]] virtual std::expected<std::optional<crypto::SecretBytes>, MlsError> read(
      crypto::ByteView key) = 0;
  // Every stored entry, in ascending byte order of the keys.
  [[nodiscard]] virtual std::expected<void, MlsError> for_each(
      const std::function<void(crypto::ByteView key, crypto::ByteView value)>& visit) = 0;
};

// The key under which the engine's key store keeps a client record: this prefix, then its name.
inline constexpr std::string_view kClientRecordPrefix = "zolt/client/";
// The client record, by this prefix and the group id in hex, of a group whose old sending state
// this device may have used (its data was put back from an earlier copy): the engine encrypts
// nothing into it until the record is gone.
inline constexpr std::string_view kOldSendingPrefix = "sending.old/";

// The engine as the client sees it: its groups, its key store and the client records kept there.
class MlsAccess {
 public:
  virtual ~MlsAccess() = default;
  // NoSuchConversation (or another engine refusal) when the group is not stored.
  [[nodiscard]] virtual std::expected<std::unique_ptr<MlsConversation>, MlsError> conversation(
      crypto::ByteView group_id) = 0;
  virtual crypto::Bytes signature_public_key() const = 0;
  // The current epoch of a stored group, without loading the group where the engine can.
  [[nodiscard]] virtual std::expected<std::uint64_t, MlsError> epoch_of(crypto::ByteView group_id) {
    auto group = conversation(group_id);
    if (!group) return std::unexpected(std::move(group.error()));
    return (*group)->epoch();
  }
  // The whole key store as one blob.
  [[nodiscard]] virtual std::expected<crypto::SecretBytes, MlsError> export_state() const = 0;
  // What changed in the key store since `since`, for a save that writes only that; nothing when
  // the engine does not tell its changes apart (the save then compares the whole export).
  [[nodiscard]] virtual std::expected<std::optional<MlsStoreChanges>, MlsError> store_changes(
      std::optional<MlsStoreMark> since) const {
    (void)since;
    return std::nullopt;
  }
  // The changes up to `mark` are saved: the engine may let them go.
  virtual void store_changes_saved(MlsStoreMark mark) { (void)mark; }
  // The store as the engine was restored from its blob, before any change; nothing when the
  // engine does not tell its changes apart.
  virtual std::optional<MlsStoreMark> store_origin() const { return std::nullopt; }

  // A new group holding this device alone, with a random 16-byte id or the given one.
  [[nodiscard]] virtual std::expected<std::unique_ptr<MlsConversation>, MlsError> create_conversation(
      std::optional<crypto::ByteView> group_id) = 0;
  // Joins the group a Welcome invites this device to; a group already held is refused.
  [[nodiscard]] virtual std::expected<std::unique_ptr<MlsConversation>, MlsError> join(
      crypto::ByteView welcome) = 0;
  // Deletes every stored record of the group; the handle must not be used afterwards.
  [[nodiscard]] virtual std::expected<void, MlsError> forget_conversation(const MlsConversation& group) = 0;
  // One fresh key package, its private parts kept in the store.
  [[nodiscard]] virtual std::expected<crypto::Bytes, MlsError> key_package() = 0;

  // What an incoming message is; never fails.
  virtual MlsMessageKind message_kind(crypto::ByteView message) const = 0;
  // A peer's key package checked as the engine would before adding it.
  [[nodiscard]] virtual std::expected<MlsCheckedKeyPackage, MlsError> check_key_package(
      crypto::ByteView bytes) const = 0;

  // Records of the client kept in the engine's key store beside the groups, so they are saved
  // and restored with them. Names are the client's own; the engine never reads them.
  virtual std::optional<crypto::SecretBytes> client_record(std::string_view name) const = 0;
  [[nodiscard]] virtual std::expected<void, MlsError> put_client_record(std::string_view name,
                                                                        crypto::ByteView value) = 0;
  virtual void erase_client_record(std::string_view name) = 0;
};

}  // namespace zolt_client::inline base
