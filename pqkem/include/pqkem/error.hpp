#pragma once
// Failures of the post-quantum KEMs.

#include <cstdint>
#include <expected>
#include <string_view>

namespace pqkem {

enum class Error : std::uint8_t {
  InvalidLength,  // an input of the wrong size
  InvalidKey,     // a key that fails its FIPS 203 check
};

// "invalid length", "invalid key"
std::string_view name(Error error) noexcept;

template <class T>
using Result = std::expected<T, Error>;

}  // namespace pqkem
