// minisign signatures of update packages (Ed25519; legacy signatures over the package itself and
// pre-hashed ones over its BLAKE2b-512 digest), and the version their trusted comment names.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/updates/updates.hpp"

namespace app::updates::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file, and the same given as standard base64 of that text (as the build
// carries its key and the feed its signatures).
[[nodiscard]] std::expected<PublicKey, UpdateError> read_public_key_file(std::string_view text);
std::expected<PublicKey, UpdateError> read_public_key(std::string_view base64);
[[nodiscard]] std::expected<Signature, UpdateError> read_signature_file(std::string_view text);
std::expected<Signature, UpdateError> read_signature(std::string_view base64);

// Verifies a package given piece by piece, so a large one is never held whole (a legacy signature
// covers the raw package and needs it all; pre-hashed is what minisign makes today).
class Verifier {
 public:
  // Fails when the key ids differ or the global signature over the signature and the trusted
  // comment does not verify.
  [[nodiscard]] static std::expected<Verifier, UpdateError> start(const PublicKey& key, Signature signature);
  void update(std::span<const std::uint8_t> bytes);
  // The package's own signature.
  [[nodiscard]] std::expected<void, UpdateError> finish();
  const Signature& signature() const { return signature_; }

 private:
  Verifier() = default;
  PublicKey key_;
  Signature signature_;
  crypto_generichash_state hash_{};
  std::vector<std::uint8_t> whole_;  // legacy only
};

// The version the trusted comment names: the first tab-separated field beginning "version:".
std::optional<std::string> signed_version(std::string_view trusted_comment);
// Whether the signed version and the announced one agree (leading "v" characters aside).
[[nodiscard]] std::expected<void, UpdateError> check_signed_version(std::string_view trusted_comment,
                                                                    std::string_view announced);

// The whole check of a release's package: the build's key (base64), the release's signature
// (base64), the bytes, and the version the signature must name.
[[nodiscard]] std::expected<void, UpdateError> verify(std::string_view public_key_base64,
                                                      const Release& release,
                                                      std::span<const std::uint8_t> package);
// The same over a stored file, read in pieces.
[[nodiscard]] std::expected<void, UpdateError> verify_file(std::string_view public_key_base64,
                                                           const Release& release,
                                                           const std::filesystem::path& file);

}  // namespace app::updates::minisign
