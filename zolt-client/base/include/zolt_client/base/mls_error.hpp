#pragma once
// Why the MLS engine refused, as the client sees it: the engine's own kind beside its display text,
// so a caller can branch on the kind while a person is still shown the engine's words.

#include <cstdint>
#include <string>

namespace zolt_client::inline base {

struct MlsError {
  // The engine's kinds, in its order; `Other` for a failure outside them (the engine's adapter, a
  // stand-in engine).
  enum class Kind : std::uint8_t {
    InvalidIdentity,
    CryptoProvider,
    Mls,  // the MLS library's failure; `detail` holds its text
    Encoding,
    Ciphersuite,  // `suite` holds the peer's suite code
    NotMember,    // `detail` holds the identity
    NoSuchConversation,
    CommitPending,
    Other,
  };

  // A failure known only by its text.
  MlsError(std::string display) : text(std::move(display)) {}  // NOLINT(google-explicit-constructor)
  MlsError(Kind k, std::string display, std::string carried = {}, std::uint16_t code = 0)
      : kind(k), text(std::move(display)), detail(std::move(carried)), suite(code) {}

  Kind kind = Kind::Other;
  std::string text;    // the display text, exactly as the engine words it
  std::string detail;  // the text the engine's kind carries, empty when it carries none
  std::uint16_t suite = 0;

  bool operator==(const MlsError&) const = default;
};

}  // namespace zolt_client::inline base
