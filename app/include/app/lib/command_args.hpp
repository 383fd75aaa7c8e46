// The argument records and answers that commands of several areas share.
#pragma once

#include <string>
#include <tuple>

#include "app/lib/catalogue.hpp"

namespace app::commands {

struct ConversationArgs {
  std::string conversation;
  static constexpr auto keys() { return std::tuple{key("conversation", &ConversationArgs::conversation)}; }
};
struct AccountArgs {
  std::string account;
  static constexpr auto keys() { return std::tuple{key("account", &AccountArgs::account)}; }
};

// A JSON text answered as it is (a record or null).
struct JsonText {
  std::string text;
  void serialize(std::string& out) const { out = text; }
};

}  // namespace app::commands
