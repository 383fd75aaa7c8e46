#pragma once
// The library's one error type: the class of what failed and a description. Nothing throws out of
// `mls`.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace mls {

struct Error {
  // The protocol's failure classes, for a caller that decides by them; the text is for people.
  enum class Kind : std::uint8_t {
    Decode,      // bytes that do not parse as what they claim to be, or a value too large to encode
    Validation,  // a well-formed input the protocol's rules refuse
    Crypto,      // a signature, tag or decryption that does not hold, or a primitive that failed
    State,       // an operation the group's state does not allow now (inactive, pending, spent)
  };
  Kind kind = Kind::Validation;
  std::string text;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error::Kind kind, std::string text) {
  return std::unexpected(Error{kind, std::move(text)});
}
inline std::unexpected<Error> fail_decode(std::string text) {
  return fail(Error::Kind::Decode, std::move(text));
}
inline std::unexpected<Error> fail_invalid(std::string text) {
  return fail(Error::Kind::Validation, std::move(text));
}
inline std::unexpected<Error> fail_crypto(std::string text) {
  return fail(Error::Kind::Crypto, std::move(text));
}
inline std::unexpected<Error> fail_state(std::string text) {
  return fail(Error::Kind::State, std::move(text));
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
