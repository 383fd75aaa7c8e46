#pragma once
// The library's one error type: a description of what failed. Nothing throws out of `mls`.

#include <expected>
#include <string>
#include <utility>

namespace mls {

struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

}  // namespace mls
