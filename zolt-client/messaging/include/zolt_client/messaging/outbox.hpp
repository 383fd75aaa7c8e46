#pragma once
// Sending what waits in the outbox: one item on request, or every due item from the background
// worker. The client-state lock is taken step by step; uploads run without it.
//
// A text refused for good stays in the outbox, failed (never due again by itself), with the
// refusal, until the person retries, edits or deletes it; a file refused for good leaves with its
// sealed file. The failure goes back to whoever sent it (the command that asked, or the worker's
// alert). An outcome that is not known (no answer, or one that could not be read) is no refusal:
// the item waits for another try.
// An item being sent is in flight: a second attempt at it (the worker and a retry at once) is
// refused.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/attachments/transfer.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/rich/outbox.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state_ops/outbox.hpp"

namespace zolt_client::inline messaging {

namespace outbox {

// The retry time of an item an earlier version kept failed: never due by itself; the person
// retries or discards it.
inline constexpr std::uint64_t never = kOutboxNever;

// Sends the item now, whatever its retry time, in its conversation's turn. A failure worth
// another try records one more try with its back-off and answers Queued with the failure's text;
// a refusal for good keeps a text failed (removes a file) and answers that refusal. "not found"
// when no item has the id; "this message is being sent" while another send has it.
[[nodiscard]] std::expected<Message, Error> send_item(const state::ClientHandle& session, std::string_view id,
                                                      const attachments::Progress& progress);
// The same for an item whose claim its sender took as it added the item, so the outbox's worker
// could not take it in between; "this message is being sent" for a claim not taken.
[[nodiscard]] std::expected<Message, Error> send_claimed(const state::ClientHandle& session,
                                                         OutboxClaim claim, std::string_view id,
                                                         const attachments::Progress& progress);

// A text the person typed, as the page sends it: refused before anything is kept unless it is 1
// to 16384 bytes and not only white space; a reply to a stored message quotes it (an unknown one
// is left out). Kept in the outbox and committed (`kept` is told then: a program stopped from then
// on still has it), on disk before anything can wait, then in its conversation's turn what still
// waits there is sent first, now, and then the text, the client-state lock released at every
// network wait and disk flush. Waiting items refused for good there stay failed (files are
// removed) and are told through `emit` as alerts, once the lock is given up. The sent message,
// Queued (kept, behind an earlier message or after a retryable failure) or the refusal for good
// (the text kept failed with it, as the worker keeps one).
[[nodiscard]] std::expected<Message, Error> send_text(
    const state::ClientHandle& session, std::string_view conversation, std::string text,
    std::optional<std::string> reply_to, std::optional<OutRich> rich = std::nullopt,
    const std::function<void()>& kept = {}, const std::function<void(std::vector<ClientEvent>)>& emit = {});

// A text with mentions and a thread, as the workspace page sends it. Mentions are "*", accounts
// and "@" handles of the user groups of the conversation's workspace, each once in its normal form;
// a group named is expanded into its members, and more than `max_mentions` in all is refused (a
// group never left out unseen). A thread reply goes under the thread's root and quotes it, unless
// it replies to another message. Refused in that order: a mention, an unknown group, the count,
// the text (as `send_text` checks it), the thread ("not found", a system line); then as
// `send_text`.
inline constexpr std::size_t max_mentions = 50;
struct RichText {
  std::string conversation;
  std::string text;
  std::optional<std::string> reply_to;
  std::optional<std::string> thread;  // any message of the thread
  std::vector<std::string> mentions;  // as typed
};
[[nodiscard]] std::expected<Message, Error> send_rich(
    const state::ClientHandle& session, RichText rich, const std::function<void()>& kept = {},
    const std::function<void(std::vector<ClientEvent>)>& emit = {});

// Sends the conversation's waiting items now, oldest first, whatever their retry times, so that
// a new text can follow them. True when none waits any more; false when one still does (kept
// after a retryable failure, or being sent by the worker). Items refused for good stay failed
// (files are removed), are told through `emit` as alerts, and are passed over.
bool send_waiting(const state::ClientHandle& session, std::string_view conversation,
                  const std::function<void(std::vector<ClientEvent>)>& emit = {});

// The sending of one item (a copy): the upload when its file is not on the server yet, the
// rename of the sealed file to its blob id, then the message post.
[[nodiscard]] std::expected<Message, Error> deliver(const state::ClientHandle& session,
                                                    const OutboxItem& item,
                                                    const attachments::Progress& progress);

// Takes the item out of the outbox (the person gave it up), with its sealed file, and saves; an
// id that no item has removes nothing. Refused while the item is being sent.
[[nodiscard]] std::expected<void, Error> discard(const state::ClientHandle& session, std::string_view id);

// Whether an item is due at `now_secs`.
bool due(const OutboxItem& item, std::uint64_t now_secs);

// Sets the session's uploader flag when an item is due and no worker runs; the caller then runs
// `worker` on its own thread.
bool claim_worker(const state::ClientHandle& session);

// Sends due items one after the other until none is due or one fails retryably, then clears the
// uploader flag. In one conversation no item overtakes an earlier one that still waits. Each text
// sent is told through `emit` as its message; items refused for good stay failed (files are
// removed) and are told through `emit` as alerts.
void worker(const state::ClientHandle& session,
            const std::function<void(std::vector<ClientEvent>)>& emit = {});

}  // namespace outbox
}  // namespace zolt_client::inline messaging
