// The small argument clean-ups the workspace commands share before any session is asked for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app::workspaces {

// Trimmed, every leading "#" dropped, trimmed again: "#  Ops " is "Ops". Empty when nothing is left.
std::string strip_channel_hash(std::string_view name);

// "give the {what} a name" when `strip_channel_hash` leaves nothing.
std::string name_missing(std::string_view what);

// Each entry trimmed and lower-cased (full Unicode), blank ones dropped, later repeats dropped;
// the first occurrence keeps its place.
std::vector<std::string> collect_accounts(const std::vector<std::string>& accounts);

}  // namespace app::workspaces
