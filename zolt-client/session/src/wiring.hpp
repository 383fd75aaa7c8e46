#pragma once
// What a restored and an enrolled session are both made of: the engine under the device's
// identity and signature key, and the signed client over a state that holds its file.

#include <expected>
#include <memory>
#include <string_view>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline session::wiring {

// The MLS engine from its store (possibly empty) under the device identity and its signature key.
[[nodiscard]] std::expected<std::shared_ptr<MlsAccess>, MlsError> engine(
    std::string_view identity, crypto::ByteView signature_public_key, crypto::ByteView store);
// The same over the stored rows of its key store, read as it needs them.
[[nodiscard]] std::expected<std::shared_ptr<MlsAccess>, MlsError> engine_over_rows(
    std::string_view identity, crypto::ByteView signature_public_key, std::shared_ptr<MlsStoreRows> rows);

// The session's handles over `state` and its configured API, its stored messages and
// conversations ready for the views.
[[nodiscard]] std::expected<state::ClientHandle, Error> open_session(State state);

}  // namespace zolt_client::inline session::wiring
