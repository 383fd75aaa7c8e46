#pragma once
// The versioned ASCII labels that open every signed or hashed protocol text. They are fixed here
// once; the test server and every peer must use exactly these bytes. Where a text puts a NUL
// after its label, the NUL is written by the code that builds the text, not stored here.
// The widths are part of the wire format and are pinned by labels_test.

#include <string_view>

namespace zolt_proto::labels {

// Canonical request text, first line (11 bytes, no NUL).
inline constexpr std::string_view kRequest = "ZOLT-REQ-v1";

// Attestation signing text (14 bytes, then NUL).
inline constexpr std::string_view kAttestation = "ZOLT-ATTEST-v1";

// Safety-number fingerprint (14 bytes, then NUL).
inline constexpr std::string_view kSafety = "ZOLT-SAFETY-v1";

// Backup operation texts (no NUL): a 12-byte prefix, the operation word, a 3-byte suffix.
inline constexpr std::string_view kBackupPrefix = "ZOLT-BACKUP-";
inline constexpr std::string_view kBackupSuffix = "-v1";
inline constexpr std::string_view kBackupPutWord = "PUT";
inline constexpr std::string_view kBackupDeleteWord = "DELETE";
inline constexpr std::string_view kBackupRotateWord = "ROTATE";
inline constexpr std::string_view kBackupPut = "ZOLT-BACKUP-PUT-v1";        // 18 bytes
inline constexpr std::string_view kBackupDelete = "ZOLT-BACKUP-DELETE-v1";  // 21 bytes
inline constexpr std::string_view kBackupRotate = "ZOLT-BACKUP-ROTATE-v1";  // 21 bytes

// Rejoin request text (14 bytes, no NUL).
inline constexpr std::string_view kRejoin = "ZOLT-REJOIN-v1";

// Sealed sender: the MLS exporter label of a capability (21 bytes) and the label of the
// capability hash registered with the server (18 bytes, then NUL).
inline constexpr std::string_view kSealedExporter = "ZOLT-SEALED-SENDER-v1";
inline constexpr std::string_view kSealedCap = "ZOLT-SEALED-CAP-v1";

// Key transparency: tree-head text (19 bytes, then NUL) and witness cosignature text (17 bytes,
// then NUL).
inline constexpr std::string_view kKtTreeHead = "ZOLT-KT-TREEHEAD-v1";
inline constexpr std::string_view kKtCosignature = "ZOLT-KT-COSIGN-v1";

// Drop envelope: the HPKE info naming the scheme (54 bytes).
inline constexpr std::string_view kDropInfo = "ZOLT-DROP-v1 HPKE X-Wing HKDF-SHA256 ChaCha20-Poly1305";

// Backup keys from the recovery phrase: HKDF salt (14 bytes) and the two expand infos (21 bytes
// for the file encryption key, 20 bytes for the recovery signing seed).
inline constexpr std::string_view kBackupKdfSalt = "ZOLT-BACKUP-v1";
inline constexpr std::string_view kBackupEncInfo = "ZOLT-BACKUP-ENCKEY-v1";
inline constexpr std::string_view kRecoverySigInfo = "ZOLT-RECOVERY-SIG-v1";

// Device-link confirmation code, first hashed field (17 bytes).
inline constexpr std::string_view kLinkCode = "ZOLT-LINK-CODE-v1";

// Device-link history bundle: the text hashed with the link id and a chunk index into the drop
// id of that chunk (19 bytes).
inline constexpr std::string_view kLinkBundleDrop = "ZOLT-LINK-BUNDLE-v1";

// State file: the associated data of its XChaCha20-Poly1305 ciphertext (19 bytes, no NUL).
inline constexpr std::string_view kStateFile = "ZOLT-STATE-VAULT-v1";

// State database: the HKDF info that derives its key from the device vault key (16 bytes).
inline constexpr std::string_view kStateDatabase = "ZOLT-STATE-DB-v1";
// State database: the HKDF info that derives, from the database key, the key of the sealed record
// of its last save (20 bytes); also that record's associated data.
inline constexpr std::string_view kStateCommit = "ZOLT-STATE-COMMIT-v1";

// Workspace log: the label line before a record's body in its signed text (17 bytes with the line
// feed) and the one that opens the team-id text (13 bytes with the line feed).
inline constexpr std::string_view kTeamLogLine = "ZOLT-TEAM-LOG-v1\n";
inline constexpr std::string_view kTeamIdLine = "ZOLT-TEAM-v1\n";

// Calls: the MLS exporter label of an epoch's base secret (17 bytes), the HKDF info of a frame
// key (22 bytes, then NUL and the participant id), the HKDF info of the verification code
// (19 bytes, then NUL) and the MLS exporter label of the room name (17 bytes).
inline constexpr std::string_view kCallBase = "ZOLT-CALL-BASE-v1";
inline constexpr std::string_view kCallFrameKey = "ZOLT-CALL-FRAME-KEY-v1";
inline constexpr std::string_view kCallVerify = "ZOLT-CALL-VERIFY-v1";
inline constexpr std::string_view kCallRoom = "ZOLT-CALL-ROOM-v1";

}  // namespace zolt_proto::labels
