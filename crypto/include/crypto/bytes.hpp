#pragma once
// Byte strings, views and the self-zeroing secret buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory in a way the optimiser cannot drop.
void wipe(void* data, std::size_t size) noexcept;

// Allocator that zeroes every allocation before it is released, so a vector that grows leaves no
// unzeroed copy of its old contents behind.
template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes that hold key material or plaintext state.
using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;
}  // namespace crypto

// Compiled once, in crypto.cpp, instead of in every file that holds a secret.
extern template class std::vector<std::uint8_t, crypto::ZeroingAllocator<std::uint8_t>>;

namespace crypto {

inline ByteView view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
inline SecretBytes to_secret(ByteView bytes) {
  return SecretBytes(bytes.begin(), bytes.end());
}

// Constant-time equality of two equally long views; false when the lengths differ.
bool equal_ct(ByteView a, ByteView b) noexcept;

// Lower-case hex, two digits a byte, high nibble first.
std::string to_hex(ByteView bytes);

}  // namespace crypto
