// The roster digest: which membership something was last sent for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolt_client::inline records {

// Standard padded base64 of SHA-256 over the identities sorted bytewise and joined by ",",
// after `prefix` (empty for the plain roster digest).
std::string roster_digest(std::vector<std::string> member_identities, std::string_view prefix = {});

}  // namespace zolt_client::inline records
