/*
 * Parses minisign keys and signatures and uses libsodium to verify a package and the version it
 * was signed for. Keys and signatures arrive as whole files wrapped in base64, so they are
 * unwrapped before their lines are read. A Verifier works in a fixed order: start checks the key
 * id and the trusted comment, update takes the bytes in pieces, and finish judges the package.
 * verify and verify_file run that sequence over memory or a file and end with
 * check_signed_version, which can rely on the comment because start has verified it.
 */
#include "app/updates/minisign.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace app::updates::minisign {

namespace {

UpdateError bad(std::string text) {
  return {ErrorKind::bad_signature, std::move(text)};
}

std::expected<std::vector<std::uint8_t>, UpdateError> from_base64(std::string_view text, ErrorKind kind) {
  // Four characters carry three bytes, and the extra 3 leaves room for an incomplete last group:
  // 56 characters get 45 bytes of space, of which a public key fills 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t n = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at a character it can't decode without calling it an
  // error, so the text counts as valid only if decoding reached its end.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected(UpdateError{kind, "invalid base64"});
  out.resize(n);
  return out;
}

// The top bits of the first byte give the length of the sequence, and the bytes after it must
// start with the bits 10. For 0xE2 the shift by four gives 14, so three bytes are expected.
bool utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII characters.
    if (n == 2 && c < 0xC2) return false;
    i += n;
  }
  return true;
}

// The text a base64 value carries (the contents of a key or signature file).
std::expected<std::string, UpdateError> file_text(std::string_view base64, const char* what) {
  auto bytes = from_base64(base64, ErrorKind::bad_signature_encoding);
  if (!bytes)
    return std::unexpected(
        UpdateError{ErrorKind::bad_signature_encoding,
                    std::string("the ") + what + " must be the contents of its file, as base64 text"});
  std::string text(bytes->begin(), bytes->end());
  if (!utf8(text))
    return std::unexpected(
        UpdateError{ErrorKind::bad_signature_encoding,
                    std::string("the ") + what + " must be the contents of its file, as base64 text"});
  return text;
}

// The results are views into `text`, which must outlive them. Both line endings are accepted, and
// a final newline adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<PublicKey, UpdateError> read_public_key_file(std::string_view text) {
  auto l = lines(text);
  if (l.size() < 2 || !l[0].starts_with(kUntrusted))
    return std::unexpected(bad("a public key file has two lines"));
  auto raw = from_base64(l[1], ErrorKind::bad_signature);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  if (!raw || raw->size() != 42) return std::unexpected(bad("the public key is not a minisign key"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(bad("the public key's algorithm is not Ed25519"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<PublicKey, UpdateError> read_public_key(std::string_view base64) {
  auto text = file_text(base64, "public key");
  if (!text) return std::unexpected(text.error());
  return read_public_key_file(*text);
}

std::expected<Signature, UpdateError> read_signature_file(std::string_view text) {
  auto l = lines(text);
  if (l.size() < 4 || !l[0].starts_with(kUntrusted) || !l[2].starts_with(kTrusted))
    return std::unexpected(bad(
        "a signature file has an untrusted comment, a signature, a trusted comment and a global signature"));
  auto raw = from_base64(l[1], ErrorKind::bad_signature);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!raw || raw->size() != 74) return std::unexpected(bad("the signature is not a minisign signature"));
  Signature sig;
  // "Ed" signs the package bytes themselves, "ED" their BLAKE2b hash; finish has to follow the
  // same choice.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    sig.prehashed = false;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    sig.prehashed = true;
  else
    return std::unexpected(bad("the signature's algorithm is not supported"));
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Kept without its prefix and otherwise as written, because the global signature covers exactly
  // this text.
  sig.trusted_comment = std::string(l[2].substr(kTrusted.size()));
  auto global = from_base64(l[3], ErrorKind::bad_signature);
  if (!global || global->size() != 64) return std::unexpected(bad("the global signature is not valid"));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::expected<Signature, UpdateError> read_signature(std::string_view base64) {
  auto text = file_text(base64, "signature");
  if (!text) return std::unexpected(text.error());
  return read_signature_file(*text);
}

std::expected<Verifier, UpdateError> Verifier::start(const PublicKey& key, Signature signature) {
  // The id only tells which key was used and proves nothing, but a mismatch gives a clearer error
  // than a failed signature would.
  if (key.key_id != signature.key_id)
    return std::unexpected(bad("the signature was made with another key (key id mismatch)"));
  // The global signature binds the trusted comment to the signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  // The signature comes first and the comment second, as the signer had them: 64 bytes and
  // "version:1.4.0" make a message of 77.
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return std::unexpected(bad("the trusted comment's signature did not verify"));
  Verifier v;
  v.key_ = key;
  v.signature_ = std::move(signature);
  if (v.signature_.prehashed) crypto_generichash_init(&v.hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
  return v;
}

// A prehashed signature needs only the running hash. The other kind needs the whole message at
// once, so the package is collected in memory.
void Verifier::update(std::span<const std::uint8_t> bytes) {
  if (signature_.prehashed)
    crypto_generichash_update(&hash_, bytes.data(), bytes.size());
  else
    whole_.insert(whole_.end(), bytes.begin(), bytes.end());
}

// To be called once, after the last update, since a finalised hash can't take more bytes.
std::expected<void, UpdateError> Verifier::finish() {
  int rc = 0;
  if (signature_.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&hash_, digest.data(), digest.size());
    rc = crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(),
                                     key_.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature_.signature.data(), whole_.data(), whole_.size(),
                                     key_.key.data());
  }
  if (rc != 0) return std::unexpected(bad("the signature did not verify"));
  return {};
}

// Walks the tab-separated fields and returns the first that starts with "version:". For
// "file:app.bin\tversion:1.4.0" the first field is skipped and the second gives "1.4.0".
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kPrefix = "version:";
  for (;;) {
    auto tab = trusted_comment.find('\t');
    auto field = trusted_comment.substr(0, tab);
    if (field.starts_with(kPrefix)) return std::string(field.substr(kPrefix.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

// The comment must already have been verified by Verifier::start; otherwise the version in it
// proves nothing.
std::expected<void, UpdateError> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view announced) {
  auto signed_text = signed_version(trusted_comment);
  if (!signed_text)
    return std::unexpected(UpdateError{
        ErrorKind::unsigned_version, "The update's signature does not name the version it was signed for."});
  auto a = parse_version(strip_v(*signed_text));
  auto b = parse_version(strip_v(announced));
  // When both texts parse they are compared as versions, so a difference in spelling alone need
  // not matter. If either doesn't parse, the raw texts must be identical.
  bool same = a && b ? compare(*a, *b) == 0 : *signed_text == announced;
  if (!same)
    return std::unexpected(UpdateError{
        ErrorKind::signed_version_mismatch,
        "The update was signed for version " + *signed_text + " but the update endpoint announced version " +
            std::string(announced) +
            ". The endpoint response may have been tampered with to force installing a different release."});
  return {};
}

namespace {

// `feed` supplies the package bytes. If it fails, its own error is returned before finish, so an
// unreadable file isn't reported as a bad signature.
template <class Feed>
std::expected<void, UpdateError> verify_with(std::string_view public_key_base64, const Release& release,
                                             Feed feed) {
  auto key = read_public_key(public_key_base64);
  if (!key) return std::unexpected(key.error());
  auto sig = read_signature(release.signature);
  if (!sig) return std::unexpected(sig.error());
  auto v = Verifier::start(*key, std::move(*sig));
  if (!v) return std::unexpected(v.error());
  if (auto fed = feed(*v); !fed) return fed;
  if (auto done = v->finish(); !done) return done;
  return check_signed_version(v->signature().trusted_comment, release.version);
}

}  // namespace

std::expected<void, UpdateError> verify(std::string_view public_key_base64, const Release& release,
                                        std::span<const std::uint8_t> package) {
  return verify_with(public_key_base64, release, [&](Verifier& v) -> std::expected<void, UpdateError> {
    v.update(package);
    return {};
  });
}

std::expected<void, UpdateError> verify_file(std::string_view public_key_base64, const Release& release,
                                             const std::filesystem::path& file) {
  return verify_with(public_key_base64, release, [&](Verifier& v) -> std::expected<void, UpdateError> {
    std::ifstream in(file, std::ios::binary);
    if (!in)
      return std::unexpected(UpdateError{ErrorKind::file_error, std::generic_category().message(errno)});
    std::vector<std::uint8_t> buf(1 << 16);
    while (in) {
      // The last read usually comes up short and ends the loop, but gcount still tells how much
      // arrived, so those bytes are passed on first. A file of 100000 bytes gives pieces of 65536
      // and 34464.
      in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
      v.update(std::span(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    // Reaching the end also sets failbit, so only bad() tells a real read error from a finished
    // file.
    if (in.bad()) return std::unexpected(UpdateError{ErrorKind::file_error, "cannot read " + file.string()});
    return {};
  });
}

}  // namespace app::updates::minisign
