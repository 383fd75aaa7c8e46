/*
 * Answers the host's data folder question with what `xdg_app_folder` finds.
 */
#include "app/lib/host.hpp"

#include "app/lib/config.hpp"

namespace app {

std::optional<std::filesystem::path> Host::app_data_folder() {
  return xdg_app_folder();
}

}  // namespace app
