#pragma once
// The client state in the encrypted database of the data folder ("state.db"): the saved record's
// members as their JSON text, one row each, except the messages, which are rows of their own (the
// record's text beside the columns they are found by), and the MLS key store, one row per entry.
// A device that still has a state file moves it in once, in one transaction, checked before the
// file goes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/store/store.hpp"

namespace zolt_client::inline state {

inline constexpr std::string_view kDatabaseFileName = "state.db";
// The layout of the tables, kept in the database; a database of another layout is refused.
inline constexpr std::int64_t kDatabaseSchema = 1;

std::filesystem::path database_path(const std::filesystem::path& dir);

// Creates the tables in an empty database; the caller holds a transaction.
std::expected<void, Error> create_state_tables(store::Connection& c);
// Whether the database holds a whole state: its tables and their layout were committed (with the
// state, in one transaction). Storage "state database layout {} not supported" for another layout.
std::expected<bool, Error> holds_state(store::Connection& c);

// Writes the state of a state file's plaintext (the saved record's JSON text and the MLS store
// blob) into the tables, replacing what they held; the caller holds a transaction. A record whose
// text is not in the form the save writes is written in that form first. Storage "state: {}" when
// it does not read.
std::expected<void, Error> write_state_plaintext(store::Connection& c, crypto::ByteView plaintext);
// The plaintext a state file of the stored state would hold: the same bytes as the state file it
// was moved from, when nothing changed since.
std::expected<crypto::SecretBytes, Error> read_state_plaintext(store::Connection& c);

// The database of `dir`, with the state file moved into it first when there is one: the file is
// opened with the vault key, its state written in one transaction, read back and compared, and
// only then removed (a kill at any point leaves the file or the whole database, and the next
// call ends what was begun). Nothing when the folder holds neither. The errors are those of the
// state file, and of the database in the same texts.
std::expected<std::shared_ptr<store::Database>, Error> open_state_database(const std::filesystem::path& dir,
                                                                           crypto::ByteView vault_key);
// Whether the folder holds a state: a state file or the database.
bool state_stored(const std::filesystem::path& dir);

}  // namespace zolt_client::inline state
