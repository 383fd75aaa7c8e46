/*
 * Brings a saved session back from its data folder. restore_session opens the state file with the
 * vault key, has the saved state restored with the two MLS engine makers from wiring, and passes
 * it to open_session. That builds the client handle and, under the state's lock, clears what has
 * expired and normalizes the conversations before the handle is given out. Index work is started
 * last, since it is kept in the handle's state.
 */
#include "zolt_client/session/restore.hpp"

#include <mutex>
#include <utility>

#include "wiring.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_client/state_ops/keeping.hpp"

namespace zolt_client::inline session {
namespace wiring {

std::expected<std::shared_ptr<MlsAccess>, MlsError> engine(std::string_view identity,
                                                           crypto::ByteView signature_public_key,
                                                           crypto::ByteView store) {
  auto restored = CoreMls::restore(identity, signature_public_key, store);
  if (!restored) return std::unexpected(std::move(restored.error()));
  return std::shared_ptr<MlsAccess>(std::move(*restored));
}

std::expected<std::shared_ptr<MlsAccess>, MlsError> engine_over_rows(std::string_view identity,
                                                                     crypto::ByteView signature_public_key,
                                                                     std::shared_ptr<MlsStoreRows> rows) {
  auto restored = CoreMls::restore(identity, signature_public_key, std::move(rows));
  if (!restored) return std::unexpected(std::move(restored.error()));
  return std::shared_ptr<MlsAccess>(std::move(*restored));
}

std::expected<state::ClientHandle, Error> open_session(State state) {
  // Copied out first: the next line moves state away, so its config can't be read there any more.
  const std::string api = state.config.api;
  auto handle = ClientHandle::create(std::move(state), api);
  if (!handle) return std::unexpected(std::move(handle.error()));
  {
    std::lock_guard lock(handle->state->lock);
    // What expired while the program was closed is gone before any view reads it.
    expire_before_view(handle->state->state);
    for (auto& [id, conv] : handle->state->state.conversations) conv.normalize_stored();
  }
  return std::move(*handle);
}

}  // namespace wiring

std::expected<std::optional<state::ClientHandle>, Error> restore_session(
    const std::filesystem::path& data_dir, crypto::ByteView vault_key, const net::Environment& env) {
  StateFile file = StateFile::create(data_dir, vault_key);
  // Both engine makers go along, one for a store held as bytes and one for a store read as rows.
  auto state = restore_saved_state(file, MlsRestoreWithKey(wiring::engine),
                                   MlsRestoreOverRows(wiring::engine_over_rows), env);
  if (!state) return std::unexpected(std::move(state.error()));
  // No saved state is a success with an empty optional, so a caller must check both layers before
  // using the handle.
  if (!*state) return std::nullopt;
  auto handle = wiring::open_session(std::move(**state));
  if (!handle) return std::unexpected(std::move(handle.error()));
  // What a database stored before its search index still owes it, after start.
  handle->state->index_work = start_index_work(file);
  return std::optional<state::ClientHandle>(std::move(*handle));
}

}  // namespace zolt_client::inline session
