/*
 * Tidies channel names and account lists, and words the error for a missing name.
 */
#include "app/workspaces/accounts.hpp"

#include <algorithm>

#include "zolt_client/base/text.hpp"
#include "zolt_client/base/unicode.hpp"

namespace app::workspaces {

std::string strip_channel_hash(std::string_view name) {
  std::string_view s = zolt_client::text::trim(name);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  // Trimmed again for blanks behind the hashes: "# general" becomes "general", and "##" becomes
  // empty.
  return std::string(zolt_client::text::trim(s));
}

std::string name_missing(std::string_view what) {
  return "give the " + std::string(what) + " a name";
}

std::vector<std::string> collect_accounts(const std::vector<std::string>& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) {
    std::string one = zolt_client::text::to_lower_full(zolt_client::text::trim(a));
    // Compared after trimming and lowering, so "Ann@h" and " ann@h" give one entry, at the place
    // of the first.
    if (one.empty() || std::find(out.begin(), out.end(), one) != out.end()) continue;
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace app::workspaces
