#include "zolt_client/state/client.hpp"

#include "zolt_client/state/age.hpp"
#include "zolt_client/state/database.hpp"

namespace zolt_client::inline state {

std::expected<ClientHandle, Error> ClientHandle::create(State state, std::string_view api) {
  // Restore and enrolment only ever hold a 32-byte secret; a state built otherwise is refused,
  // not a crash.
  auto key = zolt_proto::signing_key_from_bytes(state.auth_secret);
  if (!key) return std::unexpected(Error::crypto("device signing key: " + key.error().to_string()));
  ClientHandle handle;
  handle.device_id = state.device_id;
  // Nothing the state made leaves before the proof of its age holds its last save.
  net::Client::BeforeLeaving before_leaving;
  if (state.file)
    before_leaving = [file = *state.file](std::chrono::milliseconds limit) { return prove_age(file, limit); };
  handle.client = std::make_shared<const net::Client>(
      std::string(api), state.device_id, net::api_http_client(), std::move(*key), std::move(before_leaving));
  handle.state = std::make_shared<SharedState>();
  handle.state->state = std::move(state);
  publish_committed(handle.state->state);
  handle.uploader = std::make_shared<std::atomic<bool>>(false);
  return handle;
}

}  // namespace zolt_client::inline state
