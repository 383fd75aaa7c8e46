/*
 * Keeps the client's state in one encrypted file that is replaced whole. Sealing writes the magic,
 * a fresh nonce and the ciphertext to a temporary beside the target, syncs it and renames it over
 * the old file, so the target's name does not lead to half-written content. Opening reads
 * everything back, checks length and magic, then decrypts under the same key and label. Failures
 * come back as storage errors.
 */
#include "zolt_client/state/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "crypto/crypto.hpp"
#include "zolt_proto/labels.hpp"

namespace zolt_client::inline state {
namespace {

Error os_error(int err) {
  return Error::storage(std::system_category().message(err));
}

// Closes the descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Gives up ownership: with fd back at -1 the destructor closes nothing.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// A write may take fewer bytes than asked: if 60 of 100 go out, the next round starts at offset 60
// with 40 left. On EINTR nothing was taken, so the same range is tried again.
std::expected<void, Error> write_all(int fd, crypto::ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

crypto::ByteView label() {
  return crypto::view(zolt_proto::labels::kStateFile);
}

}  // namespace

// The first variable that is set wins. ZOLT_HOME is the directory itself; the other choices get
// name appended, ending with ./name when none is set.
std::filesystem::path default_data_dir(std::string_view name) {
  auto env = [](const char* var) { return std::getenv(var); };
  if (const char* home = env("ZOLT_HOME")) return std::filesystem::path(home);
  if (const char* xdg = env("XDG_DATA_HOME")) return std::filesystem::path(xdg) / name;
  if (const char* home = env("HOME")) return std::filesystem::path(home) / ".local/share" / name;
  return std::filesystem::path(".") / name;
}

std::filesystem::path StateFile::temp_path() const {
  std::filesystem::path p = path_;
  // Only the extension changes, so the temporary stays in the target's directory, where rename can
  // replace the target in one step.
  p.replace_extension("tmp");
  return p;
}

std::expected<std::optional<crypto::SecretBytes>, Error> open_state_file(const StateFile& file) {
  Fd fd{::open(file.path_.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) {
    // No file yet is a success with an empty optional, which callers must tell apart from a failed
    // read.
    if (errno == ENOENT) return std::optional<crypto::SecretBytes>{};
    return std::unexpected(os_error(errno));
  }
  crypto::Bytes content;
  std::uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    content.insert(content.end(), chunk, chunk + n);
  }
  if (content.size() < kStateMinFileBytes ||
      !std::equal(kStateMagic.begin(), kStateMagic.end(), content.begin())) {
    return std::unexpected(Error::storage(std::string(state_text::kNotVault)));
  }
  if (file.key_.size() != kStateKeyBytes)
    return std::unexpected(Error::storage(std::string(state_text::kNoDecrypt)));
  crypto::SecretBytes key = file.key_;
  crypto::ByteView all(content);
  // Must mirror seal_state_file: the nonce follows the 8 magic bytes, the rest is ciphertext with
  // its tag, and another label or key makes the open fail.
  auto plain = crypto::xchacha20poly1305_open(key, all.subspan(8, kStateNonceBytes), label(),
                                              all.subspan(8 + kStateNonceBytes));
  if (!plain) return std::unexpected(Error::storage(std::string(state_text::kNoDecrypt)));
  return std::optional<crypto::SecretBytes>(std::move(*plain));
}

std::expected<void, Error> seal_state_file(const StateFile& file, crypto::ByteView plaintext) {
  crypto::Bytes nonce = crypto::random_bytes(kStateNonceBytes);
  if (file.key_.size() != kStateKeyBytes)
    return std::unexpected(Error::storage(std::string(state_text::kEncrypt)));
  crypto::Bytes sealed;
  {
    crypto::SecretBytes key = file.key_;
    sealed = crypto::xchacha20poly1305_seal(key, nonce, label(), plaintext);
  }
  // The Poly1305 tag adds 16 bytes, so 100 bytes of plaintext must give 116.
  if (sealed.size() != plaintext.size() + 16)
    return std::unexpected(Error::storage(std::string(state_text::kEncrypt)));

  const std::filesystem::path tmp = file.temp_path();
  // Whatever stands in the temporary's place (a stale file with other modes, a planted link) goes;
  // O_EXCL makes a fresh file, so nothing is written through a link or keeps foreign modes.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  Fd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (fd.fd < 0) return std::unexpected(os_error(errno));
  // An early return from here on leaves the temporary behind but the old state untouched; the next
  // seal unlinks the leftover first.
  if (auto r = write_all(fd.fd, crypto::view(kStateMagic)); !r) return r;
  if (auto r = write_all(fd.fd, nonce); !r) return r;
  if (auto r = write_all(fd.fd, sealed); !r) return r;
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd.fd) != 0) return std::unexpected(os_error(errno));
  // Released before closing, so that a failed close is not repeated by the destructor on a number
  // that may already be reused.
  if (::close(fd.release()) != 0) return std::unexpected(os_error(errno));
  if (::rename(tmp.c_str(), file.path_.c_str()) != 0) return std::unexpected(os_error(errno));
  // Make the rename itself durable; a failure here leaves a complete new file in place.
  std::filesystem::path dir_path = file.path_.parent_path();
  // A bare file name has an empty parent path, which open would refuse.
  if (dir_path.empty()) dir_path = ".";
  Fd dir{::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

// Expects a four-byte big-endian length, that many bytes of JSON, then the remainder, which may be
// empty. The pieces are made as views into plaintext, so its buffer has to outlive them.
std::expected<StatePlaintext, Error> split_state_plaintext(crypto::ByteView plaintext) {
  if (plaintext.size() < 4) return std::unexpected(Error::storage(std::string(state_text::kCorrupt)));
  // Widened to 64 bits before shifting, so a high first byte cannot reach a sign bit and 4 + len
  // cannot wrap even for the largest length. Bytes 0, 0, 1, 2 give 258.
  std::uint64_t len = (std::uint64_t{plaintext[0]} << 24) | (std::uint64_t{plaintext[1]} << 16) |
                      (std::uint64_t{plaintext[2]} << 8) | std::uint64_t{plaintext[3]};
  if (4 + len > plaintext.size()) return std::unexpected(Error::storage(std::string(state_text::kCorrupt)));
  const char* json = reinterpret_cast<const char*>(plaintext.data() + 4);
  return StatePlaintext{std::string_view(json, len), plaintext.subspan(4 + len)};
}

}  // namespace zolt_client::inline state
