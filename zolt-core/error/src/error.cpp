/*
 * Turns error values into readable text: the kind of a CoreError picks the sentence, and its text
 * or suite number fills it in. The stream operator prints what display returns, so both give the
 * same wording.
 */
#include "zolt_core/error.hpp"

#include <cstdio>

namespace zolt_core {

std::string ciphersuite_name(std::uint16_t suite) {
  switch (suite) {
    case 0x0001:
      return "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";
    case 0x0002:
      return "MLS_128_DHKEMP256_AES128GCM_SHA256_P256";
    case 0x0003:
      return "MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519";
    case 0x0004:
      return "MLS_256_DHKEMX448_AES256GCM_SHA512_Ed448";
    case 0x0005:
      return "MLS_256_DHKEMP521_AES256GCM_SHA512_P521";
    case 0x0006:
      return "MLS_256_DHKEMX448_CHACHA20POLY1305_SHA512_Ed448";
    case 0x0007:
      return "MLS_256_DHKEMP384_AES256GCM_SHA384_P384";
    case 0x004D:
      return "MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519";
    default: {
      // Large enough for every 16-bit value: "0x", four hex digits and the closing zero take 7 of
      // the 8 bytes. Suite 0x0008 gives "0x0008".
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(suite));
      return buf;
    }
  }
}

// What text_ holds depends on the kind: the identity for InvalidIdentity and NotMember, a detail
// message for the prefixed kinds.
std::string CoreError::display() const {
  switch (kind_) {
    case Kind::InvalidIdentity:
      return "invalid identity " + text_ + ": expected account@home/device";
    case Kind::CryptoProvider:
      return "crypto provider: " + text_;
    case Kind::Mls:
      return "mls: " + text_;
    case Kind::Encoding:
      return "encoding: " + text_;
    case Kind::Ciphersuite:
      return "peer used ciphersuite " + ciphersuite_name(suite_) + "; ZOLT only accepts X-Wing";
    case Kind::NotMember:
      return text_ + " is not a member of this conversation";
    case Kind::NoSuchConversation:
      return "no such conversation";
    case Kind::CommitPending:
      return "a commit is already pending; confirm or discard it first";
  }
  // Reached only by a kind that has no case above, which then shows as an empty text.
  return {};
}

std::ostream& operator<<(std::ostream& os, const CoreError& e) {
  return os << e.display();
}

}  // namespace zolt_core
