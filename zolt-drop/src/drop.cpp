/*
 * Seals a message into a padded envelope and opens it again. Sealing picks the bucket, writes
 * expiry and length in front of the message, encrypts the whole under the header as associated
 * data, and puts the header, length field and encapsulation before the ciphertext. Opening goes
 * the other way: outer sizes first, then decryption, then the layout of the plaintext, and expiry
 * last. Both directions take the suite, label and header from the same definitions here, and a
 * change to one of these stops existing envelopes from opening.
 */
#include "zolt_drop/drop.hpp"

#include <algorithm>

#include "hpke/hpke.hpp"
#include "zolt_proto/labels.hpp"

namespace zolt_drop {
namespace {

constexpr std::array<std::uint8_t, kHeaderSize> kHeader = {'Z', 'O', 'L', 'D', 0x01};
constexpr std::uint16_t kKdfHkdfSha256 = 0x0001;
constexpr std::uint16_t kAeadChaCha20Poly1305 = 0x0003;

// The label goes into the HPKE key schedule on both sides, so a change in its length stops the
// build here instead of surfacing as envelopes that cannot be opened.
static_assert(zolt_proto::labels::kDropInfo.size() == 54);

crypto::ByteView info() {
  return crypto::view(zolt_proto::labels::kDropInfo);
}

hpke::Result<hpke::Suite> drop_suite() {
  return hpke::suite_for_ids(hpke::kem_id::kXWing, kKdfHkdfSha256, kAeadChaCha20Poly1305);
}

DropError hpke_error(hpke::Error error) {
  return DropError::Hpke{std::string(hpke::name(error))};
}

// Big-endian, most significant byte first; the caller provides `width` bytes from `at`. In two
// bytes, 1120 becomes 0x04 0x60.
void put_be(crypto::SecretBytes& out, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// Does no bounds check: callers compare the size first. A width above 8 would shift the leading
// bytes out.
std::uint64_t get_be(crypto::ByteView in, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | in[at + i];
  return value;
}

}  // namespace

// kBuckets ascends, so the first fit is the smallest: 1012 bytes go to 1024, 1013 to 4096. Every
// bucket exceeds the 12-byte header, so the subtraction cannot wrap.
std::expected<std::size_t, DropError> bucket_for(std::size_t length) {
  for (std::size_t bucket : kBuckets)
    if (length <= bucket - kPlainHeaderSize) return bucket;
  return std::unexpected(DropError::TooLarge{kMaxMessage});
}

std::expected<KeyPair, DropError> KeyPair::generate() {
  auto suite = drop_suite();
  if (!suite) return std::unexpected(hpke_error(suite.error()));
  auto pair = hpke::generate_key_pair(*suite);
  if (!pair) return std::unexpected(hpke_error(pair.error()));
  return KeyPair(std::move(pair->private_key), std::move(pair->public_key));
}

std::expected<KeyPair, DropError> KeyPair::from_parts(crypto::ByteView private_key,
                                                      crypto::ByteView public_key) {
  // Only emptiness is checked for the private key; one in the wrong form is accepted here and
  // shows up as CannotOpen when used.
  if (private_key.empty() || public_key.size() != kPublicKeySize)
    return std::unexpected(DropError::NotADrop{});
  return KeyPair(crypto::to_secret(private_key), crypto::Bytes(public_key.begin(), public_key.end()));
}

std::expected<crypto::Bytes, DropError> seal(crypto::ByteView recipient_public_key, crypto::ByteView message,
                                             std::uint64_t expiry) {
  if (recipient_public_key.size() != kPublicKeySize) return std::unexpected(DropError::NotADrop{});
  const auto bucket = bucket_for(message.size());
  if (!bucket) return std::unexpected(bucket.error());

  // Starts as zeros, so whatever the message leaves unused is already valid padding.
  crypto::SecretBytes padded(*bucket, 0);
  put_be(padded, 0, expiry, 8);
  // Four bytes are enough because bucket_for has capped the size at 262132.
  put_be(padded, 8, message.size(), 4);
  std::copy(message.begin(), message.end(), padded.begin() + kPlainHeaderSize);

  auto suite = drop_suite();
  if (!suite) return std::unexpected(hpke_error(suite.error()));
  auto sender = hpke::setup_base_s(*suite, recipient_public_key, info());
  if (!sender) return std::unexpected(hpke_error(sender.error()));
  // The length field below is written from the constant, so an encapsulation of another size would
  // give an envelope whose parts open splits at the wrong place.
  if (sender->enc.size() != kEncSize) return std::unexpected(hpke_error(hpke::Error::InvalidLength));
  auto ciphertext = sender->context.seal(kHeader, padded);
  if (!ciphertext) return std::unexpected(hpke_error(ciphertext.error()));

  crypto::Bytes envelope;
  // For the smallest bucket: 1127 + 1024 + 16 for the tag = 2167 bytes.
  envelope.reserve(kPrefixSize + ciphertext->size());
  envelope.insert(envelope.end(), kHeader.begin(), kHeader.end());
  envelope.push_back(static_cast<std::uint8_t>(kEncSize >> 8));
  envelope.push_back(static_cast<std::uint8_t>(kEncSize & 0xFF));
  envelope.insert(envelope.end(), sender->enc.begin(), sender->enc.end());
  envelope.insert(envelope.end(), ciphertext->begin(), ciphertext->end());
  return envelope;
}

std::expected<crypto::SecretBytes, DropError> open(const KeyPair& recipient, crypto::ByteView envelope,
                                                   std::uint64_t now) {
  // Seven bytes cover the header and length field, which the next two checks read.
  if (envelope.size() < 7) return std::unexpected(DropError::NotADrop{});
  if (!std::equal(kHeader.begin(), kHeader.end(), envelope.begin()))
    return std::unexpected(DropError::NotADrop{});
  if (get_be(envelope, kHeaderSize, 2) != kEncSize) return std::unexpected(DropError::NotADrop{});
  // Guarantees that both subspans below are in range. Exactly 1127 bytes pass with an empty
  // ciphertext, which then fails authentication.
  if (envelope.size() < kPrefixSize) return std::unexpected(DropError::NotADrop{});

  auto suite = drop_suite();
  // From here to decryption each failure becomes CannotOpen, so the caller is not told which step
  // refused.
  if (!suite) return std::unexpected(DropError::CannotOpen{});
  const auto private_key = recipient.private_bytes();
  auto receiver = hpke::setup_base_r(*suite, envelope.subspan(7, kEncSize), private_key, info());
  if (!receiver) return std::unexpected(DropError::CannotOpen{});
  auto plain = receiver->open(envelope.first(kHeaderSize), envelope.subspan(kPrefixSize));
  if (!plain) return std::unexpected(DropError::CannotOpen{});

  // Authentic plaintext may still be of any length, since the sender chooses it. This check also
  // keeps the subtraction below from wrapping.
  if (plain->size() < kPlainHeaderSize) return std::unexpected(DropError::NotADrop{});
  const std::uint64_t length = get_be(*plain, 8, 4);
  if (length > plain->size() - kPlainHeaderSize) return std::unexpected(DropError::NotADrop{});
  const auto end = plain->begin() + static_cast<std::ptrdiff_t>(kPlainHeaderSize + length);
  if (!std::all_of(end, plain->end(), [](std::uint8_t b) { return b == 0; }))
    return std::unexpected(DropError::NotADrop{});
  // Comes after the layout checks, so a malformed plaintext reports NotADrop even when expired. An
  // expiry equal to `now` is still accepted.
  if (get_be(*plain, 0, 8) < now) return std::unexpected(DropError::Expired{});
  return crypto::SecretBytes(plain->begin() + kPlainHeaderSize, end);
}

}  // namespace zolt_drop
