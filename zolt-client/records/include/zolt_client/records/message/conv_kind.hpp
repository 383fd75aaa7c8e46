// What a conversation is: one-to-one, group, workspace channel or a workspace's own group.
#pragma once

#include <jsonrec/jsonrec.hpp>
#include <optional>

namespace zolt_client::inline records {

enum class ConvKind { direct, group, channel, team };

constexpr auto json_words(ConvKind) {
  return jsonrec::words<ConvKind>("ConvKind", {{ConvKind::direct, "direct"},
                                               {ConvKind::group, "group"},
                                               {ConvKind::channel, "channel"},
                                               {ConvKind::team, "team"}});
}

namespace conv_kind {
void serialize(ConvKind kind, jsonrec::Writer& w);
// The kind, or null when absent (the conversation meta payload).
void serialize_entry(const std::optional<ConvKind>& kind, jsonrec::Writer& w);
// A word, or an object whose one member is a word with the value null.
[[nodiscard]] jsonrec::Result<ConvKind> deserialize(const nlohmann::json& v);
}  // namespace conv_kind

}  // namespace zolt_client::inline records
