#pragma once
// The error of every fallible operation of the protocol component. Callers outside the component
// turn it into their own error through its display text.

#include <ostream>
#include <string>
#include <variant>

#include "zolt_proto/case_error.hpp"

namespace zolt_proto {

// The cases of ProtoError, each with its display text.
namespace proto_cases {

// "invalid identity {}": the whole offending text.
struct InvalidIdentity {
  std::string text;
  bool operator==(const InvalidIdentity&) const = default;
};
// "bad encoding: {}": a fixed short text naming what was malformed (see below).
struct BadEncoding {
  std::string what;
  bool operator==(const BadEncoding&) const = default;
};
// "signature does not verify".
struct BadSignature {
  bool operator==(const BadSignature&) const = default;
};
// "unknown home key {}": the key identifier.
struct UnknownHomeKey {
  std::string kid;
  bool operator==(const UnknownHomeKey&) const = default;
};
// "attestation expired or not yet valid".
struct Expired {
  bool operator==(const Expired&) const = default;
};
// "attestation is for {}, expected {}": the attested home, then the expected one.
struct WrongHome {
  std::string attested;
  std::string expected;
  bool operator==(const WrongHome&) const = default;
};

}  // namespace proto_cases

class ProtoError : public zolt_proto::CaseError<proto_cases::InvalidIdentity, proto_cases::BadEncoding,
                                                proto_cases::BadSignature, proto_cases::UnknownHomeKey,
                                                proto_cases::Expired, proto_cases::WrongHome> {
 public:
  using InvalidIdentity = proto_cases::InvalidIdentity;
  using BadEncoding = proto_cases::BadEncoding;
  using BadSignature = proto_cases::BadSignature;
  using UnknownHomeKey = proto_cases::UnknownHomeKey;
  using Expired = proto_cases::Expired;
  using WrongHome = proto_cases::WrongHome;

  using CaseError::CaseError;

  // The display text, e.g. "bad encoding: base64".
  std::string to_string() const;

  bool operator==(const ProtoError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ProtoError& error);

// The texts BadEncoding carries anywhere in the component.
namespace encoding_error {
inline constexpr const char* kBase64 = "base64";
inline constexpr const char* kKeyLength = "expected 32-byte key";
inline constexpr const char* kHomeKey = "home key";
inline constexpr const char* kSignature = "signature";
inline constexpr const char* kAttestationJson = "attestation json";
inline constexpr const char* kAttestationVersion = "attestation version";
inline constexpr const char* kAuthKey = "auth key";
inline constexpr const char* kMlsKey = "mls key";
inline constexpr const char* kDropKey = "drop key";
}  // namespace encoding_error

}  // namespace zolt_proto
