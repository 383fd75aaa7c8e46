#pragma once
// How far this device's state got, proven where a copy of the data folder does not reach: the
// number of its last save on disk, kept beside the vault key in the system keystore or, without
// one, by the server for this device. The proof is brought up to the last save before anything
// the state made leaves the device (a message, a commit, an acknowledgement), so a state that
// opens below it was put back from an earlier copy and may have sent since with the keys it now
// holds again. Such a state is told in plain words, and every group it holds leaves its old
// sending state (a fresh epoch by a commit of this device) before this device sends into it
// again (`send::leave_old_sending_state`); the saves count on from the proof's number.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "zolt_client/base/client_record.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline state {

inline constexpr std::string_view kOlderCopyText =
    "This device's data is older than what it last did: it was restored from an earlier copy.";
// What it is told of a group that went on without it.
inline constexpr std::string_view kMustRejoinText =
    "This device must be added to this conversation again: its data was restored from an earlier copy, "
    "and the conversation went on without it.";

// Where the number is kept.
class AgeProof {
 public:
  virtual ~AgeProof() = default;
  // Whether reading it waits on the network: then it is read before the first send, not at the
  // start.
  virtual bool remote() const = 0;
  // The number kept for this device's state; none when nothing is kept yet.
  [[nodiscard]] virtual std::expected<std::optional<std::uint64_t>, Error> read() = 0;
  // Keeps `n`, higher than anything it kept, before it returns; a write that waits on the network
  // keeps within `limit` (zero: the client's).
  [[nodiscard]] virtual std::expected<void, Error> write(std::uint64_t n,
                                                         std::chrono::milliseconds limit) = 0;
};

// The server's number for this device (GET and PUT "/v1/devices/self/saves"), through `client`
// while it lives.
std::shared_ptr<AgeProof> server_age_proof(std::weak_ptr<const net::Client> client);

// The session's state proves its age by `proof` from now on. A proof that waits on no network is
// read at once, and a state older than it is marked (`settle_age`) and saved before the session
// sends anything.
[[nodiscard]] std::expected<void, Error> keep_age(const ClientHandle& handle,
                                                  std::shared_ptr<AgeProof> proof);

// Whether this run found the state older than its proof.
bool found_older(const StateFile& file);
// True once per run, the first time it is asked after the state was found older: who tells the
// person.
bool take_older_notice(const StateFile& file);

// Under the client-state lock, before this device encrypts anything: the proof read when it was
// not yet (a network wait, the lock released at it where the operation allows), and a state found
// older marked: every conversation's group to leave its old sending state, the saves counted on
// from the proof's number. True when it marked now; the proof's failure when it cannot be read
// (nothing may be encrypted then). `released`, when given: whether the lock may have been let go
// (what was read under it may have changed).
[[nodiscard]] std::expected<bool, Error> settle_age(State& state, bool* released = nullptr);

// Before anything the state made leaves the device: the proof holds the last save on disk (read
// first when it was not yet), within the leaving request's `limit` (zero: the client's). Nothing
// without a proof.
[[nodiscard]] std::expected<void, Error> prove_age(const StateFile& file,
                                                   std::chrono::milliseconds limit = {});

// A group whose old sending state this device may have used: it leaves it by a commit of this
// device before anything else is sent into it. `rejoin`: the group went on without this device,
// which must be added to it again.
struct OldSending {
  bool rejoin = false;
  friend bool operator==(const OldSending&, const OldSending&) = default;
};
struct OldSendingCodec {
  static std::string encode(const OldSending& s);
  [[nodiscard]] static std::expected<OldSending, std::string> decode(crypto::ByteView bytes);
};
// By conversation id (the group id in hex).
inline constexpr ClientRecord<OldSending, OldSendingCodec> kOldSendingRecord(kOldSendingPrefix, "state",
                                                                             "a group's old sending state");

// Whether the conversation waits for this device to be added again.
bool must_rejoin(const State& state, std::string_view conversation_id);

}  // namespace zolt_client::inline state
