// Sharing out: an attachment handed to another program goes as a decrypted copy, each in a folder
// of its own under "share-out" in the data folder, which only this user can enter. A copy goes
// 900 s after its share, at once when the Share UI did not open, at exit, and whatever a crash
// left goes at the next start.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace app {
class App;
}

namespace app::share {

inline constexpr std::chrono::seconds kShareOutLife{900};

std::filesystem::path share_out_dir(App& app);
// A new folder for one copy (16 random hexadecimal digits, mode 0700, in a share-out folder of
// mode 0700) and the copy's path in it under the cleaned name; or the system's error text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> share_out_path(App& app,
                                                                               std::string_view name);
// Removes the copy's folder `life` after now (the tests shorten it), or when the program ends first.
void delete_later(App& app, const std::filesystem::path& copy,
                  std::chrono::milliseconds life = kShareOutLife);
// Removes the whole share-out folder (at start-up); failures are ignored.
void clear_share_out(App& app);

}  // namespace app::share
