/*
 * Turns failures of the lower layers into the client's `Error` and answers what callers ask of
 * one: its display text, a code for its kind, whether a retry can help, and whose fault an
 * unprocessable message is. The answers switch on `kind_`; the status matters only for Server, and
 * the fault comes from the MLS class instead.
 */
#include "zolt_client/base/error.hpp"

#include "zolt_proto/error.hpp"

namespace zolt_client::inline base {

Error Error::from_proto(const zolt_proto::ProtoError& e) {
  return security(e.to_string());
}

Error Error::from_http(std::string_view message, std::string_view url) {
  std::string text(message);
  // An empty URL has to be kept out of the loop: it matches at every position and erases nothing,
  // so the search would never end.
  if (!url.empty()) {
    // The search resumes at the erased spot, because the text behind it has moved up to there.
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at))
      text.erase(at, url.size());
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return network(std::move(text));
}

// Conflict and NotFound leave out `text_`. KeyChanged puts it at the head of the sentence, so
// there it has to name whose keys changed.
std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Network:
      return "network: " + text_;
    case Kind::NotAuthorized:
      return "not authorized: " + text_;
    case Kind::Server:
      return "server error " + std::to_string(status_) + ": " + text_;
    case Kind::Conflict:
      return "conflict: another change reached the server first; try again";
    case Kind::NotFound:
      return "not found";
    case Kind::Protocol:
      return "protocol: " + text_;
    case Kind::Security:
      return "security: " + text_;
    case Kind::KeyChanged:
      return text_ + "'s keys changed; compare safety numbers, then accept the change to keep messaging";
    case Kind::Crypto:
      return "crypto: " + text_;
    case Kind::Storage:
      return "storage: " + text_;
    case Kind::Invalid:
      return text_;
    case Kind::Queued:
      return "queued: " + text_;
  }
  return text_;
}

std::string_view Error::code(Kind kind) {
  switch (kind) {
    case Kind::Network:
      return "network";
    case Kind::NotAuthorized:
      return "not_authorized";
    case Kind::Server:
      return "server";
    case Kind::Conflict:
      return "conflict";
    case Kind::NotFound:
      return "not_found";
    case Kind::Protocol:
      return "protocol";
    case Kind::Security:
      return "security";
    case Kind::KeyChanged:
      return "key_changed";
    case Kind::Crypto:
      return "crypto";
    case Kind::Storage:
      return "storage";
    case Kind::Invalid:
      return "invalid";
    case Kind::Queued:
      return "queued";
  }
  return "invalid";
}

// Of the server's answers, 429 (too many requests) and the 5xx range count as passing, except 507
// (insufficient storage). So 503 is retryable, while 404 and 507 are not.
bool Error::is_retryable() const {
  switch (kind_) {
    case Kind::Network:
    case Kind::Conflict:
      return true;
    case Kind::Server:
      return status_ == 429 || (status_ >= 500 && status_ <= 599 && status_ != 507);
    default:
      return false;
  }
}

// Bytes that do not parse or break the protocol's rules are the sender's doing, and an operation
// the group's state does not allow is this device's. A failed signature or decryption does not
// tell which side is wrong, so it stays unknown, as does an error without an MLS class.
Error::MessageFault Error::message_fault() const {
  const auto library = mls_class();
  if (!library) return MessageFault::unknown;
  switch (*library) {
    case MlsError::Class::Decode:
    case MlsError::Class::Validation:
      return MessageFault::sender;
    case MlsError::Class::State:
      return MessageFault::this_device;
    case MlsError::Class::Crypto:
      return MessageFault::unknown;
  }
  return MessageFault::unknown;
}

std::ostream& operator<<(std::ostream& out, const Error& e) {
  return out << e.to_string();
}

}  // namespace zolt_client::inline base
