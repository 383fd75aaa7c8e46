// One channel in a workspace's directory, kept in the `team_dir` of the workspace's conversation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <jsonrec/jsonrec.hpp>

namespace zolt_client {

// Exactly 32 characters, each a digit or a lower-case letter from a to f.
bool is_hex_id(std::string_view s);

struct DirEntry {
    std::string id;  // the channel's conversation id
    std::string name;
    std::string topic;
    bool public_ = false;
    bool archived = false;
    bool default_ = false;
    std::uint32_t members = 0;
    std::uint64_t ts = 0;  // unix milliseconds

    static constexpr std::size_t max_name_chars = 80;
    static constexpr std::size_t max_topic_chars = 250;

    friend bool operator==(const DirEntry&, const DirEntry&) = default;

    static constexpr auto json_table() {
        using jsonrec::field;
        using D = DirEntry;
        return jsonrec::record<D>("DirEntry", field("id", &D::id), field("name", &D::name), field("topic", &D::topic),
                                  field("public", &D::public_), field("archived", &D::archived),
                                  field("default", &D::default_), field("members", &D::members), field("ts", &D::ts));
    }
    JSONREC_METHODS(DirEntry)

    // Reads an entry and accepts it only for a public channel with a well-formed id, name and
    // topic; its `ts` is lowered to `now_ms` when later.
    static std::optional<DirEntry> parse_checked(const nlohmann::json& v, std::uint64_t now_ms);
};

}  // namespace zolt_client
