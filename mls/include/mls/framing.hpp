#pragma once
// Content authentication and message protection: signatures over framed content, membership tags
// of PublicMessages, and the encryption of PrivateMessages with their sender data.

#include "mls/secret_tree.hpp"

namespace mls {

// `group_context` is the encoded GroupContext, used for member and new-member-commit senders.
Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, ByteView group_context);
Bytes sign_framed_content(const CipherSuite& suite, ByteView signature_private, WireFormat wire_format,
                          const FramedContent& content, ByteView group_context);
bool verify_framed_content(const CipherSuite& suite, ByteView signature_public,
                           const AuthenticatedContent& ac, ByteView group_context);

Bytes membership_tag(const CipherSuite& suite, ByteView membership_key, const AuthenticatedContent& ac,
                     ByteView group_context);

PublicMessage to_public_message(const CipherSuite& suite, const AuthenticatedContent& ac,
                                ByteView membership_key, ByteView group_context);
// Checks the membership tag of a member's message; the caller verifies the signature.
[[nodiscard]] Result<AuthenticatedContent> from_public_message(const CipherSuite& suite,
                                                               const PublicMessage& pm,
                                                               ByteView membership_key,
                                                               ByteView group_context);

// Pads the content with zeros to a multiple of `padding_block` bytes (0: no padding).
[[nodiscard]] Result<PrivateMessage> encrypt_private(const CipherSuite& suite, SecretTree& tree,
                                                     ByteView sender_data_secret,
                                                     const AuthenticatedContent& ac,
                                                     std::size_t padding_block);
// `undo`, when given, receives the ratchet state from before the message's key was taken.
[[nodiscard]] Result<AuthenticatedContent> decrypt_private(const CipherSuite& suite, SecretTree& tree,
                                                           ByteView sender_data_secret,
                                                           const PrivateMessage& pm,
                                                           const SenderRatchetConfig& config,
                                                           SecretTree::Checkpoint* undo = nullptr);

// Who sent a PrivateMessage and with which generation of their ratchet: its sender data opened
// with the epoch's sender-data secret (the content itself stays sealed).
struct SenderData {
  std::uint32_t leaf = 0;
  std::uint32_t generation = 0;
  Bytes reuse_guard;
};
[[nodiscard]] Result<SenderData> open_sender_data(const CipherSuite& suite, ByteView sender_data_secret,
                                                  const PrivateMessage& pm);

// Key and nonce for the sender data, from the first bytes of the content ciphertext.
[[nodiscard]] Result<KeyAndNonce> sender_data_key_nonce(const CipherSuite& suite, ByteView sender_data_secret,
                                                        ByteView ciphertext);

}  // namespace mls
