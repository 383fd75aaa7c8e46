#pragma once
// Where a data folder keeps its state: the encrypted database "state.db" (database.hpp), where
// every save commits what changed, and the state file "state.zolt" of earlier versions, moved
// into the database once. The state file: the magic "ZOLTST01", a fresh 24-byte nonce and the
// XChaCha20-Poly1305 ciphertext of the plaintext under the device vault key, replaced whole:
// written to "state.tmp", flushed to disk, then renamed over the old file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/store/store.hpp"

namespace zolt_client::inline state {

inline constexpr std::string_view kStateMagic = "ZOLTST01";
inline constexpr std::string_view kStateFileName = "state.zolt";
inline constexpr std::size_t kStateKeyBytes = 32;
inline constexpr std::size_t kStateNonceBytes = 24;
// Magic, nonce and tag: the size of a file that holds an empty plaintext.
inline constexpr std::size_t kStateMinFileBytes = 8 + kStateNonceBytes + 16;

// The Storage texts of the state file, which the state database gives too.
namespace state_text = store::state_text;

// The data directory when the window shell gives none: $ZOLT_HOME itself, else
// $XDG_DATA_HOME/<name>, else $HOME/.local/share/<name>, else ./<name>. Creates nothing.
std::filesystem::path default_data_dir(std::string_view name);

// Whether "state.zolt" in `dir` exists (its metadata can be read); `state_stored` (database.hpp)
// also sees the database.
bool state_file_exists(const std::filesystem::path& dir);

// The stored state of a data folder. Copies share its database, opened at the first save or
// restore.
class StateFile {
 public:
  // Touches no file. The key is the 32-byte device vault key.
  static StateFile create(const std::filesystem::path& dir, crypto::ByteView key);

  // The state file "state.zolt" (its folder is the data folder).
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path dir() const { return path_.parent_path(); }
  // "state.tmp" beside the state file.
  std::filesystem::path temp_path() const;
  // Whether the folder holds a state (the database or the state file).
  bool exists() const;
  // A fault switch for tests: while on, every save fails and commits nothing.
  void fail_saves(bool on) const;
  // How many saves were committed through this file and its copies.
  std::uint64_t saves_committed() const;

  // The database of this file and its copies, and the order of their saves.
  struct Saves;

 private:
  friend class PendingSave;
  friend struct SavesAccess;
  friend std::expected<std::optional<crypto::SecretBytes>, Error> open_state_file(const StateFile&);
  friend std::expected<void, Error> seal_state_file(const StateFile&, crypto::ByteView);
  friend std::expected<void, Error> remove_state_file(const StateFile&);
  StateFile(std::filesystem::path path, crypto::SecretBytes key, std::shared_ptr<Saves> saves)
      : path_(std::move(path)), key_(std::move(key)), saves_(std::move(saves)) {}
  std::filesystem::path path_;
  crypto::SecretBytes key_;
  std::shared_ptr<Saves> saves_;
};

// A save committed under the client-state lock (a commit is quick and waits on no network), for
// callers that answer once the lock is released. Saves are committed in the order they are
// taken, so an earlier one never comes after a later one.
class PendingSave {
 public:
  // The commit numbered `number` among the saves of `file`.
  PendingSave(const StateFile& file, std::uint64_t number) : file_(file), number_(number) {}

  // The commit is on disk; Storage "the state file was removed" when the state was removed since.
  [[nodiscard]] std::expected<void, Error> write() &&;
  // Writes what `later` holds, if anything, and leaves it empty.
  [[nodiscard]] static std::expected<void, Error> write_kept(std::optional<PendingSave>& later);

  std::uint64_t number() const { return number_; }

 private:
  StateFile file_;
  std::uint64_t number_ = 0;
};

// Nothing when there is no file; the plaintext when it opens; Storage otherwise. The file is never
// changed by opening, whatever it holds.
[[nodiscard]] std::expected<std::optional<crypto::SecretBytes>, Error> open_state_file(const StateFile& file);

// Encrypts and atomically replaces the file at once, outside the order of PendingSave. On failure
// the previous file stays as it was.
[[nodiscard]] std::expected<void, Error> seal_state_file(const StateFile& file, crypto::ByteView plaintext);

// Deletes the state: the database and the state file; missing ones are success. Saves of this file
// and its copies then fail and write nothing.
[[nodiscard]] std::expected<void, Error> remove_state_file(const StateFile& file);

// The plaintext's two parts: the JSON text of the saved record and the MLS store blob after it.
struct StatePlaintext {
  std::string_view json;
  crypto::ByteView mls_store;
};
// Storage "corrupt state" when shorter than 4 bytes or the length field runs past the end.
[[nodiscard]] std::expected<StatePlaintext, Error> split_state_plaintext(crypto::ByteView plaintext);

}  // namespace zolt_client::inline state
