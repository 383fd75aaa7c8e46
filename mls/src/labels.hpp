#pragma once
// Signature and encryption labels shared by the sides that make and check a record.

#include <string_view>

namespace mls::labels {

inline constexpr std::string_view kWelcome = "Welcome";
inline constexpr std::string_view kGroupInfo = "GroupInfoTBS";
inline constexpr std::string_view kKeyPackage = "KeyPackageTBS";

}  // namespace mls::labels
