#pragma once
// Signature and encryption labels shared by the group's sending and receiving sides.

#include <string_view>

namespace mls::labels {

inline constexpr std::string_view kWelcome = "Welcome";
inline constexpr std::string_view kGroupInfo = "GroupInfoTBS";

}  // namespace mls::labels
