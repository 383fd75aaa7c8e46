/*
 * Builds the short texts that stand for a message elsewhere, such as the quote carried by a reply.
 * A caption takes precedence over the description of an attachment, and an empty caption counts as
 * none.
 */
#include "zolt_client/state_ops/replies.hpp"

#include "zolt_client/attachments/checks.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/state/helpers.hpp"

namespace zolt_client::inline state_ops {

namespace {
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::size_t kMessagePreviewChars = 60;
}  // namespace

std::string reply_preview(const Message& m) {
  if (!m.att) return ReplyRef::make_preview(m.body);
  if (m.att->caption && !m.att->caption->empty()) return ReplyRef::make_preview(*m.att->caption);
  return ReplyRef::make_preview(attachments::preview_text(*m.att));
}

std::optional<ReplyRef> reply_ref(const State& state, std::string_view conversation,
                                  std::string_view message) {
  const auto m = state.messages.find(conversation, message);
  if (!m) return std::nullopt;
  return ReplyRef{m->id, user_id_or_empty(m->from), reply_preview(*m)};
}

std::string message_preview(std::string_view text) {
  auto head = text::first_scalars(text, kMessagePreviewChars);
  std::string out(head);
  // The head is a prefix of the text, so fewer bytes means it was cut; exactly 60 characters get
  // no ellipsis.
  if (head.size() < text.size()) out.append(kEllipsis);
  return out;
}

}  // namespace zolt_client::inline state_ops
