// The backup keys and file: derivation against HKDF-SHA256 of the standard library (itself checked
// with RFC 5869's cases) and PyNaCl's Ed25519, the file both ways with PyNaCl's
// XChaCha20-Poly1305, damaged files, and the state operations on BackupState.

#include "zolt_client/backup/keys.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "bip39/mnemonic.hpp"
#include "reference.hpp"
#include "zolt_client/backup/phrase.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/labels.hpp"

namespace zolt_client::backup {
namespace {

// One fixed phrase, so the derived keys can be compared with an outside reference. The last word
// is "title" where the pattern would give "useful": 24 words of 11 bits hold 264 bits, 256 of
// entropy and 8 of checksum, and those 8 sit in the last word.
const std::string kSameWords =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful "
    "legal winner thank year wave sausage worth title";

// The ASSERT macros only work in functions that return void, so a refused phrase is recorded by
// EXPECT and the caller gets an empty list.
std::vector<KeyText> words_of(const std::string& s) {
  auto r = parse_phrase(s);
  EXPECT_TRUE(r);
  return r ? *r : std::vector<KeyText>{};
}

std::string hex(crypto::ByteView b) {
  return zolt_proto::hex_encode(b);
}

TEST(BackupKeys, DerivationMatchesAnIndependentHkdf) {
  namespace labels = zolt_proto::labels;
  auto keys = derive_keys(words_of(kSameWords));
  ASSERT_TRUE(keys);
  // The phrase is that of 32 bytes of 0x7f.
  std::string entropy;
  for (int i = 0; i < 32; ++i) entropy += "7f";
  // Salt and info labels are passed along from the header, so what is compared is the derivation
  // under equal labels. The entropy goes as 64 hex digits.
  auto py = backup_test::reference("derive " + std::string(labels::kBackupKdfSalt) + " " +
                                   std::string(labels::kBackupEncInfo) + " " +
                                   std::string(labels::kRecoverySigInfo) + " " + entropy);
  ASSERT_EQ(py.status, 0) << py.out;
  // The script prints one hex line per value: encryption key, signing seed, public key. Order and
  // final newline both count.
  EXPECT_EQ(py.out,
            hex(keys->enc) + "\n" + hex(keys->signing.seed) + "\n" + hex(keys->signing.public_key) + "\n");
  // Padded base64 of 32 bytes: ten groups of three give 40 characters, the two bytes left give 4.
  EXPECT_EQ(keys->public_text().size(), 44u);

  // Nothing random may enter the derivation: after a reinstall the words are all there is to reach
  // the same keys.
  auto again = derive_keys(words_of(kSameWords));
  auto other = derive_keys(new_phrase());
  EXPECT_EQ(hex(again->enc), hex(keys->enc));
  EXPECT_EQ(again->public_text(), keys->public_text());
  EXPECT_NE(hex(other->enc), hex(keys->enc));
  EXPECT_NE(other->public_text(), keys->public_text());

  // "zoo" is the list's last word, eleven one bits. Its first three equal the entropy's last
  // three, so just the checksum is wrong, and derive_keys has to check it itself.
  std::vector<KeyText> broken = words_of(kSameWords);
  broken.back() = KeyText(std::string_view("zoo"));
  auto refused = derive_keys(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "bad recovery phrase");
}

TEST(BackupFile, OpensWithPyNaclAndPyNaclFilesOpenHere) {
  auto keys = *derive_keys(words_of(kSameWords));
  const std::string account = "alice@zolt.test";
  const std::string plain = R"({"v":1,"account":"alice@zolt.test","created":5,"bundle":{}})";
  auto file = seal(keys.enc, account, crypto::view(plain));
  ASSERT_TRUE(file);
  // The 48 bytes around the text are 8 of magic, 24 of nonce and 16 of tag.
  EXPECT_EQ(file->size(), plain.size() + 48);
  EXPECT_NE(*seal(keys.enc, account, crypto::view(plain)), *file);  // a fresh nonce each time
  auto py = backup_test::reference("open " + hex(keys.enc) + " " + account,
                                   std::string(file->begin(), file->end()));
  ASSERT_EQ(py.status, 0);
  EXPECT_EQ(py.out, plain);

  // The other direction: a round trip through seal and open alone would also pass if both made the
  // same mistake.
  auto theirs = backup_test::reference("seal " + hex(keys.enc) + " " + account, plain);
  ASSERT_EQ(theirs.status, 0);
  auto opened = open(keys.enc, account, crypto::view(theirs.out));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);

  // An empty plaintext is valid, which makes 48 bytes the shortest file that opens; the next test
  // refuses 47.
  auto empty = seal(keys.enc, account, {});
  ASSERT_EQ(empty->size(), 48u);
  EXPECT_TRUE(open(keys.enc, account, *empty)->empty());
}

TEST(BackupFile, DamagedOrForeignFilesAreRefused) {
  auto keys = *derive_keys(words_of(kSameWords));
  auto other = *derive_keys(new_phrase());
  const std::string account = "alice@zolt.test";
  const crypto::Bytes file = *seal(keys.enc, account, crypto::view(std::string("history")));
  // Too short or wrong magic means "not a backup". Past that, damage, another account and another
  // phrase all fail the same authentication and share one text. The file here is 55 bytes, magic
  // at 0 to 7, nonce at 8 to 31, ciphertext from 32; cut to 54 it still passes the length check
  // and fails on the tag.
  const std::string not_backup = "protocol: not a ZOLT backup";
  const std::string wrong = "this recovery phrase does not open the backup";
  auto flipped = [&](std::size_t at) {
    crypto::Bytes f = file;
    f[at] ^= 1;
    return f;
  };
  const struct {
    std::string name;
    crypto::Bytes file;
    const BackupKeys* keys;
    std::string account, error;
  } cases[] = {
      {"47 bytes", crypto::Bytes(file.begin(), file.begin() + 47), &keys, account, not_backup},
      {"cut short", crypto::Bytes(file.begin(), file.end() - 1), &keys, account, wrong},
      {"magic", flipped(7), &keys, account, not_backup},
      {"nonce", flipped(8), &keys, account, wrong},
      {"ciphertext", flipped(33), &keys, account, wrong},
      {"tag", flipped(file.size() - 1), &keys, account, wrong},
      {"another account", file, &keys, "bob@zolt.test", wrong},
      {"account in another case", file, &keys, "Alice@zolt.test", wrong},
      {"another phrase", file, &other, account, wrong},
  };
  for (const auto& c : cases) {
    auto r = open(c.keys->enc, c.account, c.file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST(BackupStateOps, KeysStatusAndPhrase) {
  const auto words = words_of(kSameWords);
  const auto derived = *derive_keys(words);
  BackupState b;
  EXPECT_EQ(status(b), Status{});
  EXPECT_FALSE(keys(b));

  // The phrase alone gives the keys; backup is on only once an upload under them was accepted.
  b.phrase = RecoveryPhrase{words};
  ASSERT_TRUE(keys(b));
  EXPECT_EQ(keys(b)->public_text(), derived.public_text());
  EXPECT_EQ(status(b), (Status{false, true, std::nullopt, 0}));
  b.last = 5;
  EXPECT_EQ(status(b), (Status{true, true, 5, 0}));
  b.rotation_sig = "c2ln";  // an earlier version's new phrase, its upload not yet accepted
  EXPECT_FALSE(status(b).enabled);
  // Cleared while `last` stays set, so that a false `enabled` below can come from the stored keys
  // alone.
  b.rotation_sig.reset();

  // Stored keys that do not decode mean off, whatever the phrase.
  for (std::size_t n : {31u, 33u}) {
    // One byte below and one above the right length, beside a second key of 32 bytes, so the first
    // alone decides.
    b.keys = StoredKeys{key_b64(crypto::Bytes(n, 1)), key_b64(crypto::Bytes(32, 2))};
    EXPECT_FALSE(keys(b)) << n;
    EXPECT_FALSE(status(b).enabled);
  }

  // Replaces the 33-byte keys the loop left behind; the stored pair must equal what the words
  // derive to.
  ASSERT_TRUE(set_phrase(b, &words));
  EXPECT_EQ(*b.keys, derived.stored());
  b.last = 7;
  b.bytes = 99;
  EXPECT_EQ(status(b), (Status{true, true, 7, 99}));
  // A null pointer removes phrase and keys together.
  ASSERT_TRUE(set_phrase(b, nullptr));
  EXPECT_FALSE(b.phrase);
  EXPECT_FALSE(b.keys);

  std::vector<KeyText> broken = words;
  broken.front() = KeyText(std::string_view("zoo"));
  b.phrase = RecoveryPhrase{words};
  // A refused phrase must leave the state as it was, so the words are checked before anything is
  // written: the old phrase stays and no keys appear.
  EXPECT_FALSE(set_phrase(b, &broken));
  EXPECT_EQ(b.phrase->words, words);
  EXPECT_FALSE(b.keys);
}

}  // namespace
}  // namespace zolt_client::backup
