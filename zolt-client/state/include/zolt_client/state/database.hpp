#pragma once
// The client state in the encrypted database of the data folder ("state.db"): the saved record's
// members as their JSON text, one row each, except the messages, which are rows of their own (the
// record's text beside the columns they are found by), and the MLS key store, one row per entry.
// A device that still has a state file moves it in once, in one transaction, checked before the
// file goes.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/store/store.hpp"

namespace zolt_client::inline state {

inline constexpr std::string_view kDatabaseFileName = "state.db";
// The layout of the tables, kept in the database; a database of another layout is refused.
inline constexpr std::int64_t kDatabaseSchema = 2;

std::filesystem::path database_path(const std::filesystem::path& dir);

// Creates the tables in an empty database; the caller holds a transaction.
[[nodiscard]] std::expected<void, Error> create_state_tables(store::Connection& c);
// A database of an older layout brought to this one in one transaction: the messages' rows gain
// the columns they are now found by (when their time is up, the attachment, unread), filled from
// their record text, with their indexes. Nothing for a database of this layout.
[[nodiscard]] std::expected<void, Error> upgrade_state_tables(store::Connection& c);
// Whether the database holds a whole state: its tables and their layout were committed (with the
// state, in one transaction). Storage "state database layout {} not supported" for another layout.
[[nodiscard]] std::expected<bool, Error> holds_state(store::Connection& c);

// Writes the state of a state file's plaintext (the saved record's JSON text and the MLS store
// blob) into the tables, replacing what they held; the caller holds a transaction. A record whose
// text is not in the form the save writes is written in that form first. Storage "state: {}" when
// it does not read.
[[nodiscard]] std::expected<void, Error> write_state_plaintext(store::Connection& c,
                                                               crypto::ByteView plaintext);
// The plaintext a state file of the stored state would hold: the same bytes as the state file it
// was moved from, when nothing changed since. Without `with_messages`, every list is empty and,
// unless `with_mls`, the MLS store is left out (the readers' view of the small members).
[[nodiscard]] std::expected<crypto::SecretBytes, Error> read_state_plaintext(store::Connection& c,
                                                                             bool with_messages = true,
                                                                             bool with_mls = false);
// The stored messages of one conversation in their order, read by its index; nothing when it has
// no list.
[[nodiscard]] std::expected<std::optional<Message::List>, Error> read_message_rows(
    store::Connection& c, std::string_view conversation);
// Every stored message, conversations in ascending byte order and each in its order, read row by
// row (never the whole history at once).
[[nodiscard]] std::expected<void, Error> for_each_message_row(
    store::Connection& c, const std::function<void(const std::string& conversation, const Message&)>& visit);

// The client records the stored MLS key store holds (`kClientRecordPrefix`), by their names.
[[nodiscard]] std::expected<std::map<std::string, crypto::SecretBytes>, Error> read_client_records(
    store::Connection& c);

struct State;

// What a save writes into the database: only what changed since the rows this object last wrote
// or read. The members are compared by their text, the messages of the conversations a save
// names row by row (the others are taken as unchanged), the MLS key store by the entries its
// engine changed since the rows were its (else its whole export, entry by entry).
class SavedRows {
 public:
  using Digest = std::array<std::uint8_t, 16>;
  // The rows as the database holds them.
  [[nodiscard]] static std::expected<SavedRows, Error> read(store::Connection& c);

  struct Written {
    std::size_t members = 0;
    std::size_t messages = 0;  // rows put or removed
    std::size_t mls = 0;       // entries put or removed
  };
  // In the caller's transaction: the members whose text differs, the messages of `conversations`
  // that differ from the state's (a conversation the state no longer holds loses its rows), the
  // MLS entries that differ from the engine's store. What was written counts as stored only once
  // `committed` is called (then the engine may let go of the changes written); a transaction
  // rolled back leaves this object as it was, and the next write takes the same changes again.
  [[nodiscard]] std::expected<Written, Error> write(store::Connection& c, const State& st,
                                                    const std::vector<std::string>& conversations);
  void committed();
  // The stored key store is the one `engine` was restored from, unchanged: the next write takes
  // only what the engine changed since.
  void restored(const MlsAccess& engine);

 private:
  std::map<std::string, Digest> members_;
  // The rows' digests: every row's when complete, else those written or read since the start.
  std::map<std::string, Digest> mls_;  // keys as bytes
  bool mls_complete_ = true;
  [[nodiscard]] std::expected<void, Error> read_mls_rows(store::Connection& c);
  std::string mls_mode_;
  std::optional<MlsStoreMark> mls_mark_;  // the engine's store as the rows hold it
  // Written in the open transaction, not committed yet.
  std::map<std::string, Digest> next_members_;
  std::map<std::string, std::optional<Digest>> mls_written_;  // put, or removed (nothing)
  bool mls_cleared_ = false;                                  // every row removed first
  std::string next_mls_mode_;
  std::optional<MlsStoreMark> next_mls_mark_;
  std::weak_ptr<MlsAccess> next_engine_;
  bool pending_ = false;
};

// The database of `dir`, with the state file moved into it first when there is one: the file is
// opened with the vault key, its state written in one transaction, read back and compared, and
// only then removed (a kill at any point leaves the file or the whole database, and the next
// call ends what was begun). Nothing when the folder holds neither. The errors are those of the
// state file, and of the database in the same texts.
[[nodiscard]] std::expected<std::shared_ptr<store::Database>, Error> open_state_database(
    const std::filesystem::path& dir, crypto::ByteView vault_key);
// Whether the folder holds a state: a state file or the database.
bool state_stored(const std::filesystem::path& dir);

class StateFile;
class Messages;

// `f` is told once the database of `file` finds its damage (a page that does not read, its log
// gone from under it), on the thread that found it, at once when that was before; kept for the
// database opened later. Nothing is written to the database after its damage.
void on_state_damage(const StateFile& file, std::function<void(const Error&)> f);
// The damage the database of `file` found, if any.
[[nodiscard]] std::optional<Error> state_damage(const StateFile& file);
// Ends the saves of `file` and its copies and closes its database without touching its files
// (no checkpoint), which stay where they are: the state kept as it was, for moving aside.
void retire_state(const StateFile& file);

// One save: in one transaction, the members whose text changed, the MLS key store entries that
// changed and the messages the accessor names as changed since its last commit (every list when
// it was not read from or written by this database's last commit), durable once it returns. The
// database is opened at the first save (the state file moved into it first). Answers the save's
// number. Storage "the state file was removed" once the state was removed.
[[nodiscard]] std::expected<std::uint64_t, Error> commit_state(const StateFile& file, const State& st);

// Tells the readers of the shared state `st` is the live state of which commit they read: the one
// its database holds (a state restored from it). Nothing while the state has no database yet.
void publish_committed(const State& st);

// The plaintext of the state the folder holds (the database, else a state file not moved yet),
// as a state file of it would hold it; nothing when there is none. Opens a connection of its own
// and changes nothing.
[[nodiscard]] std::expected<std::optional<crypto::SecretBytes>, Error> read_saved_state(
    const StateFile& file);

// The search index's work after start (`SearchIndexFill`) on a thread of its own: what is left read
// on a reader, then step after step on the writer between the saves, each ended as soon as a save
// waits for it (the save waits for one row), until the work is done, the state is removed or the
// handle goes. A failure is logged once and the work left for the next start.
std::jthread start_index_work(const StateFile& file);

// Writes the messages' changes since their last commit into the tables, or every list whole; the
// caller holds a transaction. How many rows were put or removed.
[[nodiscard]] std::expected<std::size_t, Error> write_message_rows(store::Connection& c,
                                                                   const Messages& messages, bool whole);

}  // namespace zolt_client::inline state
