/*
 * Small helpers for the client state: time, random values, and the naming of users and devices.
 */
#include "zolt_client/state/helpers.hpp"

#include "crypto/crypto.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::inline state {

std::uint64_t now_ms() {
  return zolt_proto::unix_now_ms();
}

// n counts bytes, so the text has 2n digits.
std::string random_hex(std::size_t n) {
  return zolt_proto::hex_encode(crypto::random_bytes(n));
}

std::uint64_t random_below(std::uint64_t n) {
  // An empty range yields 0, since the modulo below would divide by zero.
  if (n == 0) return 0;
  std::uint64_t r = 0;
  for (auto b : crypto::random_bytes(8)) r = (r << 8) | b;
  return r % n;
}

// An identity that does not parse gives an empty string instead of an error.
std::string user_id_or_empty(std::string_view identity) {
  auto u = zolt_proto::user_id_of(identity);
  return u ? *u : std::string();
}

std::vector<std::string> recipients(const State& state, const MlsConversation& group) {
  std::vector<std::string> out;
  for (auto& m : group.members())
    if (m != state.device_id) out.push_back(std::move(m));
  return out;
}

// Only the user's own messages name a device: sender "x/phone" gives "You (on phone)", and a
// sender without a slash is shown whole.
std::string sender_label(const State& state, std::string_view sender, std::string_view account) {
  if (account != state.my_user_id()) return std::string(account);
  auto slash = sender.rfind('/');
  std::string_view device = slash == std::string_view::npos ? sender : sender.substr(slash + 1);
  return "You (on " + std::string(device) + ")";
}

}  // namespace zolt_client::inline state
