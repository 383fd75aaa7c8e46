#pragma once
// Request bodies and reply records of the messaging server and the home. Request bodies leave an
// absent optional out (they never hold null); every reply field is required and null is refused.
// Counts (`queued`, `rejected`, `available`, `chunk`) are unsigned 64-bit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zolt_client/base/json.hpp"
#include "zolt_client/records/message/contact.hpp"

namespace zolt_client::net {

struct RegisterDeviceBody {
  std::string device;
  std::string auth_key;
  std::string mls_key;
  std::optional<std::string> drop_key;
  static auto json_table();
  JSONREC_RECORD(RegisterDeviceBody)
  bool operator==(const RegisterDeviceBody&) const = default;
};

struct AttestationBody {
  zolt_proto::SignedAttestation attestation;
  static auto json_table();
  JSONREC_RECORD(AttestationBody)
  bool operator==(const AttestationBody&) const = default;
};

struct SealedRecipient {
  std::string device;
  std::string cap;
  static auto json_table();
  JSONREC_RECORD(SealedRecipient)
  bool operator==(const SealedRecipient&) const = default;
};

struct SealedSendBody {
  std::vector<SealedRecipient> to;
  std::string payload;
  static auto json_table();
  JSONREC_RECORD(SealedSendBody)
  bool operator==(const SealedSendBody&) const = default;
};

struct CallTokenBody {
  std::string room;      // 64 hex digits of an exported group secret when this device starts the call
  std::string identity;  // this participant's id in the call
  bool start = false;
  static auto json_table();
  JSONREC_RECORD(CallTokenBody)
  bool operator==(const CallTokenBody&) const = default;
};

struct PushRegisterBody {
  std::string provider;
  std::string target;
  static auto json_table();
  JSONREC_RECORD(PushRegisterBody)
  bool operator==(const PushRegisterBody&) const = default;
};

struct KeyPackagesBody {
  std::vector<std::string> key_packages;
  static auto json_table();
  JSONREC_RECORD(KeyPackagesBody)
  bool operator==(const KeyPackagesBody&) const = default;
};

struct GroupEpoch {
  std::string group;
  std::uint64_t epoch = 0;
  static auto json_table();
  JSONREC_RECORD(GroupEpoch)
  bool operator==(const GroupEpoch&) const = default;
};

struct SendBody {
  std::vector<std::string> to;
  std::string payload;
  std::optional<GroupEpoch> commit;
  static auto json_table();
  JSONREC_RECORD(SendBody)
  bool operator==(const SendBody&) const = default;
};

// Inbox items taken in one sync round, in the order of the inbox reply, undecodable ones included.
struct AckBody {
  std::vector<std::int64_t> ids;
  static auto json_table();
  JSONREC_RECORD(AckBody)
  bool operator==(const AckBody&) const = default;
};

// How far the device's own state got (the number of its last save), as the server keeps it for
// the device: the body of PUT "/v1/devices/self/saves" and the answer of both calls.
struct SavesBody {
  std::uint64_t saves = 0;
  static auto json_table();
  JSONREC_RECORD(SavesBody)
  bool operator==(const SavesBody&) const = default;
};

struct SealedCapsBody {
  std::vector<std::string> caps;
  static auto json_table();
  JSONREC_RECORD(SealedCapsBody)
  bool operator==(const SealedCapsBody&) const = default;
};

// --- replies

struct SealedSent {
  std::uint64_t queued = 0;
  std::vector<std::uint64_t> rejected;
  static auto json_table();
  JSONREC_RECORD(SealedSent)
  bool operator==(const SealedSent&) const = default;
};

struct CallToken {
  std::string url;
  std::string token;
  std::uint64_t expires = 0;  // unix seconds; not handed to the page
  static auto json_table();
  JSONREC_RECORD(CallToken)
  bool operator==(const CallToken&) const = default;
};

struct DeviceRecord {
  std::string device;
  zolt_proto::SignedAttestation attestation;
  static auto json_table();
  JSONREC_RECORD(DeviceRecord)
  bool operator==(const DeviceRecord&) const = default;
};

struct Devices {
  std::vector<DeviceRecord> devices;
  static auto json_table();
  JSONREC_RECORD(Devices)
  bool operator==(const Devices&) const = default;
};

struct Uploaded {
  std::string device;
  std::uint64_t available = 0;
  static auto json_table();
  JSONREC_RECORD(Uploaded)
  bool operator==(const Uploaded&) const = default;
};

struct ClaimedDevice {
  std::string device;
  std::string key_package;
  zolt_proto::SignedAttestation attestation;
  static auto json_table();
  JSONREC_RECORD(ClaimedDevice)
  bool operator==(const ClaimedDevice&) const = default;
};

struct Claimed {
  std::vector<ClaimedDevice> devices;
  static auto json_table();
  JSONREC_RECORD(Claimed)
  bool operator==(const Claimed&) const = default;
};

struct Sent {
  std::uint64_t queued = 0;
  static auto json_table();
  JSONREC_RECORD(Sent)
  bool operator==(const Sent&) const = default;
};

struct InboxItem {
  std::int64_t id = 0;
  std::string payload;
  static auto json_table();
  JSONREC_RECORD(InboxItem)
  bool operator==(const InboxItem&) const = default;
};

struct Inbox {
  std::vector<InboxItem> items;
  static auto json_table();
  JSONREC_RECORD(Inbox)
  bool operator==(const Inbox&) const = default;
};

// A new blob upload: its id, when the server deletes it, and the part size it asks for (the
// uploader clamps it).
struct Created {
  std::string id;
  std::uint64_t expires = 0;
  std::uint64_t chunk = 0;
  static auto json_table();
  JSONREC_RECORD(Created)
  bool operator==(const Created&) const = default;
};

}  // namespace zolt_client::net
