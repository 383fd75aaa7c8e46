#pragma once
// Declarations of the state layer's types and those below it, for headers that only name them.

#include "zolt_client/net/fwd.hpp"

namespace zolt_client::inline state {

struct State;

struct ClientHandle;
class StateFile;
class AgeProof;
}  // namespace zolt_client::inline state
