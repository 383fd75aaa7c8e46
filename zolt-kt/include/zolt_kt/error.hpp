#pragma once
// The error of every key-transparency check. Callers turn it into alerts or log lines through
// its display text.

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include "zolt_proto/case_error.hpp"

namespace zolt_kt {

// The cases of KtError, each with its display text.
namespace kt_cases {

// "leaf is not a valid home attestation: {}": "body json" or the attestation error's text.
struct Leaf {
  std::string why;
  bool operator==(const Leaf&) const = default;
};
// "inclusion proof does not verify".
struct Inclusion {
  bool operator==(const Inclusion&) const = default;
};
// "consistency proof does not verify (log history diverged)".
struct Consistency {
  bool operator==(const Consistency&) const = default;
};
// "tree head went backwards: {} -> {}": the trusted size, then the new one.
struct Backwards {
  std::uint64_t old_size;
  std::uint64_t new_size;
  bool operator==(const Backwards&) const = default;
};
// "not enough valid witness cosignatures: {} of {} required".
struct Quorum {
  std::size_t count;
  std::size_t quorum;
  bool operator==(const Quorum&) const = default;
};
// "encoding: {}": one of the words in `encoding` below.
struct Encoding {
  std::string what;
  bool operator==(const Encoding&) const = default;
};
// "index {} out of range".
struct Index {
  std::uint64_t index;
  bool operator==(const Index&) const = default;
};

}  // namespace kt_cases

class KtError : public zolt_proto::CaseError<kt_cases::Leaf, kt_cases::Inclusion, kt_cases::Consistency,
                                             kt_cases::Backwards, kt_cases::Quorum, kt_cases::Encoding,
                                             kt_cases::Index> {
 public:
  using Leaf = kt_cases::Leaf;
  using Inclusion = kt_cases::Inclusion;
  using Consistency = kt_cases::Consistency;
  using Backwards = kt_cases::Backwards;
  using Quorum = kt_cases::Quorum;
  using Encoding = kt_cases::Encoding;
  using Index = kt_cases::Index;

  using CaseError::CaseError;

  std::string to_string() const;

  bool operator==(const KtError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const KtError& error);

// The words KtError::Encoding carries.
namespace encoding {
inline constexpr const char* kTreeSize = "tree size";
inline constexpr const char* kRoot = "root";
inline constexpr const char* kRootLength = "root length";
inline constexpr const char* kProof = "proof";
inline constexpr const char* kInclusionProof = "inclusion proof";
inline constexpr const char* kConsistencyProof = "consistency proof";
}  // namespace encoding

// The text of a failed leaf check whose body does not read.
inline constexpr const char* kBodyJson = "body json";

}  // namespace zolt_kt
