/*
 * Pins the exact bytes of the messages for backup operations and rejoining, and the hash of a
 * sealed capability. A message is a label followed by its fields, each behind a four-byte
 * big-endian length, so neighbouring fields cannot run into each other. The expected bytes are
 * assembled by hand from text and hex pieces.
 */
#include "zolt_proto/texts.hpp"

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "zolt_proto/labels.hpp"
#include "zolt_proto/records.hpp"
#include "zolt_testing/vectors.hpp"

namespace {

using namespace zolt_proto;
using zolt_testing::hex;

crypto::Bytes cat(std::initializer_list<crypto::Bytes> parts) {
  crypto::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
crypto::Bytes b(std::string_view s) {
  return crypto::to_bytes(s);
}

TEST(BackupTexts, ExactBytes) {
  // The first length is 0x11 = 17 for the address. The second is 0x20 = 32, because the hex text
  // is counted as characters and not decoded to 16 bytes.
  EXPECT_EQ(backup_delete_message("alice@example.com", "00112233445566778899aabbccddeeff"),
            cat({b("ZOLT-BACKUP-DELETE-v1"), hex("00000011"), b("alice@example.com"), hex("00000020"),
                 b("00112233445566778899aabbccddeeff")}));
  EXPECT_EQ(backup_rotate_message("a@b.c", "S2V5"),
            cat({b("ZOLT-BACKUP-ROTATE-v1"), hex("00000005"), b("a@b.c"), hex("00000004"), b("S2V5")}));
  const auto file = b("encrypted backup file");
  const auto digest = crypto::sha256(file);
  // The file enters only as its digest, so the last length is 32 whatever the file's size.
  EXPECT_EQ(backup_put_message("a@b.c", file),
            cat({b("ZOLT-BACKUP-PUT-v1"), hex("00000005"), b("a@b.c"), hex("00000020"),
                 crypto::Bytes(digest.begin(), digest.end())}));
}

TEST(BackupTexts, EmptyFieldsKeepTheirPrefixes) {
  // Two empty fields leave two zero lengths, eight zero bytes in all.
  EXPECT_EQ(backup_delete_message("", ""), cat({b(labels::kBackupDelete), hex("0000000000000000")}));
  // An empty file still gives a 32-byte digest: SHA-256 of zero bytes.
  EXPECT_EQ(backup_put_message("", {}),
            cat({b(labels::kBackupPut), hex("0000000000000020"),
                 hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")}));
}

TEST(BackupTexts, FieldsAreBoundByTheirLengths) {
  // Both pairs join to "abc"; only the lengths, 2 and 1 against 1 and 2, tell them apart.
  EXPECT_NE(backup_rotate_message("ab", "c"), backup_rotate_message("a", "bc"));
  EXPECT_NE(backup_delete_message("a@b.c", "0011"), backup_delete_message("a@b.c", "0012"));
  // The same fields under different operations never give the same text.
  EXPECT_NE(backup_delete_message("a@b.c", "x"), backup_rotate_message("a@b.c", "x"));
}

TEST(RejoinText, UsesTheStoredTextsUnchanged) {
  const SignedAttestation att{"{\"v\":1}", "k1", "c2ln"};
  // Body and signature go in as stored text: seven bytes of JSON and four base64 characters, not
  // decoded.
  EXPECT_EQ(rejoin_message("0123abcd", att),
            cat({b("ZOLT-REJOIN-v1"), hex("00000008"), b("0123abcd"), hex("00000007"), b("{\"v\":1}"),
                 hex("00000004"), b("c2ln")}));
  // kid is not part of the text.
  EXPECT_EQ(rejoin_message("c", SignedAttestation{"body", "other", "c2ln"}),
            rejoin_message("c", SignedAttestation{"body", "k1", "c2ln"}));
  EXPECT_NE(rejoin_message("ab", SignedAttestation{"c", "k", "s"}),
            rejoin_message("a", SignedAttestation{"bc", "k", "s"}));
  // Three empty fields give 3 * 4 = 12 zero bytes after the label.
  EXPECT_EQ(rejoin_message("", SignedAttestation{}), cat({b(labels::kRejoin), crypto::Bytes(12, 0)}));
}

TEST(SealedCapHash, HashesLabelNulAndCapability) {
  const crypto::Bytes cap(32, 0x5a);
  // Unlike the messages above, this input has no length prefixes: a single zero byte separates the
  // label from the raw capability.
  const auto expected = crypto::sha256(cat({b("ZOLT-SEALED-CAP-v1"), crypto::Bytes{0}, cap}));
  EXPECT_EQ(sealed_cap_hash(cap), expected);
  EXPECT_NE(sealed_cap_hash(crypto::Bytes(32, 0x5b)), expected);
}

}  // namespace
