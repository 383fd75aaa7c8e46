#pragma once
// Sealed sending: a message delivered without a device signature, each recipient vouched for by
// a capability derived from the conversation's group, with the signed send as fallback; and the
// registration of the own capabilities' hashes.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::sealed {

inline constexpr std::size_t kCapabilityBytes = 32;

// One message's time limit, its sealed route's and the signed fallback's together: a server that
// holds the sealed send to the anonymous client's limit leaves no time for the signed one, and the
// message is known to wait within this time.
inline constexpr std::chrono::milliseconds kSendLimit = std::chrono::seconds(30);
// The fallback is not tried with less time left than this.
inline constexpr std::chrono::milliseconds kLeastFallback = std::chrono::seconds(1);

// The group's exporter secret for the device in the current epoch.
[[nodiscard]] std::expected<crypto::SecretBytes, Error> capability(const MlsConversation& group,
                                                                   std::string_view device_id);

// Standard padded base64 of the capability's hash, as registered.
std::string capability_hash(crypto::ByteView capability);

// Sends `payload` to `to`: sealed first, signed for every recipient the sealed route cannot
// reach, both within `kSendLimit`. The result is the signed send's when one was needed, or the
// sealed send's failure when no time was left for it.
[[nodiscard]] std::expected<void, Error> send(const net::Client& client, const MlsConversation& group,
                                              const std::vector<std::string>& to, crypto::ByteView payload);

// A send made ready while the group may be read (under the client-state lock): each recipient
// with its capability of the group's current epoch, or none when one could not be derived (then
// the signed route alone). Delivered afterwards without the group, so without the lock.
struct Prepared {
  std::vector<std::string> to;
  std::vector<std::string> caps;  // base64, one per recipient; empty for the signed route alone
};
Prepared prepare(const MlsConversation& group, std::vector<std::string> to);
// What `send` does with what `prepare` gave, the client's `before_leaving` first.
[[nodiscard]] std::expected<void, Error> deliver(const net::Client& client, const Prepared& prepared,
                                                 crypto::ByteView payload);

// One round of the registration; never fails (failures are logged and retried next round).
void register_caps(State& state, const net::Client& client);

}  // namespace zolt_client::sealed
