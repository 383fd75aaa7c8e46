#pragma once
// Arithmetic on stamps, counters and sizes that peers send or choose: it stops at the largest
// value instead of wrapping.

#include <cstdint>
#include <limits>

namespace zolt_client::inline base {

template <class T>
constexpr T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}
template <class T>
constexpr T saturating_mul(T a, T b) {
  return b != 0 && a > std::numeric_limits<T>::max() / b ? std::numeric_limits<T>::max() : a * b;
}
template <class T>
constexpr T saturating_inc(T a) {
  return saturating_add<T>(a, 1);
}

}  // namespace zolt_client::inline base
