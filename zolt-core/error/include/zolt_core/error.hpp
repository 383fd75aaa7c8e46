#pragma once
// The error of the MLS engine and its conversations. Callers outside the engine turn it into their
// own error through its display text.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "mls/error.hpp"

namespace zolt_core {

class CoreError {
 public:
  // In display order; each case's text is in `display()`.
  enum class Kind {
    InvalidIdentity,     // "invalid identity {}: expected account@home/device"
    CryptoProvider,      // "crypto provider: {}"
    Mls,                 // "mls: {}"
    Encoding,            // "encoding: {}"
    Ciphersuite,         // "peer used ciphersuite {}; ZOLT only accepts X-Wing" (the suite's name)
    NotMember,           // "{} is not a member of this conversation"
    NoSuchConversation,  // "no such conversation"
    CommitPending,       // "a commit is already pending; confirm or discard it first"
  };

  static CoreError invalid_identity(std::string text) { return {Kind::InvalidIdentity, std::move(text)}; }
  static CoreError crypto_provider(std::string text) { return {Kind::CryptoProvider, std::move(text)}; }
  static CoreError mls(std::string text) { return {Kind::Mls, std::move(text)}; }
  // The MLS library's failure, with its class beside its text.
  static CoreError mls(const mls::Error& e) {
    CoreError out{Kind::Mls, e.text};
    out.mls_class_ = e.kind;
    return out;
  }
  static CoreError encoding(std::string text) { return {Kind::Encoding, std::move(text)}; }
  static CoreError ciphersuite(std::uint16_t suite) {
    CoreError e{Kind::Ciphersuite, {}};
    e.suite_ = suite;
    return e;
  }
  static CoreError not_member(std::string identity) { return {Kind::NotMember, std::move(identity)}; }
  static CoreError no_such_conversation() { return {Kind::NoSuchConversation, {}}; }
  static CoreError commit_pending() { return {Kind::CommitPending, {}}; }

  Kind kind() const { return kind_; }
  // The carried text (empty for the cases without one).
  const std::string& text() const { return text_; }
  // The peer's suite code of a Ciphersuite error.
  std::uint16_t suite() const { return suite_; }
  // The library's class of an Mls error it reported (a fixed text of the engine's has none): a
  // message whose signature or decryption fails is told apart from one of a spent epoch.
  std::optional<mls::Error::Kind> mls_class() const { return mls_class_; }
  std::string display() const;

  bool operator==(const CoreError&) const = default;

 private:
  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint16_t suite_ = 0;
  std::optional<mls::Error::Kind> mls_class_;
};

std::ostream& operator<<(std::ostream& os, const CoreError& e);

// The registry name of an MLS cipher suite, or "0x" and four hex digits for an unnamed one.
std::string ciphersuite_name(std::uint16_t suite);

}  // namespace zolt_core
