/*
 * Turns an error code into fixed text backed by string literals, so the returned view stays valid
 * for the whole run.
 */
#include "hpke/error.hpp"

namespace hpke {

std::string_view name(Error error) noexcept {
  switch (error) {
    case Error::InvalidLength:
      return "invalid length";
    case Error::InvalidKey:
      return "invalid key";
    case Error::UnsupportedSuite:
      return "unsupported suite";
    case Error::OpenFailed:
      return "open failed";
    case Error::MessageLimit:
      return "message limit reached";
    case Error::ExportTooLong:
      return "export too long";
  }
  // Reached only by a value outside the enumerators.
  return "unknown error";
}

}  // namespace hpke
