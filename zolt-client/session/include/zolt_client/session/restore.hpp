#pragma once
// A device signed in earlier: its session back from the state database of its data folder, made the
// same way as the session of a new enrolment (enroll.hpp).

#include <expected>
#include <filesystem>
#include <optional>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/net/config.hpp"
#include "zolt_client/state/client.hpp"

namespace zolt_client::inline session {

// Opens the state database of `data_dir` under `vault_key` (the older state file moved in first), rebuilds
// the MLS engine from it and makes the signed client, with the configuration `net::restored_config` reads
// over `env`. What expired while the program was closed is gone and every stored conversation is brought to
// its stored form before any view reads them. None when the folder holds no state; the error of the database,
// the record or the engine otherwise.
[[nodiscard]] std::expected<std::optional<state::ClientHandle>, Error> restore_session(
    const std::filesystem::path& data_dir, crypto::ByteView vault_key, const net::Environment& env);

}  // namespace zolt_client::inline session
