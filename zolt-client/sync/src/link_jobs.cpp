#include "zolt_client/sync/link_jobs.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "crypto/crypto.hpp"
#include "zolt_client/base/folders.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/records/rich/bundle_rich.hpp"
#include "zolt_client/send/keys.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_drop/drop.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/labels.hpp"

namespace zolt_client::inline sync {
namespace {

constexpr log::Target kTarget("sync");

// The older half of every list of two or more messages; false when no list had two.
bool halve_messages(Bundle& bundle) {
  bool halved = false;
  for (auto& [_, list] : bundle.messages) {
    if (list.size() < 2) continue;
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() / 2));
    halved = true;
  }
  return halved;
}

// Where the sealed chunks of a job's bundle wait beside the state database until the job is done: they
// are sealed for the new device alone, so nothing readable lies on disk.
std::optional<std::filesystem::path> chunks_path(const State& state, std::string_view link_id) {
  if (!state.file || !link::is_link_id(link_id)) return std::nullopt;
  return state.file->path().parent_path() / kKeptBundlesDir / (std::string(link_id) + ".chunks");
}

// The chunks as 32-bit big-endian lengths and bytes; nothing when the file is absent or damaged.
std::optional<std::vector<crypto::Bytes>> read_kept_chunks(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<crypto::Bytes> chunks;
  for (;;) {
    std::uint8_t length[4];
    if (!in.read(reinterpret_cast<char*>(length), 4)) break;
    const std::size_t n = (std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) |
                          (std::size_t{length[2]} << 8) | std::size_t{length[3]};
    if (n == 0 || n > kChunkBytes * 2) return std::nullopt;
    crypto::Bytes chunk(n);
    if (!in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(n))) return std::nullopt;
    chunks.push_back(std::move(chunk));
  }
  if (!in.eof() || chunks.empty() || chunks.size() > kMaxChunks) return std::nullopt;
  return chunks;
}

// Written whole or not at all (a temporary file renamed over the name).
bool keep_chunks(const std::filesystem::path& path, const std::vector<crypto::Bytes>& chunks) {
  const std::filesystem::path temp = path.string() + ".tmp";
  std::error_code made;
  zolt_client::make_private_folders(path.parent_path(), made);
  if (made) return false;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const auto& chunk : chunks) {
      const auto n = static_cast<std::uint32_t>(chunk.size());
      const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                              static_cast<char>(n >> 8), static_cast<char>(n)};
      out.write(length, 4);
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

// The job's sealed chunks: the ones kept from an earlier attempt, else a new export sealed and
// kept before anything is uploaded, so every attempt sends the same bytes.
std::expected<std::vector<crypto::Bytes>, Error> sealed_chunks(const State& state, const Job& job) {
  const auto path = chunks_path(state, job.link_id);
  if (path)
    if (auto kept = read_kept_chunks(*path)) return std::move(*kept);
  const crypto::SecretBytes json = fitting_bundle_json(link::export_bundle(state, kBundleMessages));
  if (json.empty()) return std::unexpected(Error::protocol("link bundle is too large"));
  auto key = zolt_proto::b64_decode(job.b_public);
  if (!key) return std::unexpected(Error::security("bad encoding: base64"));
  const std::size_t count = (json.size() + kChunkBytes - 1) / kChunkBytes;
  std::vector<crypto::Bytes> chunks;
  chunks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * kChunkBytes;
    const crypto::ByteView piece(json.data() + at, std::min(kChunkBytes, json.size() - at));
    const crypto::SecretBytes plain =
        chunk_plaintext(static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count), piece);
    auto sealed = zolt_drop::seal(*key, plain, now_ms() / 1000 + kDropLifetime);
    if (!sealed) return std::unexpected(Error::crypto(sealed.error().to_string()));
    chunks.push_back(std::move(*sealed));
  }
  if (path && !keep_chunks(*path, chunks))
    return std::unexpected(Error::storage("the sealed link bundle could not be kept"));
  return chunks;
}

void forget_kept_chunks(const State& state, std::string_view link_id) {
  if (const auto path = chunks_path(state, link_id)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

}  // namespace

namespace {

// The stored job of a link, found again after a network wait (a confirmation may have replaced
// a job of the same device meanwhile); nullptr when it is gone.
Job* stored_job(State& state, std::string_view link_id) {
  auto it = std::find_if(state.link.jobs.begin(), state.link.jobs.end(),
                         [&](const Job& j) { return j.link_id == link_id; });
  return it == state.link.jobs.end() ? nullptr : &*it;
}

}  // namespace

std::vector<ClientEvent> run_jobs(State& state, const net::Client& api) {
  // Each job stays in the state while it is worked, its progress written back after every
  // conversation: a save on the way (after a commit is sent) keeps the job, so a process that
  // ends in the middle of the step loses neither the job nor the bundle still owed. The jobs are
  // worked by their link ids and found again after every wait: where the caller lets the waits
  // release the lock, commands may change the list meanwhile.
  std::vector<ClientEvent> events;
  std::vector<std::string> links;
  for (const Job& job : state.link.jobs) links.push_back(job.link_id);
  for (const auto& link_id : links) {
    const Job* start = stored_job(state, link_id);
    if (!start) continue;
    Job job = *start;
    for (std::size_t n = 0; n < kAddsPerRound && !job.todo.empty(); ++n) {
      const std::string conversation = job.todo.front();
      // A sender of the conversation is at work: it comes back in a later round.
      ConversationTurn turn(state, conversation);
      if (!turn.take_if_free()) break;
      auto added = add_to_conversation(state, api, job, conversation);
      // A refused commit, or one whose answer was lost and that is kept to be sent again (with the
      // Welcome behind it): again next round.
      if (!added &&
          (added.error().kind() == Error::Kind::Conflict || has_unsent_handshakes(state, conversation)))
        break;
      if (!added)
        log::warn(kTarget,
                  "link: adding " + job.device + " to " + conversation + ": " + added.error().to_string());
      job.todo.erase(job.todo.begin());
      Job* stored = stored_job(state, link_id);
      if (!stored) break;
      stored->todo = job.todo;
    }
    if (!stored_job(state, link_id)) continue;
    events.push_back(ClientEvent{ClientEvent::LinkProgress{job.device, job.done(), job.total}});
    if (job.todo.empty() && !job.bundle_sent) {
      auto sent = send_bundle(state, api, job);
      Job* stored = stored_job(state, link_id);
      if (!stored) continue;
      if (sent) {
        stored->bundle_sent = true;
        events.push_back(ClientEvent{ClientEvent::LinkDone{job.device}});
      } else {
        log::warn(kTarget, "link: bundle for " + job.device + ": " + sent.error().to_string());
      }
    }
  }
  std::vector<std::string> finished;
  for (const Job& job : state.link.jobs)
    if (job.bundle_sent) finished.push_back(job.link_id);
  state.link.remove_sent_jobs();
  if (auto saved = state.save(); !saved) {
    log::warn(kTarget, "link: save: " + saved.error().to_string());
  } else {
    // Only once no stored job can ask for them again.
    for (const auto& link_id : finished)
      if (!stored_job(state, link_id)) forget_kept_chunks(state, link_id);
  }
  return events;
}

std::expected<void, Error> add_to_conversation(State& state, const net::Client& api, const Job& job,
                                               std::string_view conversation_id) {
  auto group = load_group(state, conversation_id);
  if (!group) return std::unexpected(std::move(group.error()));
  // A commit of an earlier round whose answer was lost is settled first: once merged, its
  // Welcome goes out behind it and the device is a member.
  if (has_unsent_handshakes(state, **group)) {
    auto resent = resend_handshakes(state, api, **group);
    state.refresh_members(conversation_id, **group);
    if (!resent) return resent;
  }
  const auto members = (*group)->members();
  if (std::find(members.begin(), members.end(), job.device) != members.end()) return {};

  auto package = fetch_key_package(state, api, state.my_user_id(), job.device);
  if (!package) return std::unexpected(std::move(package.error()));
  // The claim's waits may have released the lock: the commit is made on the group as stored now.
  if (releases_at_network(state))
    if (auto again = (*group)->reload(); !again)
      return std::unexpected(Error::from_core_text(std::move(again.error())));
  const std::vector<std::string> to = recipients(state, **group);
  auto commit = (*group)->add_members({std::move(*package)});
  if (!commit) return std::unexpected(Error::from_core_text(std::move(commit.error())));
  auto sent = send_handshake(state, api, **group, to, *commit, {job.device});
  // The group holds the new device from the merge on, whether or not its Welcome went out.
  state.refresh_members(conversation_id, **group);
  return sent;
}

std::expected<crypto::Bytes, Error> fetch_key_package(State& state, const net::Client& api,
                                                      std::string_view user_id, std::string_view device) {
  auto claimed = network_wait(state, [&] { return net::claim_key_packages(api, user_id, device); });
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  auto entry = std::find_if(claimed->devices.begin(), claimed->devices.end(),
                            [&](const net::ClaimedDevice& d) { return d.device == device; });
  if (entry == claimed->devices.end())
    return std::unexpected(Error::invalid(std::string(device) + " has no key packages yet"));
  net::Claimed one;
  one.devices.push_back(*entry);
  auto checked = accept_claimed(state, api, user_id, one);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::move(checked->front().key_package);
}

crypto::SecretBytes fitting_bundle_json(Bundle bundle) {
  crypto::SecretBytes json = bundle.serialize();
  while (json.size() > kMaxBundle) {
    if (!halve_messages(bundle)) {
      if (bundle.messages.empty()) return {};
      bundle.messages.clear();
    }
    json = bundle.serialize();
  }
  return json;
}

std::expected<void, Error> send_bundle(State& state, const net::Client& api, const Job& job) {
  auto chunks = sealed_chunks(state, job);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const std::string id = bundle_drop_id(job.link_id, static_cast<std::uint32_t>(i));
    const crypto::Bytes& sealed = (*chunks)[i];
    auto put = network_wait(state, [&] { return net::put_drop(api.base_url(), id, sealed, kDropLifetime); });
    if (put) continue;
    if (put.error().kind() != Error::Kind::Conflict) return std::unexpected(std::move(put.error()));
    // Taken already: stored only when the drop holds exactly these bytes (an earlier attempt's
    // answer was lost), never a chunk of another export.
    auto held = network_wait(state, [&] { return net::get_drop(api.base_url(), id); });
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held || **held != sealed)
      return std::unexpected(
          Error::protocol("link bundle chunk " + std::to_string(i) + " is taken by other bytes"));
  }
  return {};
}

std::string bundle_drop_id(std::string_view link_id, std::uint32_t index) {
  const std::string text = std::string(zolt_proto::labels::kLinkBundleDrop) + ":" + std::string(link_id) +
                           ":" + std::to_string(index);
  return zolt_proto::hex_encode(crypto::sha256(crypto::view(text)));
}

crypto::SecretBytes chunk_plaintext(std::uint16_t index, std::uint16_t count, crypto::ByteView piece) {
  crypto::SecretBytes out(4 + piece.size());
  out[0] = static_cast<std::uint8_t>(index >> 8);
  out[1] = static_cast<std::uint8_t>(index);
  out[2] = static_cast<std::uint8_t>(count >> 8);
  out[3] = static_cast<std::uint8_t>(count);
  std::copy(piece.begin(), piece.end(), out.begin() + 4);
  return out;
}

std::expected<std::pair<std::uint16_t, crypto::SecretBytes>, Error> parse_chunk(crypto::ByteView chunk,
                                                                                std::uint16_t expected) {
  if (chunk.size() < 4) return std::unexpected(Error::protocol("link bundle chunk"));
  const auto index = static_cast<std::uint16_t>((chunk[0] << 8) | chunk[1]);
  const auto count = static_cast<std::uint16_t>((chunk[2] << 8) | chunk[3]);
  if (index >= count || index != expected || count > kMaxChunks)
    return std::unexpected(Error::protocol("link bundle order"));
  return std::pair{count, crypto::SecretBytes(chunk.begin() + 4, chunk.end())};
}

}  // namespace zolt_client::inline sync
