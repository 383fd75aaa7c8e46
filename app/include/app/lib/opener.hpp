#pragma once
// Opening a link with the handler the desktop has registered for its scheme.

#include <expected>
#include <string>
#include <string_view>

namespace app {

// Runs "xdg-open" with the link as its one argument (an argument vector, no shell) and waits for
// it. The error names the failure, never the link, which may hold a secret.
[[nodiscard]] std::expected<void, std::string> open_with_system(std::string_view link);

}  // namespace app
