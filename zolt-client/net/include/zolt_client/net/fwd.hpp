#pragma once
// Declarations of the net layer's types, for headers that only name them.

#include "zolt_client/base/fwd.hpp"

namespace zolt_client::net {

class Client;

}  // namespace zolt_client::net
