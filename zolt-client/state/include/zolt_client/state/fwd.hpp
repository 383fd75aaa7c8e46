#pragma once
// Declarations of the state layer's types and those below it, for headers that only name them.

#include "zolt_client/net/fwd.hpp"

namespace zolt_client {

struct State;

namespace net {
struct ClientHandle;
}  // namespace net

}  // namespace zolt_client
