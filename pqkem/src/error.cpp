/*
 * Turns an error code into static text, with a fallback for unlisted values.
 */
#include "pqkem/error.hpp"

namespace pqkem {

std::string_view name(Error error) noexcept {
  switch (error) {
    case Error::InvalidLength:
      return "invalid length";
    case Error::InvalidKey:
      return "invalid key";
  }
  return "unknown error";
}

}  // namespace pqkem
