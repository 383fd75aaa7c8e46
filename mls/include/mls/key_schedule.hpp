#pragma once
// The per-epoch key schedule, transcript hashes and the exporter.

#include "mls/cipher_suite.hpp"
#include "mls/messages.hpp"

namespace mls {

struct EpochSecrets {
  SecretBytes joiner_secret;
  SecretBytes welcome_secret;
  SecretBytes epoch_secret;
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes epoch_authenticator;
  SecretBytes init_secret;
};

// From the previous epoch's init secret and this epoch's commit secret. An empty psk_secret
// stands for the all-zero one of a commit without pre-shared keys.
[[nodiscard]] Result<EpochSecrets> derive_epoch_secrets(const CipherSuite& suite, ByteView init_secret,
                                                        ByteView commit_secret, ByteView psk_secret,
                                                        ByteView group_context);
// From a joiner secret, as a new member does with the secrets of a Welcome.
[[nodiscard]] Result<EpochSecrets> derive_epoch_secrets_from_joiner(const CipherSuite& suite,
                                                                    ByteView joiner_secret,
                                                                    ByteView psk_secret,
                                                                    ByteView group_context);

// The combined secret of the pre-shared keys, in order; empty input gives the all-zero secret.
[[nodiscard]] Result<SecretBytes> psk_secret(const CipherSuite& suite,
                                             const std::vector<std::pair<PreSharedKeyId, SecretBytes>>& psks);

[[nodiscard]] Result<SecretBytes> mls_exporter(const CipherSuite& suite, ByteView exporter_secret,
                                               std::string_view label, ByteView context, std::size_t length);

// The AEAD key and nonce that protect a Welcome's GroupInfo.
struct KeyAndNonce {
  SecretBytes key;
  SecretBytes nonce;
};
[[nodiscard]] Result<KeyAndNonce> welcome_key_nonce(const CipherSuite& suite, ByteView welcome_secret);

Bytes confirmed_transcript_hash(const CipherSuite& suite, ByteView interim_before, WireFormat wire_format,
                                const FramedContent& content, ByteView signature);
Bytes interim_transcript_hash(const CipherSuite& suite, ByteView confirmed, ByteView confirmation_tag);

}  // namespace mls
