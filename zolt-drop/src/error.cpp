/*
 * Turns a DropError into its display text by visiting the case it holds; the stream operator
 * prints that same text.
 */
#include "zolt_drop/error.hpp"

namespace zolt_drop {
namespace {

// One overload for each case: std::visit needs them all, so a new case without its text here does
// not compile.
struct Display {
  std::string operator()(const DropError::TooLarge& e) const {
    return "message is larger than the biggest bucket (" + std::to_string(e.limit) + " bytes)";
  }
  std::string operator()(const DropError::NotADrop&) const {
    return "not a ZOLT drop or unsupported version";
  }
  std::string operator()(const DropError::CannotOpen&) const {
    return "cannot open: wrong key or tampered envelope";
  }
  std::string operator()(const DropError::Expired&) const { return "drop expired"; }
  std::string operator()(const DropError::Hpke& e) const { return "hpke: " + e.name; }
};

}  // namespace

std::string DropError::to_string() const {
  return std::visit(Display{}, case_);
}

std::ostream& operator<<(std::ostream& out, const DropError& error) {
  return out << error.to_string();
}

}  // namespace zolt_drop
