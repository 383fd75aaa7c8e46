/*
 * Plain value structs for JSON traffic, paired with tables that the jsonrec toolkit walks to turn
 * them into text and back. Each struct holds its data, a static `json_table()` that ties JSON keys
 * to members, and a defaulted equality. The structs hold no logic and check no contents, so limits
 * on strings, lists or numbers are up to the code that fills or reads them. Larger records nest
 * smaller ones, and a nested record is laid out by its own table, so a change to an inner struct
 * also changes the JSON of those holding it.
 */
#pragma once
// Request bodies and reply records of the messaging server and the home.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zolt_client/lib/json.hpp"
#include "zolt_client/lib/records.hpp"

namespace zolt_client::net {

// The member name becomes the JSON key by stringizing: `ZOLT_NET_FIELD(Sent, queued)` gives
// `jsonrec::field("queued", &Sent::queued)`. Renaming a member therefore changes the wire format.
// The macro is undefined at the end of the header so that it does not reach includers.
#define ZOLT_NET_FIELD(R, name) jsonrec::field(#name, &R::name)

struct RegisterDeviceBody {
  std::string device;
  std::string auth_key;
  std::string mls_key;
  // Left out of the object when unset, through `skip_if_absent()` in the table, instead of being
  // written as null.
  std::optional<std::string> drop_key;
  static auto json_table() {
    return jsonrec::record<RegisterDeviceBody>(
        "RegisterDeviceBody", ZOLT_NET_FIELD(RegisterDeviceBody, device), ZOLT_NET_FIELD(RegisterDeviceBody, auth_key),
        ZOLT_NET_FIELD(RegisterDeviceBody, mls_key), ZOLT_NET_FIELD(RegisterDeviceBody, drop_key).skip_if_absent());
  }
  bool operator==(const RegisterDeviceBody&) const = default;
};

struct AttestationBody {
  // The JSON of this member follows zolt_proto's own definition, so a change there also reaches
  // `DeviceRecord` and `ClaimedDevice`.
  zolt_proto::SignedAttestation attestation;
  static auto json_table() {
    return jsonrec::record<AttestationBody>("AttestationBody", ZOLT_NET_FIELD(AttestationBody, attestation));
  }
  bool operator==(const AttestationBody&) const = default;
};

struct SealedRecipient {
  std::string device;
  std::string cap;
  static auto json_table() {
    return jsonrec::record<SealedRecipient>("SealedRecipient", ZOLT_NET_FIELD(SealedRecipient, device),
                                            ZOLT_NET_FIELD(SealedRecipient, cap));
  }
  bool operator==(const SealedRecipient&) const = default;
};

struct SealedSendBody {
  // Each recipient carries its own `cap`, while the one `payload` is shared by the whole list.
  std::vector<SealedRecipient> to;
  std::string payload;
  static auto json_table() {
    return jsonrec::record<SealedSendBody>("SealedSendBody", ZOLT_NET_FIELD(SealedSendBody, to),
                                           ZOLT_NET_FIELD(SealedSendBody, payload));
  }
  bool operator==(const SealedSendBody&) const = default;
};

struct PushRegisterBody {
  std::string provider;
  std::string target;
  static auto json_table() {
    return jsonrec::record<PushRegisterBody>("PushRegisterBody", ZOLT_NET_FIELD(PushRegisterBody, provider),
                                             ZOLT_NET_FIELD(PushRegisterBody, target));
  }
  bool operator==(const PushRegisterBody&) const = default;
};

struct KeyPackagesBody {
  // Not marked as skippable, so an empty list still goes out as `"key_packages":[]`.
  std::vector<std::string> key_packages;
  static auto json_table() {
    return jsonrec::record<KeyPackagesBody>("KeyPackagesBody", ZOLT_NET_FIELD(KeyPackagesBody, key_packages));
  }
  bool operator==(const KeyPackagesBody&) const = default;
};

struct GroupEpoch {
  std::string group;
  // The initializer matters: without it a default-constructed record would hold an indeterminate
  // number, and comparing it would be undefined.
  std::uint64_t epoch = 0;
  static auto json_table() {
    return jsonrec::record<GroupEpoch>("GroupEpoch", ZOLT_NET_FIELD(GroupEpoch, group), ZOLT_NET_FIELD(GroupEpoch, epoch));
  }
  bool operator==(const GroupEpoch&) const = default;
};

struct SendBody {
  std::vector<std::string> to;
  std::string payload;
  // With group "g" at epoch 4 the body gains `"commit":{"group":"g","epoch":4}`; when unset, only
  // `to` and `payload` are written.
  std::optional<GroupEpoch> commit;
  static auto json_table() {
    return jsonrec::record<SendBody>("SendBody", ZOLT_NET_FIELD(SendBody, to), ZOLT_NET_FIELD(SendBody, payload),
                                     ZOLT_NET_FIELD(SendBody, commit).skip_if_absent());
  }
  bool operator==(const SendBody&) const = default;
};

struct SealedCapsBody {
  // Bare strings with no device beside them, unlike the pairs in `SealedSendBody`.
  std::vector<std::string> caps;
  static auto json_table() {
    return jsonrec::record<SealedCapsBody>("SealedCapsBody", ZOLT_NET_FIELD(SealedCapsBody, caps));
  }
  bool operator==(const SealedCapsBody&) const = default;
};

// --- replies

struct SealedSent {
  std::uint64_t queued = 0;
  // Holds numbers, not the device strings that `SealedRecipient` uses.
  std::vector<std::uint64_t> rejected;
  static auto json_table() {
    return jsonrec::record<SealedSent>("SealedSent", ZOLT_NET_FIELD(SealedSent, queued),
                                       ZOLT_NET_FIELD(SealedSent, rejected));
  }
  bool operator==(const SealedSent&) const = default;
};

struct DeviceRecord {
  std::string device;
  zolt_proto::SignedAttestation attestation;
  static auto json_table() {
    return jsonrec::record<DeviceRecord>("DeviceRecord", ZOLT_NET_FIELD(DeviceRecord, device),
                                         ZOLT_NET_FIELD(DeviceRecord, attestation));
  }
  bool operator==(const DeviceRecord&) const = default;
};

struct Devices {
  std::vector<DeviceRecord> devices;
  static auto json_table() { return jsonrec::record<Devices>("Devices", ZOLT_NET_FIELD(Devices, devices)); }
  bool operator==(const Devices&) const = default;
};

struct Uploaded {
  std::string device;
  std::uint64_t available = 0;
  static auto json_table() {
    return jsonrec::record<Uploaded>("Uploaded", ZOLT_NET_FIELD(Uploaded, device), ZOLT_NET_FIELD(Uploaded, available));
  }
  bool operator==(const Uploaded&) const = default;
};

struct ClaimedDevice {
  std::string device;
  std::string key_package;
  zolt_proto::SignedAttestation attestation;
  static auto json_table() {
    return jsonrec::record<ClaimedDevice>("ClaimedDevice", ZOLT_NET_FIELD(ClaimedDevice, device),
                                          ZOLT_NET_FIELD(ClaimedDevice, key_package),
                                          ZOLT_NET_FIELD(ClaimedDevice, attestation));
  }
  bool operator==(const ClaimedDevice&) const = default;
};

// Shares the outer key `devices` with `Devices`, but its entries also carry a `key_package`, so
// the two types are not interchangeable.
struct Claimed {
  std::vector<ClaimedDevice> devices;
  static auto json_table() { return jsonrec::record<Claimed>("Claimed", ZOLT_NET_FIELD(Claimed, devices)); }
  bool operator==(const Claimed&) const = default;
};

struct Sent {
  std::uint64_t queued = 0;
  static auto json_table() { return jsonrec::record<Sent>("Sent", ZOLT_NET_FIELD(Sent, queued)); }
  bool operator==(const Sent&) const = default;
};

struct InboxItem {
  // Signed, unlike the counts in the other replies; the default 0 cannot be told apart from a
  // received 0.
  std::int64_t id = 0;
  std::string payload;
  static auto json_table() {
    return jsonrec::record<InboxItem>("InboxItem", ZOLT_NET_FIELD(InboxItem, id), ZOLT_NET_FIELD(InboxItem, payload));
  }
  bool operator==(const InboxItem&) const = default;
};

struct Inbox {
  std::vector<InboxItem> items;
  static auto json_table() { return jsonrec::record<Inbox>("Inbox", ZOLT_NET_FIELD(Inbox, items)); }
  bool operator==(const Inbox&) const = default;
};

#undef ZOLT_NET_FIELD

}  // namespace zolt_client::net
