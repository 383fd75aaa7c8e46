/*
 * Posts a conversation's bookmarks into it as one serialized payload. The overload that takes a
 * conversation id loads its group and hands over to the other, which copies the span in its given
 * order and posts it, so an empty span still sends a payload, with no items.
 */
#include "zolt_client/send/bookmarks.hpp"

#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"

namespace zolt_client::inline send {

std::expected<void, Error> announce_bookmarks(State& state, const net::Client& api,
                                              std::string_view conversation,
                                              std::span<const Bookmark> bookmarks) {
  auto group = load_group(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  return announce_bookmarks(state, api, **group, bookmarks);
}

std::expected<void, Error> announce_bookmarks(State& state, const net::Client& api, MlsConversation& group,
                                              std::span<const Bookmark> bookmarks) {
  payload::Bookmarks p;
  p.items.reserve(bookmarks.size());
  for (const auto& b : bookmarks) p.items.push_back(b.to_value());
  return post_to_conversation(state, api, group, Payload{std::move(p)}.serialize());
}

}  // namespace zolt_client::inline send
