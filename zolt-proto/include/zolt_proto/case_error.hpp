#pragma once
// The shape of the errors of the protocol, key-transparency and drop components: one of a fixed
// set of cases, each a small struct carrying what its display text needs. Each error derives from
// it, names its cases and gives their texts.

#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace zolt_proto {

template <class... Cases>
class CaseError {
 public:
  using Case = std::variant<Cases...>;

  template <class T>
  requires(std::same_as<std::remove_cvref_t<T>, Cases> || ...) CaseError(T&& e) : case_(std::forward<T>(e)) {}

  const Case& value() const { return case_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(case_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&case_);
  }

  bool operator==(const CaseError&) const = default;

 protected:
  Case case_;
};

}  // namespace zolt_proto
