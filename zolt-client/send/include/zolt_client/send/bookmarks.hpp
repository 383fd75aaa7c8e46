#pragma once
// Telling a conversation's members about its bookmarks: the list they merge, newest change per
// bookmark winning.

#include <expected>
#include <span>
#include <string_view>

#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/records/rich/bookmarks.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline send {

// Posts the bookmarks (removed ones as they are, with `on` false) in one "bookmarks" payload to
// the conversation's group: "not found" for an id that is not hex, the engine's failure as
// Crypto, else the result of the post.
[[nodiscard]] std::expected<void, Error> announce_bookmarks(State& state, const net::Client& api,
                                                            std::string_view conversation,
                                                            std::span<const Bookmark> bookmarks);

// The same to a group already loaded.
[[nodiscard]] std::expected<void, Error> announce_bookmarks(State& state, const net::Client& api,
                                                            MlsConversation& group,
                                                            std::span<const Bookmark> bookmarks);

}  // namespace zolt_client::inline send
