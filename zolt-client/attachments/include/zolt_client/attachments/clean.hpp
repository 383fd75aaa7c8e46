#pragma once
// The only cleaning rules for file names and media types that come from outside (the local disk,
// pasted bytes, other people's messages). Total: they never fail and never change their input.

#include <optional>
#include <string>
#include <string_view>

namespace zolt_client::attachments {

// Drops C0 and C1 controls, DEL, the path and wildcard characters / \ : * ? " < > | and the
// bidirectional marks and embeddings. Bytes that are not UTF-8 become U+FFFD.
std::string strip_name_chars(std::string_view name);

// One non-empty file-name component: stripped, trailing white space trimmed, leading white space
// and dots removed, at most 200 bytes, reserved device names prefixed with "_", "file" when empty.
std::string safe_file_name(std::string_view name);

// A lower-case "type/subtype" without parameters, or "application/octet-stream".
std::string clean_mime(std::string_view mime);

// The code points of well-formed UTF-8, or none.
std::optional<std::u32string> utf8_chars(std::string_view text);

}  // namespace zolt_client::attachments
