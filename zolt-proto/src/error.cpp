/*
 * Turns each kind of ProtoError into one line of English, for to_string and for stream output.
 */
#include "zolt_proto/error.hpp"

namespace zolt_proto {
namespace {

// std::visit needs an overload for every alternative, so a new error kind without one here fails
// to compile. The identity, the kid and the home names go into the text unescaped, just as the
// error holds them.
struct Display {
  std::string operator()(const ProtoError::InvalidIdentity& e) const { return "invalid identity " + e.text; }
  std::string operator()(const ProtoError::BadEncoding& e) const { return "bad encoding: " + e.what; }
  std::string operator()(const ProtoError::BadSignature&) const { return "signature does not verify"; }
  std::string operator()(const ProtoError::UnknownHomeKey& e) const { return "unknown home key " + e.kid; }
  std::string operator()(const ProtoError::Expired&) const { return "attestation expired or not yet valid"; }
  std::string operator()(const ProtoError::WrongHome& e) const {
    return "attestation is for " + e.attested + ", expected " + e.expected;
  }
};

}  // namespace

std::string ProtoError::to_string() const {
  return std::visit(Display{}, case_);
}

std::ostream& operator<<(std::ostream& out, const ProtoError& error) {
  return out << error.to_string();
}

}  // namespace zolt_proto
