/*
 * Turns a KtError into its display text: to_string visits the stored case with Display, and the
 * stream operator prints that same text.
 */
#include "zolt_kt/error.hpp"

namespace zolt_kt {
namespace {

// std::visit needs an overload for every case, so a case added to KtError without one here does
// not compile.
struct Display {
  std::string operator()(const KtError::Leaf& e) const {
    return "leaf is not a valid home attestation: " + e.why;
  }
  std::string operator()(const KtError::Inclusion&) const { return "inclusion proof does not verify"; }
  std::string operator()(const KtError::Consistency&) const {
    return "consistency proof does not verify (log history diverged)";
  }
  // Backwards{10, 7} reads "tree head went backwards: 10 -> 7".
  std::string operator()(const KtError::Backwards& e) const {
    return "tree head went backwards: " + std::to_string(e.old_size) + " -> " + std::to_string(e.new_size);
  }
  // Quorum{1, 2} ends in "1 of 2 required".
  std::string operator()(const KtError::Quorum& e) const {
    return "not enough valid witness cosignatures: " + std::to_string(e.count) + " of " +
           std::to_string(e.quorum) + " required";
  }
  std::string operator()(const KtError::Encoding& e) const { return "encoding: " + e.what; }
  std::string operator()(const KtError::Index& e) const {
    return "index " + std::to_string(e.index) + " out of range";
  }
};

}  // namespace

std::string KtError::to_string() const {
  return std::visit(Display{}, case_);
}

std::ostream& operator<<(std::ostream& out, const KtError& error) {
  return out << error.to_string();
}

}  // namespace zolt_kt
