#pragma once
// Applying one decrypted application message. The sending device is the identity of the MLS leaf
// that sent it, never a field of the payload; its account is read from that identity.
//
// Nothing is applied as coming from an account unless the sending leaf's key is the one pinned
// for that device (checked against its home on first sight). While a contact has an unaccepted
// key change, or the sending device cannot be checked, its payloads are held back: kept with
// the state and applied once the person accepts the change (or the device checks out), or
// dropped when the person refuses it.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline messaging {

// Plaintexts longer than this are dropped before they are read.
inline constexpr std::size_t max_plaintext_bytes = 1 << 20;
// Payloads held back per account; beyond it the oldest go.
inline constexpr std::size_t kMaxHeld = 1000;

// Reads the payload and applies it by its variant. A `device` that is not a device identity fails
// with Security; a plaintext that is not a JSON object with a string "t" with the protocol error
// "unknown message format"; an unknown or unreadable variant is dropped without events.
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> dispatch_message(
    std::string device, State& state, const net::Client& api, std::string_view conversation_id,
    MlsConversation& group, crypto::ByteView plaintext);

// The payloads held back for an account, in arrival order.
std::size_t held_count(const State& state, std::string_view account);
// Applies the account's held payloads again, in arrival order (after the person accepted its
// key change), each in its conversation's turn; those still not allowed are held again. What the
// account sends while the lock is let go at a network wait is held behind them and applied too,
// and a release asked for while another is under way leaves everything to that one (nothing,
// here). The caller saves.
std::vector<ClientEvent> release_held(State& state, const net::Client& api, std::string_view account);
// Drops the account's held payloads (the person refused the key change). The caller saves.
void drop_held(State& state, std::string_view account);

}  // namespace zolt_client::inline messaging
