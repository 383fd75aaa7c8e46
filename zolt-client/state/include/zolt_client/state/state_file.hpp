#pragma once
// The encrypted state file "state.zolt": the magic "ZOLTST01", a fresh 24-byte nonce and the
// XChaCha20-Poly1305 ciphertext of the plaintext under the device vault key. It is always
// replaced whole: written to "state.tmp", flushed to disk, then renamed over the old file.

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

// Whether "state.zolt" in `dir` exists (its metadata can be read).
bool state_file_exists(const std::filesystem::path& dir);

class StateFile {
 public:
  // Touches no file. The key is the 32-byte device vault key.
  static StateFile create(const std::filesystem::path& dir, crypto::ByteView key);

  const std::filesystem::path& path() const { return path_; }
  // "state.tmp" beside the state file.
  std::filesystem::path temp_path() const;
  bool exists() const;

  // The order of the saves of this file and its copies (see PendingSave).
  struct Saves;

 private:
  friend class PendingSave;
  friend std::expected<std::optional<crypto::SecretBytes>, Error> open_state_file(const StateFile&);
  friend std::expected<void, Error> seal_state_file(const StateFile&, crypto::ByteView);
  friend std::expected<void, Error> remove_state_file(const StateFile&);
  StateFile(std::filesystem::path path, crypto::SecretBytes key, std::shared_ptr<Saves> saves)
      : path_(std::move(path)), key_(std::move(key)), saves_(std::move(saves)) {}
  std::filesystem::path path_;
  crypto::SecretBytes key_;
  std::shared_ptr<Saves> saves_;
};

// A plaintext of the state taken under the client-state lock and numbered then, so that sealing
// and writing it (the slow part) can wait until the lock is released. The saves of one file are
// written one at a time; a plaintext taken earlier is never written over one taken later, and
// when several wait only the latest of them is written (it holds what the others hold).
class PendingSave {
 public:
  // Numbers the plaintext among the saves of `file`; the caller holds the client-state lock.
  PendingSave(const StateFile& file, crypto::SecretBytes plaintext);

  // Returns once this plaintext or a later one of the same file is on disk, so the file holds
  // everything this one does; the error is that of the failed write that was to carry it, and
  // the file then stays as it was.
  std::expected<void, Error> write() &&;

  std::uint64_t number() const { return number_; }

 private:
  StateFile file_;
  std::uint64_t number_ = 0;
  crypto::SecretBytes plain_;
};

// Nothing when there is no file; the plaintext when it opens; Storage otherwise. The file is never
// changed by opening, whatever it holds.
std::expected<std::optional<crypto::SecretBytes>, Error> open_state_file(const StateFile& file);

// Encrypts and atomically replaces the file at once, outside the order of PendingSave. On failure
// the previous file stays as it was.
std::expected<void, Error> seal_state_file(const StateFile& file, crypto::ByteView plaintext);

// Deletes the file; a missing file is success. Saves of this file not yet written then fail and
// write nothing.
std::expected<void, Error> remove_state_file(const StateFile& file);

// The plaintext's two parts: the JSON text of the saved record and the MLS store blob after it.
struct StatePlaintext {
  std::string_view json;
  crypto::ByteView mls_store;
};
// Storage "corrupt state" when shorter than 4 bytes or the length field runs past the end.
std::expected<StatePlaintext, Error> split_state_plaintext(crypto::ByteView plaintext);

}  // namespace zolt_client::inline state
