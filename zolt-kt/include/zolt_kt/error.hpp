#pragma once
// The error of every key-transparency check. Callers turn it into alerts or log lines through
// its display text.

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

namespace zolt_kt {

class KtError {
 public:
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

  using Case = std::variant<Leaf, Inclusion, Consistency, Backwards, Quorum, Encoding, Index>;

  KtError(Leaf e) : case_(std::move(e)) {}
  KtError(Inclusion e) : case_(e) {}
  KtError(Consistency e) : case_(e) {}
  KtError(Backwards e) : case_(e) {}
  KtError(Quorum e) : case_(e) {}
  KtError(Encoding e) : case_(std::move(e)) {}
  KtError(Index e) : case_(e) {}

  const Case& value() const { return case_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(case_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&case_);
  }

  std::string to_string() const;

  bool operator==(const KtError&) const = default;

 private:
  Case case_;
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
