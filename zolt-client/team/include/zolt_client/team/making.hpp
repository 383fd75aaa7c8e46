#pragma once
// Channels this device is making. A channel is marked before its group exists and the mark goes
// when its creation ends either way; a creation holds the client-state lock from the mark to
// its end, so a mark the sync round finds belongs to a creation cut short (the program killed).

#include <string>
#include <vector>

#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team {

// Stored with the engine's records, so the next save writes it.
void mark_making(State& state, const std::string& channel, const std::string& team);
void clear_making(State& state, const std::string& channel);

// Sync-round step: each channel whose creation was cut short is settled. One whose group holds
// nobody but this account is forgotten (a leave to this account's other devices, its group and
// record dropped); one that already welcomed others is kept, since its log record went first.
// Saves when it settled something; never fails.
void settle_cut_creations(State& state, const net::Client& api, std::vector<ClientEvent>& events);

}  // namespace zolt_client::team
