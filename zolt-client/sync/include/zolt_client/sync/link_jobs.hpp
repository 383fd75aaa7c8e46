#pragma once
// The existing device's work for a newly linked one, a little in every sync round: the new
// device is added to at most five conversations per round, then it gets a bundle of recent
// history, sealed for its drop key in chunks of 200,000 bytes, each chunk in a drop of its own
// where the new device collects it. Progress survives restarts through the stored job.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/bundle_export.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state/link.hpp"

namespace zolt_client::inline sync {

inline constexpr std::size_t kAddsPerRound = 5;         // conversations per job and round
inline constexpr std::size_t kBundleMessages = 50;      // last messages of each conversation
inline constexpr std::size_t kMaxBundle = 12'800'000;   // bytes of bundle JSON
inline constexpr std::size_t kChunkBytes = 200'000;     // bundle bytes per chunk
inline constexpr std::size_t kMaxChunks = 64;           // kMaxBundle / kChunkBytes
inline constexpr std::uint64_t kDropLifetime = 86'400;  // seconds, drop and envelope
// The folder beside the state database where a job's sealed chunks wait until the job is done.
inline constexpr std::string_view kKeptBundlesDir = "link-bundles";

// The link step of the sync round, run only while jobs are queued, with the client-state lock
// held and released at its network waits when the caller allows it: its `link_progress` and
// `link_done` events. A conversation whose sender is at work is left for a later round. Saves at
// the end; the saves of the commits on the way hold the jobs as far as they got.
std::vector<ClientEvent> run_jobs(State& state, const net::Client& api);

// Adds the job's device to one conversation: a commit to the other members, the Welcome to the
// new device alone. A device that is already a member is done at once.
[[nodiscard]] std::expected<void, Error> add_to_conversation(State& state, const net::Client& api,
                                                             const Job& job,
                                                             std::string_view conversation_id);

// The key package of one device of `user_id`, checked against that device's home attestation.
[[nodiscard]] std::expected<crypto::Bytes, Error> fetch_key_package(State& state, const net::Client& api,
                                                                    std::string_view user_id,
                                                                    std::string_view device);

// The bundle JSON cut to at most kMaxBundle bytes: the older half of every list of two or more
// messages goes until it fits; when nothing is left to halve, all messages go. Empty when even
// that does not fit.
crypto::SecretBytes fitting_bundle_json(Bundle bundle);

// Seals and deposits every chunk of the job's bundle. The sealed chunks are kept beside the state
// file until the job is done, so a retry sends the bytes of the first attempt; a chunk answered
// 409 counts as delivered only when its drop holds exactly those bytes.
[[nodiscard]] std::expected<void, Error> send_bundle(State& state, const net::Client& api, const Job& job);

// The drop id of chunk `index` of a link: hex SHA-256 of "<label>:<link id>:<index>".
std::string bundle_drop_id(std::string_view link_id, std::uint32_t index);

// The plaintext of chunk `index` of `count`: two big-endian 16-bit numbers, then the bytes.
crypto::SecretBytes chunk_plaintext(std::uint16_t index, std::uint16_t count, crypto::ByteView piece);

// A received chunk: its count and bytes. "link bundle chunk" when shorter than its header,
// "link bundle order" when the index is not the expected one or the count is out of range.
[[nodiscard]] std::expected<std::pair<std::uint16_t, crypto::SecretBytes>, Error> parse_chunk(
    crypto::ByteView chunk, std::uint16_t expected);

}  // namespace zolt_client::inline sync
