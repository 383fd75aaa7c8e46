#pragma once
// The handles of a signed-in device: its id, the client state behind the client-state lock, the
// signed API client and the uploader flag. Built by `ClientHandle::create` from a loaded or enrolled
// state; the session keeps it and every task of the session shares it.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zolt_client/net/request.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline state {

struct ClientHandle {
  // The handles from a loaded or enrolled state and the API base URL.
  [[nodiscard]] static std::expected<ClientHandle, Error> create(State state, std::string_view api);

  std::string device_id;
  std::shared_ptr<SharedState> state;
  std::shared_ptr<const net::Client> client;
  // Set by the sync round when an outbox item is due, cleared by the uploader.
  std::shared_ptr<std::atomic<bool>> uploader;
};

}  // namespace zolt_client::inline state
