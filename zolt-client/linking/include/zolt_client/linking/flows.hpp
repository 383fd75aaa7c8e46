#pragma once
// The link flows a person starts. On the existing device: an offer with a fresh link id and drop
// key pair, its polling until a checked answer arrives, and the confirmation that queues the job
// of the sync round. On the new device: the acceptance that answers through the offer's drop,
// and the collection of the history bundle once the existing device has stored it. Each runs
// with the client-state lock held by the caller; the network waits release it where the caller
// allows (`ReleaseAtNetwork`), and what was read before a wait is checked again after it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zolt_client/base/error.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::linking {

inline constexpr std::uint64_t kRequestLifetime = 600;  // seconds, B's request drop and envelope

struct OfferMade {
  std::string qr;  // the link text
  std::uint64_t expires = 0;
};

// A new offer in place of any earlier one; saves.
[[nodiscard]] std::expected<OfferMade, Error> make_offer(State& state);

// Turns the answered offer into a job when the person confirmed the device and the code that the
// poll showed; saves.
[[nodiscard]] std::expected<void, Error> confirm(State& state, std::string_view device,
                                                 std::string_view code);

// Removes the offer whatever its state; saves.
[[nodiscard]] std::expected<void, Error> cancel(State& state);

struct Answered {
  std::string device;
  std::string code;
  friend bool operator==(const Answered&, const Answered&) = default;
};

// Looks into the offer's drop: nothing yet, or the checked answer with its code (kept in the offer).
[[nodiscard]] std::expected<std::optional<Answered>, Error> poll(State& state, const net::Client& api);

// The new device's answer to a link text: the request sealed into the offer's drop, the pending
// link kept for a day, and the code to show; saves.
[[nodiscard]] std::expected<std::string, Error> accept(State& state, const net::Client& api,
                                                       std::string_view qr);

struct Finished {
  enum class Phase { waiting, done, expired } phase = Phase::waiting;
  std::uint64_t conversations = 0;
  std::uint64_t messages = 0;
  friend bool operator==(const Finished&, const Finished&) = default;
};

// Collects and imports the history bundle once every chunk is stored; saves when it changes the
// state.
[[nodiscard]] std::expected<Finished, Error> finish(State& state, const net::Client& api);

}  // namespace zolt_client::linking
