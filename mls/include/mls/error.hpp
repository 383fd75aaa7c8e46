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

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

}  // namespace mls

// Early return of a failed Result: assign the value to `dst`, or return the error.
#define MLS_TRY_ASSIGN(dst, expr)                                       \
  do {                                                                  \
    auto mls_try_ = (expr);                                             \
    if (!mls_try_) return std::unexpected(std::move(mls_try_.error())); \
    dst = std::move(*mls_try_);                                         \
  } while (0)

// The same for a Result<void>.
#define MLS_CHECK(expr)                                                 \
  do {                                                                  \
    auto mls_try_ = (expr);                                             \
    if (!mls_try_) return std::unexpected(std::move(mls_try_.error())); \
  } while (0)
