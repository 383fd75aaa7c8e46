#include <gtest/gtest.h>

#include "app/lib/config.hpp"
#include "support.hpp"

namespace {

TEST(XdgAppFolder, FollowsTheXdgRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/ann"}}, "/data/example.zolt.desktop"},
      {{{"HOME", "/home/ann"}}, "/home/ann/.local/share/example.zolt.desktop"},
      // empty or relative values are invalid and fall back to the default under HOME
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/ann"}}, "/home/ann/.local/share/example.zolt.desktop"},
      {{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/ann"}}, "/home/ann/.local/share/example.zolt.desktop"},
      {{{"XDG_DATA_HOME", "data"}, {"HOME", "home"}}, std::nullopt},
      {{}, std::nullopt},
      // ZOLT_HOME is the fallback of the data folder, not a host folder
      {{{"ZOLT_HOME", "/z"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = app::xdg_app_folder(app_test::env_of(c.env));
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.folder);
  }
}

}  // namespace
