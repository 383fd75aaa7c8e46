#pragma once
// Why the MLS engine refused, as the client sees it: the engine's own kind and the MLS library's
// class beside the engine's display text, so a caller can branch on them while a person is still
// shown the engine's words.

#include <cstdint>
#include <optional>
#include <string>

#include "mls/error.hpp"
#include "zolt_core/error.hpp"

namespace zolt_client::inline base {

struct MlsError {
  // The engine's kinds: its own enum.
  using Kind = zolt_core::CoreError::Kind;
  // The MLS library's classes: bytes that do not parse, an input the protocol's rules refuse, a
  // signature or decryption that fails, an operation the group's state does not allow now.
  using Class = mls::Error::Kind;

  // A failure known only by its text, outside the engine's kinds (its adapter, a stand-in engine).
  MlsError(std::string display) : text(std::move(display)) {}  // NOLINT(google-explicit-constructor)
  MlsError(Kind k, std::string display, std::string carried = {}, std::uint16_t code = 0,
           std::optional<Class> library = std::nullopt)
      : kind(k), text(std::move(display)), detail(std::move(carried)), suite(code), mls_class(library) {}
  // The engine's refusal, every part of it kept.
  explicit MlsError(const zolt_core::CoreError& e)
      : MlsError(e.kind(), e.display(), e.text(), e.suite(), e.mls_class()) {}

  std::optional<Kind> kind;  // none for a failure known only by its text
  std::string text;          // the display text, exactly as the engine words it
  std::string detail;        // the text the engine's kind carries, empty when it carries none
  std::uint16_t suite = 0;
  std::optional<Class> mls_class;  // the library's class of an `Mls` failure it reported

  bool operator==(const MlsError&) const = default;
};

}  // namespace zolt_client::inline base
