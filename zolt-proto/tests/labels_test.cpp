/*
 * Pins the protocol's label constants byte for byte. One table pairs each label with its expected
 * width, and two tests walk it to check width, character range and uniqueness. A third test
 * rebuilds the three backup labels from their shared parts. A new label gets the table checks only
 * once it has a row here.
 */
#include "zolt_proto/labels.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace zolt_proto::labels;

// The name appears only in failure messages. The width counts bytes, including a closing line feed
// where the label has one.
struct LabelCase {
  const char* name;
  std::string_view label;
  std::size_t width;
};

// The widths are fixed by the wire formats; a change here breaks every peer.
const LabelCase kLabels[] = {
    {"request", kRequest, 11},
    {"attestation", kAttestation, 14},
    {"safety", kSafety, 14},
    {"backup put", kBackupPut, 18},
    {"backup delete", kBackupDelete, 21},
    {"backup rotate", kBackupRotate, 21},
    {"rejoin", kRejoin, 14},
    {"sealed exporter", kSealedExporter, 21},
    {"sealed cap", kSealedCap, 18},
    {"kt tree head", kKtTreeHead, 19},
    {"kt cosignature", kKtCosignature, 17},
    {"drop info", kDropInfo, 54},
    {"backup kdf salt", kBackupKdfSalt, 14},
    {"backup enc info", kBackupEncInfo, 21},
    {"recovery sig info", kRecoverySigInfo, 20},
    {"link code", kLinkCode, 17},
    {"link bundle drop", kLinkBundleDrop, 19},
    {"state file", kStateFile, 19},
    {"state database", kStateDatabase, 16},
    {"state commit", kStateCommit, 20},
    {"team log line", kTeamLogLine, 17},
    {"team id line", kTeamIdLine, 13},
    {"call base", kCallBase, 17},
    {"call frame key", kCallFrameKey, 22},
    {"call verify", kCallVerify, 19},
    {"call room", kCallRoom, 17},
};

TEST(Labels, WidthsArePinned) {
  for (const auto& c : kLabels) EXPECT_EQ(c.label.size(), c.width) << c.name;
}

TEST(Labels, ArePrintableAsciiAndDistinct) {
  std::set<std::string_view> seen;
  for (const auto& c : kLabels) {
    // Label lines end in their line feed; nothing else is outside printable ASCII.
    std::string_view text = c.label;
    // At most one line feed is dropped, so a second one would fail the range check below.
    if (text.ends_with('\n')) text.remove_suffix(1);
    for (const char ch : text) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << c.name;
    // The set compares contents, and the label goes in with its line feed still attached.
    EXPECT_TRUE(seen.insert(c.label).second) << c.name << " repeats another label";
  }
}

TEST(Labels, BackupLabelsShareTheirPrefixAndSuffix) {
  // With these sizes the joined widths are 12 + 3 + 3 = 18 for put and 12 + 6 + 3 = 21 for delete
  // and rotate, as in the table.
  EXPECT_EQ(kBackupPrefix.size(), 12u);
  EXPECT_EQ(kBackupSuffix.size(), 3u);
  EXPECT_EQ(kBackupPutWord.size(), 3u);
  EXPECT_EQ(kBackupDeleteWord.size(), 6u);
  EXPECT_EQ(kBackupRotateWord.size(), 6u);
  const auto join = [](std::string_view word) {
    return std::string(kBackupPrefix) + std::string(word) + std::string(kBackupSuffix);
  };
  EXPECT_EQ(join(kBackupPutWord), kBackupPut);
  EXPECT_EQ(join(kBackupDeleteWord), kBackupDelete);
  EXPECT_EQ(join(kBackupRotateWord), kBackupRotate);
}

}  // namespace
