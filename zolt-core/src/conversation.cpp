/*
 * Runs the operations on one MLS group and keeps the engine's cache of decoded groups in step with
 * the outcome. Incoming bytes are decoded, handed to the group and turned into a sender name plus
 * a result. Outgoing commits are made, encoded and left pending until merge_pending or
 * discard_pending is called. After an operation that may change the group, settle gives the engine
 * the new state or makes it drop its copy. Entering a new epoch as a member also records that
 * epoch's leaf names in the roster, from which senders of late messages are named.
 */
#include "zolt_core/conversation.hpp"

#include <algorithm>

#include "roster.hpp"
#include "wire.hpp"

namespace zolt_core {

// A blank leaf gives an empty string, not an error; sent_by relies on this to tell an unknown
// sender.
std::string Conversation::sender_identity(mls::LeafIndex leaf) const {
  const mls::LeafNode* node = group_.tree().leaf(leaf);
  return node ? identity_text(node->credential) : std::string();
}

std::vector<std::string> Conversation::members() const {
  std::vector<std::string> out;
  for (const auto& m : group_.members()) out.push_back(identity_text(m.credential));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<MemberKey> Conversation::member_keys() const {
  std::vector<MemberKey> out;
  // Keeps the order the group gives, unlike members(), which sorts; the two lists must not be
  // matched up by position.
  for (const auto& m : group_.members()) out.push_back({identity_text(m.credential), m.signature_key});
  return out;
}

std::optional<crypto::Bytes> Conversation::member_key(std::string_view identity) const {
  const mls::RatchetTree& tree = group_.tree();
  // Blank leaves come back null and are skipped, so the loop runs over leaf positions, not over a
  // count of members.
  for (mls::LeafIndex i = 0; i < tree.leaf_count(); ++i)
    if (const mls::LeafNode* leaf = tree.leaf(i); leaf && identity_text(leaf->credential) == identity)
      return leaf->signature_key;
  return std::nullopt;
}

// The wrapper exists so that every exit of process_message, early errors included, passes through
// settle. Even a message that does not decode makes the engine drop its cached group, and the next
// load reads the store.
std::expected<Processed, CoreError> Conversation::process(MlsEngine& engine, crypto::ByteView message) {
  auto out = process_message(engine, message);
  settle(engine, out.has_value());
  return out;
}

void Conversation::settle(MlsEngine& engine, bool changed) const {
  // A change is in the store as the group holds it; a failure may have written part of one.
  if (changed)
    engine.keep_resident(group_);
  else
    engine.drop_resident(group_.group_id());
}

std::expected<Processed, CoreError> Conversation::process_message(MlsEngine& engine,
                                                                  crypto::ByteView message) {
  auto decoded = decode_message(message);
  if (!decoded) return std::unexpected(decoded.error());
  const auto* priv = std::get_if<mls::PrivateMessage>(&decoded->body);
  std::optional<std::uint64_t> message_epoch;
  // Stays empty for public messages, so the roster lookup for past epochs is tried for private
  // messages only.
  if (priv) message_epoch = priv->epoch;
  // Refused before the group sees the message, so such a proposal never reaches its state.
  if (const auto* pub = std::get_if<mls::PublicMessage>(&decoded->body);
      pub && pub->content.sender.sender_type == mls::SenderType::NewMemberProposal)
    return std::unexpected(CoreError::mls("external joins are disabled"));
  auto received = group_.process(*decoded);
  if (!received) return std::unexpected(mls_error(received.error()));

  Processed out;
  if (auto* app = std::get_if<mls::ApplicationMessage>(&received->content)) {
    // A late message of a past epoch names its sender by that epoch's leaves.
    std::optional<std::string> earlier;
    // Leaf indexes are reused between epochs. If the group is at epoch 9 and the message is from
    // epoch 7, leaf 3 may have a new owner by now, so the name is looked up in the roster of epoch
    // 7.
    if (message_epoch && *message_epoch != group_.epoch())
      earlier = roster::sender(engine.key_store(), group_.group_id(), *message_epoch, app->sender);
    out.sender = earlier ? std::move(*earlier) : sender_identity(app->sender);
    out.kind = Processed::Application{std::move(app->data)};
  } else if (const auto* proposal = std::get_if<mls::ProposalReceived>(&received->content)) {
    // A proposal changes no membership until a commit takes it up, so the list returned here is
    // the current one.
    out.sender = sender_identity(proposal->sender);
    out.kind = Processed::Members{members()};
  } else {
    const auto& merged = std::get<mls::CommitMerged>(received->content);
    // MLS does not let a commit remove its own committer, so removals in the same commit do not
    // blank this leaf.
    out.sender = sender_identity(merged.sender);
    if (merged.removed_self) {
      out.kind = Processed::Removed{};
    } else {
      // Recorded on entering the epoch, while the tree still shows its leaves; later commits
      // change the tree. A removed device skips this, as it is not part of the new epoch.
      if (auto kept = roster::remember(engine.key_store(), group_, kPastEpochs); !kept)
        return std::unexpected(mls_error(kept.error()));
      out.kind = Processed::Members{members()};
    }
  }
  return out;
}

// Expects the result of a commit just made on group_, which is pending by now. Success leaves it
// pending for the caller to send and then merge.
std::expected<CommitOut, CoreError> Conversation::finish(mls::Result<mls::CommitOutput> made) {
  if (!made) return std::unexpected(mls_error(made.error()));
  CommitOut out;
  out.epoch = made->epoch;
  // An encoding failure leaves no commit behind that the caller cannot send.
  auto undo = [&](CoreError e) -> std::expected<CommitOut, CoreError> {
    (void)group_.discard_pending();
    return std::unexpected(std::move(e));
  };
  auto commit = encode_message(made->commit);
  if (!commit) return undo(commit.error());
  out.commit = std::move(*commit);
  if (made->welcome) {
    auto welcome = encode_message(*made->welcome);
    if (!welcome) return undo(welcome.error());
    out.welcome = std::move(*welcome);
  }
  return out;
}

std::expected<CommitOut, CoreError> Conversation::add_members(
    MlsEngine& engine, const std::vector<crypto::Bytes>& key_packages) {
  // One commit may be pending at a time; merge_pending or discard_pending has to clear it first.
  if (group_.has_pending_commit()) return std::unexpected(CoreError::commit_pending());
  std::vector<mls::KeyPackage> adds;
  // Every package is checked before the group is touched, so one bad package refuses the whole
  // batch and leaves group and cache as they were.
  for (const auto& bytes : key_packages) {
    auto kp = check_key_package(engine.provider(), bytes);
    if (!kp) return std::unexpected(kp.error());
    adds.push_back(std::move(*kp));
  }
  // Without this check an empty list would make the same commit call as self_update.
  if (adds.empty()) return std::unexpected(CoreError::mls("no key packages to add"));
  // The config carries the time used for lifetime checks, and this handle may have been loaded
  // long ago, so it is renewed before committing.
  group_.set_config(engine.group_config());
  auto out = finish(group_.commit(adds, {}, true));
  settle(engine, out.has_value());
  return out;
}

std::expected<CommitOut, CoreError> Conversation::remove_members(MlsEngine& engine,
                                                                 const std::vector<std::string>& identities) {
  if (group_.has_pending_commit()) return std::unexpected(CoreError::commit_pending());
  std::vector<mls::Member> members = group_.members();
  std::vector<mls::LeafIndex> leaves;
  for (const auto& identity : identities) {
    // Compares raw credential bytes, not the repaired text from identity_text, and takes the first
    // matching leaf. Another leaf with the same identity stays in the group.
    auto it = std::find_if(members.begin(), members.end(), [&](const mls::Member& m) {
      return std::equal(m.credential.identity.begin(), m.credential.identity.end(), identity.begin(),
                        identity.end());
    });
    if (it == members.end()) return std::unexpected(CoreError::not_member(identity));
    leaves.push_back(it->index);
  }
  if (leaves.empty()) return std::unexpected(CoreError::mls("no members to remove"));
  group_.set_config(engine.group_config());
  auto out = finish(group_.commit({}, leaves, true));
  settle(engine, out.has_value());
  return out;
}

std::expected<CommitOut, CoreError> Conversation::self_update(MlsEngine& engine) {
  if (group_.has_pending_commit()) return std::unexpected(CoreError::commit_pending());
  group_.set_config(engine.group_config());
  // With nothing to add or remove, the commit's only effect is to renew this device's own leaf
  // keys.
  auto out = finish(group_.commit({}, {}, true));
  settle(engine, out.has_value());
  return out;
}

std::expected<void, CoreError> Conversation::merge_pending(MlsEngine& engine) {
  std::uint64_t before = group_.epoch();
  auto merged = group_.merge_pending();
  settle(engine, merged.has_value());
  if (!merged) return std::unexpected(mls_error(merged.error()));
  // Leaf names are written only when the epoch moved, say from 4 to 5; otherwise the roster of the
  // current epoch already stands.
  if (group_.epoch() != before) {
    if (auto kept = roster::remember(engine.key_store(), group_, kPastEpochs); !kept)
      return std::unexpected(mls_error(kept.error()));
  }
  return {};
}

std::expected<void, CoreError> Conversation::discard_pending(MlsEngine& engine) {
  auto dropped = group_.discard_pending();
  settle(engine, dropped.has_value());
  if (!dropped) return std::unexpected(mls_error(dropped.error()));
  return {};
}

std::optional<SentBy> Conversation::sent_by(MlsEngine& engine, crypto::ByteView message) const {
  auto decoded = decode_message(message);
  if (!decoded) return std::nullopt;
  auto who = group_.sent_by(*decoded);
  if (!who) return std::nullopt;
  // The current epoch is named from the live tree, an earlier one from the roster. No settle
  // follows, since nothing in the group changes.
  std::optional<std::string> sender =
      who->epoch == group_.epoch()
          ? std::optional<std::string>(sender_identity(who->leaf))
          : roster::sender(engine.key_store(), group_.group_id(), who->epoch, who->leaf);
  if (!sender || sender->empty()) return std::nullopt;
  return SentBy{std::move(*sender), who->epoch, who->generation};
}

std::expected<crypto::Bytes, CoreError> Conversation::encrypt(MlsEngine& engine, crypto::ByteView plaintext) {
  auto message = group_.encrypt(plaintext);
  // Encrypting uses up a ratchet generation, so the advanced group is kept before the message is
  // encoded. An encoding failure afterwards does not drop it.
  settle(engine, message.has_value());
  if (!message) return std::unexpected(mls_error(message.error()));
  return encode_message(*message);
}

}  // namespace zolt_core
