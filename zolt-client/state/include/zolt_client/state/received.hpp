#pragma once
// Who sent an incoming payload and into which conversation: what every state operation for an
// incoming payload is handed, in place of loose strings.

#include <string>
#include <string_view>

#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline state {

// Lives for one call; the strings stay the caller's. The device is the sending member as the
// group's credential names it ("user@home/device"), the account that device's "user@home": the
// operations judge and record the account, and name the device where a line or an answer shows
// who sent it.
struct Received {
  State& state;
  std::string_view conversation;  // the conversation id, lower-case hex of its group id
  const std::string& device;
  const std::string& account;
};

}  // namespace zolt_client::inline state
