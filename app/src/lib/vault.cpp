/*
 * Finds or makes the 32-byte key of a state folder and keeps it in the KeyStore, or as hex text in
 * a file in that folder when the store does not keep it. load_or_create_key looks at the file
 * first, then at the store, and makes a new key only when neither gives one; remove_key clears
 * both places. The store also holds one progress number per folder, tied to a device id, which
 * age_proof hands out as an AgeProof.
 */
#include "app/lib/vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "crypto/crypto.hpp"
#include "jsonrec/utf8.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/state/age.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state_file.hpp"

namespace app::vault {
namespace {

std::string system_text(int err) {
  return std::system_category().message(err);
}

// Longer than any key text with generous white space; a bigger file is corrupt anyway.
constexpr std::size_t kMaxKeyFile = 4096;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lowercase digits a byte, high half first: 0xaf becomes "af", so a 32-byte key gives the 64
// characters that parse_key asks for.
crypto::SecretBytes hex_text(crypto::ByteView key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  crypto::SecretBytes out;
  out.reserve(key.size() * 2);
  for (std::uint8_t b : key) {
    out.push_back(static_cast<std::uint8_t>(kDigits[b >> 4]));
    out.push_back(static_cast<std::uint8_t>(kDigits[b & 15]));
  }
  return out;
}

std::string_view text_of(const crypto::SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

crypto::SecretBytes new_key() {
  crypto::SecretBytes key(32);
  crypto::random_fill(key);
  return key;
}

std::expected<crypto::SecretBytes, std::string> read_key_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(errno));
  crypto::SecretBytes text(kMaxKeyFile + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's own error is saved first.
      int err = errno;
      ::close(fd);
      return std::unexpected(system_text(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (!jsonrec::utf8::valid(text_of(text))) return std::unexpected("vault.key is not valid UTF-8 text");
  return text;
}

// Makes the folder and its missing parents; the folders made here are the owner's alone.
std::expected<void, std::string> make_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto up = make_folder(folder.parent_path()); !up) return up;
  }
  // EEXIST is no failure, as another process may have made the folder meanwhile; the check below
  // then tells a folder from a plain file of that name.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_text(errno));
  if (!std::filesystem::is_directory(folder, ec)) return std::unexpected(system_text(ENOTDIR));
  return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A new "vault.key" holding the key's text; it must not exist yet. The file is the owner's alone
// and so is its folder, and both reach the disk before the key is used for a state database.
std::expected<void, std::string> create_key_file(const std::filesystem::path& folder,
                                                 const crypto::SecretBytes& key) {
  const std::filesystem::path path = folder / kKeyFile;
  struct stat st {};
  // make_folder sets the mode of new folders only, so one that already existed loses its group and
  // other rights here: 0755 becomes 0700.
  if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(folder.c_str(), st.st_mode & 0700);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_text(errno));
  const crypto::SecretBytes text = hex_text(key);
  auto written = write_all(fd, text_of(text));
  if (written && ::fsync(fd) != 0) written = std::unexpected(system_text(errno));
  ::close(fd);
  // A half-written file left behind would be reported as corrupt by the next load, so it is
  // removed.
  if (!written) {
    ::unlink(path.c_str());
    return written;
  }
  // The new name is an entry of the folder, which the file's own fsync does not cover.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

// Takes exactly 64 hex digits of either case once trimmed, and gives nothing otherwise. Each pair
// makes one byte: "3f" is 3 << 4 | 15, which is 63.
std::optional<crypto::SecretBytes> parse_key(std::string_view text) {
  std::string_view t = zolt_client::text::trim(text);
  if (t.size() != 64) return std::nullopt;
  crypto::SecretBytes key(32);
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_digit(t[2 * i]), lo = hex_digit(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;  // the partial key is zeroed as it goes
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

// The bool in the result is true when the key lies in the file, false when the store has it.
// Corrupt text in either place is an error and not a reason for a new key, which could not open
// existing state.
std::expected<Key, std::string> load_or_create_key(const std::filesystem::path& folder, KeyStore& store) {
  if (auto made = make_folder(folder); !made) return std::unexpected(std::move(made.error()));
  const std::filesystem::path file = folder / kKeyFile;

  struct stat st {};
  // The file wins: while it exists the store is not asked, even if it has an entry too.
  if (::stat(file.c_str(), &st) == 0) {
    auto text = read_key_file(file);
    if (!text) return std::unexpected(std::move(text.error()));
    auto key = parse_key(text_of(*text));
    if (!key) return std::unexpected(std::string(kFileCorrupt));
    return Key{std::move(*key), true};
  }

  KeyStore::Read read = store.read(folder);
  // A store that cannot be read may still hold the key of the stored state, so a new key must not
  // take its place. With no state stored, nothing depends on an old key and the code goes on to a
  // key file.
  if (read.found == KeyStore::Found::failed && zolt_client::state_stored(folder))
    return std::unexpected(std::string(kEntryUnread) + (read.why.empty() ? "" : ": " + read.why));
  if (read.found == KeyStore::Found::secret) {
    auto key = parse_key(text_of(read.text));
    if (!key) return std::unexpected(std::string(kEntryCorrupt));
    return Key{std::move(*key), false};
  }
  if (read.found == KeyStore::Found::missing) {
    crypto::SecretBytes key = new_key();
    if (store.write(folder, hex_text(key))) {
      // The entry is read back and compared, so a write that only claims success does not count.
      KeyStore::Read back = store.read(folder);
      if (back.found == KeyStore::Found::secret) {
        auto again = parse_key(text_of(back.text));
        if (again && crypto::equal_ct(*again, key)) return Key{std::move(key), false};
      }
    }
    // The store did not keep it: this key is given up (zeroed as it goes) and never reused.
  }

  crypto::SecretBytes key = new_key();
  if (auto made = create_key_file(folder, key); !made) return std::unexpected(std::move(made.error()));
  return Key{std::move(key), true};
}

void remove_key(const std::filesystem::path& folder, KeyStore& store) {
  ::unlink((folder / kKeyFile).c_str());
  store.remove(folder);
}

namespace {

// The record in the store is the device id, a space and a decimal number, such as "dev1 42".
class KeystoreAge final : public zolt_client::AgeProof {
 public:
  KeystoreAge(std::filesystem::path folder, std::shared_ptr<KeyStore> store, std::string device)
      : folder_(std::move(folder)), store_(std::move(store)), device_(std::move(device)) {}
  bool remote() const override { return false; }

  std::expected<std::optional<std::uint64_t>, zolt_client::Error> read() override {
    KeyStore::Read got = store_->read_age(folder_);
    if (got.found == KeyStore::Found::missing) return std::optional<std::uint64_t>();
    if (got.found == KeyStore::Found::failed)
      return std::unexpected(
          zolt_client::Error::storage(std::string(kAgeUnread) + (got.why.empty() ? "" : ": " + got.why)));
    const std::string_view text = text_of(got.text);
    // Split at the last space, so the device id may itself hold spaces.
    const std::size_t space = text.rfind(' ');
    // Another device's (a sign-in before this one in the folder): nothing of this one yet.
    if (space == std::string_view::npos || text.substr(0, space) != device_)
      return std::optional<std::uint64_t>();
    std::uint64_t n = 0;
    const char* begin = text.data() + space + 1;
    const char* end = text.data() + text.size();
    // The number must fill the rest of the record: "dev1 42" gives 42, while "dev1 42x" or a
    // number beyond 64 bits is an error.
    auto [at, ec] = std::from_chars(begin, end, n);
    if (ec != std::errc() || at != end || begin == end)
      return std::unexpected(zolt_client::Error::storage(std::string(kAgeUnread)));
    return std::optional<std::uint64_t>(n);
  }

  std::expected<void, zolt_client::Error> write(std::uint64_t n, std::chrono::milliseconds) override {
    const std::string text = device_ + " " + std::to_string(n);
    if (!store_->write_age(folder_, crypto::view(text)))
      return std::unexpected(
          zolt_client::Error::storage("the keystore did not keep how far this device's data got"));
    return {};
  }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<KeyStore> store_;
  std::string device_;
};

}  // namespace

// Null when there is no store or its record cannot be read now, so callers must check. A missing
// record is fine: nothing was written yet.
std::shared_ptr<zolt_client::AgeProof> age_proof(const std::filesystem::path& folder,
                                                 std::shared_ptr<KeyStore> store, std::string device_id) {
  if (!store || store->read_age(folder).found == KeyStore::Found::failed) return nullptr;
  return std::make_shared<KeystoreAge>(folder, std::move(store), std::move(device_id));
}

// Brings different spellings of a folder to one text. weakly_canonical follows links in the part
// that exists and accepts a missing tail; the two fallbacks work on the path's text. Trailing
// slashes go, so "/data/zolt/" becomes "/data/zolt", but "/" stays.
std::string entry_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::weakly_canonical(folder, ec);
  if (ec) full = std::filesystem::absolute(folder, ec).lexically_normal();
  if (ec) full = folder.lexically_normal();
  std::string text = full.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace app::vault
