/*
 * Keeps messages that could not be sent yet, together with the time of their next try and the last
 * failure. Items live in state.rich.outbox, which takes new ones only below a fixed maximum. Text
 * and uploads can be added ahead of sending or after a failure; later failures then push the next
 * try back, or park the item for good at kOutboxNever. Some functions save the state and others
 * only change it in memory, so callers of the latter must save. Claims, held in process memory and
 * shared by all states, mark items that are being handled right now.
 */
#include "zolt_client/state_ops/outbox.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "zolt_client/attachments/store.hpp"
#include "zolt_client/base/saturate.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_proto/clock.hpp"

namespace zolt_client::inline state_ops {

namespace {

constexpr std::uint64_t kFirstWait = 15;
constexpr std::uint64_t kMaxWait = 600;
constexpr std::uint32_t kMaxDoublings = 6;
constexpr std::string_view kFull = "too many unsent messages";

bool full(const State& state) {
  return state.rich.outbox.size() >= OutboxItem::max_items;
}

// Sealed outgoing files only: a stored name of any other form names no file of ours.
void delete_upload_file(const State& state, const PendingUpload& upload) {
  if (!attachments::is_upload_name(upload.tmp)) return;
  std::error_code ec;
  std::filesystem::remove(attachments::attachments_dir(state) / upload.tmp, ec);
}

// The pointer refers into the outbox itself, so look it up again after an item is added or
// removed.
OutboxItem* find(State& state, std::string_view id) {
  auto& items = state.rich.outbox;
  auto it = std::ranges::find(items, id, &OutboxItem::id);
  return it == items.end() ? nullptr : &*it;
}

}  // namespace

std::uint64_t now_secs() {
  return zolt_proto::unix_now();
}

// Returns an Error on every path: queued means the item was stored, invalid means the outbox was
// full. When saving fails, that error is returned but the item stays in memory.
Error outbox_add_text(State& state, std::string id, std::string conversation, std::string text,
                      std::optional<std::string> reply_to, const Error& failure) {
  if (full(state)) return Error::invalid(std::string(kFull));
  OutboxItem item;
  item.id = std::move(id);
  item.conversation = std::move(conversation);
  item.created = now_ms();
  item.tries = 1;
  item.next_try = saturating_add(now_secs(), kFirstWait);
  item.error = failure.to_string();
  item.code = failure.code();
  item.text = std::move(text);
  item.reply_to = std::move(reply_to);
  state.rich.outbox.push_back(std::move(item));
  if (auto saved = state.save(); !saved) return std::move(saved.error());
  return Error::queued(failure.to_string());
}

// Stores the message without a failure or a next try, and does not save. outbox_queue_kept fills
// those in, and saves, if sending then fails.
bool outbox_keep_text(State& state, std::string id, std::string conversation, std::string text,
                      std::optional<std::string> reply_to, std::optional<OutRich> rich) {
  if (full(state)) return false;
  OutboxItem item;
  item.id = std::move(id);
  item.conversation = std::move(conversation);
  item.created = now_ms();
  item.text = std::move(text);
  item.reply_to = std::move(reply_to);
  item.rich = std::move(rich);
  state.rich.outbox.push_back(std::move(item));
  return true;
}

Error outbox_queue_kept(State& state, std::string_view id, const Error& failure) {
  OutboxItem* item = find(state, id);
  if (!item) return Error::not_found();
  item->tries = 1;
  item->next_try = saturating_add(now_secs(), kFirstWait);
  item->error = failure.to_string();
  item->code = failure.code();
  if (auto saved = state.save(); !saved) return std::move(saved.error());
  return Error::queued(failure.to_string());
}

bool outbox_waits(const State& state, std::string_view conversation) {
  return std::ranges::any_of(state.rich.outbox, [&](const OutboxItem& item) {
    // Parked and claimed items do not count as waiting.
    return item.conversation == conversation && item.next_try != kOutboxNever &&
           !OutboxClaim::claimed(state.device_id, item.id);
  });
}

namespace {
std::mutex claims_mutex;
std::set<std::string, std::less<>> claims;

std::string claim_key(std::string_view device, std::string_view id) {
  std::string key(device);
  key += ' ';
  key += id;
  return key;
}
}  // namespace

OutboxClaim::OutboxClaim(std::string_view device, std::string_view id) : key_(claim_key(device, id)) {
  std::lock_guard l(claims_mutex);
  // Only the claim that inserts the key owns it; a second claim on the same item gets false here
  // and must not erase the key later.
  taken_ = claims.insert(key_).second;
}

OutboxClaim::OutboxClaim(OutboxClaim&& other) noexcept
    : key_(std::move(other.key_)), taken_(std::exchange(other.taken_, false)) {}

OutboxClaim::~OutboxClaim() {
  if (!taken_) return;
  std::lock_guard l(claims_mutex);
  claims.erase(key_);
}

bool OutboxClaim::claimed(std::string_view device, std::string_view id) {
  std::lock_guard l(claims_mutex);
  return claims.contains(claim_key(device, id));
}

Error outbox_add_rich(State& state, std::string id, std::string conversation, std::string text,
                      std::optional<std::string> reply_to, OutRich rich, const Error& failure) {
  // The id is moved away in the next call, so a copy is needed to find the item again.
  const std::string key = id;
  Error result = outbox_add_text(state, std::move(id), std::move(conversation), std::move(text),
                                 std::move(reply_to), failure);
  if (result.kind() == Error::Kind::Invalid) return result;  // the outbox was full
  OutboxItem* item = find(state, key);
  if (!item) return result;
  item->rich = std::move(rich);
  if (auto saved = state.save(); !saved) return std::move(saved.error());
  return result;
}

std::expected<void, Error> outbox_add_upload(State& state, std::string id, std::string conversation,
                                             std::optional<std::string> reply_to, PendingUpload upload) {
  if (full(state)) {
    // No item will refer to the sealed file once the upload is refused, so it is deleted here.
    delete_upload_file(state, upload);
    return std::unexpected(Error::invalid(std::string(kFull)));
  }
  OutboxItem item;
  item.id = std::move(id);
  item.conversation = std::move(conversation);
  item.created = now_ms();
  item.reply_to = std::move(reply_to);
  item.upload = std::move(upload);
  state.rich.outbox.push_back(std::move(item));
  return state.save();
}

void outbox_fail(State& state, std::string_view id, const Error& failure) {
  OutboxItem* item = find(state, id);
  if (!item) return;
  item->tries = saturating_inc(item->tries);
  // The count is raised first, so an item with one try behind it waits 15 << 2 = 60 seconds. The
  // fifth try gives 480, and from the sixth on 960 is cut to 600. Capping the shift keeps large
  // counts from overflowing.
  const std::uint64_t wait = std::min(kFirstWait << std::min(item->tries, kMaxDoublings), kMaxWait);
  item->next_try = saturating_add(now_secs(), wait);
  item->error = failure.to_string();
  item->code = failure.code();
}

bool outbox_retries(const Error& failure) {
  return failure.is_retryable() || failure.kind() == Error::Kind::Protocol ||
         failure.kind() == Error::Kind::Storage;
}

void outbox_refused(State& state, std::string_view id, const Error& failure) {
  OutboxItem* item = find(state, id);
  if (!item) return;
  // The item stays in the outbox with its error, but outbox_waits and outbox_send_now skip it from
  // now on.
  item->next_try = kOutboxNever;
  item->error = failure.to_string();
  item->code = failure.code();
}

std::size_t outbox_send_now(State& state, std::uint64_t now) {
  std::size_t moved = 0;
  for (auto& item : state.rich.outbox)
    if (item.next_try != kOutboxNever && item.next_try > now) {
      item.next_try = now;
      ++moved;
    }
  return moved;
}

std::optional<OutboxItem> outbox_remove(State& state, std::string_view id) {
  auto& items = state.rich.outbox;
  auto it = std::ranges::find(items, id, &OutboxItem::id);
  if (it == items.end()) return std::nullopt;
  // Moved out before the erase, which would destroy it, since the upload's file name is still
  // needed.
  OutboxItem item = std::move(*it);
  items.erase(it);
  if (item.upload) delete_upload_file(state, *item.upload);
  return item;
}

std::optional<std::uint64_t> blob_ttl(std::optional<std::uint64_t> timer) {
  if (!timer) return std::nullopt;
  // Adds 3600 on top of the timer, then rounds up to the next step: 86400 becomes 90000 and so
  // gets 604800, while 0 gets 3600. Anything beyond 604800 gets 2592000.
  const std::uint64_t u = saturating_add<std::uint64_t>(*timer, 3600);
  if (u <= 3600) return 3600;
  if (u <= 86400) return 86400;
  if (u <= 604800) return 604800;
  return 2592000;
}

}  // namespace zolt_client::inline state_ops
