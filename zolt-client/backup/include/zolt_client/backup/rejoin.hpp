#pragma once
// The contacts' side of a restore: the queued requests of restored devices to be added back to a
// conversation, worked in the backup step of the sync round. A request is granted only when the
// account's recovery key announced in that conversation signed it, the account is still in the
// group, the device is enrolled with exactly the attestation it presents, its home attests it
// and the key-transparency log holds it.

#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::backup {

// The claim of one device's key package, checked against that device's home attestation: the
// one the link jobs use, handed in by the round that holds both.
using KeyPackageClaim = std::function<std::expected<crypto::Bytes, Error>(
    State&, const net::Client&, std::string_view user_id, std::string_view device)>;

// One pass over the queue, in arrival order, with the client-state lock held: each request stays
// queued while it is worked, so a process that ends on the way loses none. A network error or a
// conflict keeps a request for the next round, at most four times; every other failure, and a
// fifth, is logged ("rejoin request for {} refused: {}") and forgets it. Saves at the end ("rejoin:
// save: {}" when that fails). Never fails.
std::vector<ClientEvent> process_rejoins(State& state, const net::Client& api, const KeyPackageClaim& claim);

}  // namespace zolt_client::backup
