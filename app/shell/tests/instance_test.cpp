#include "shell/instance.hpp"

#include <gtest/gtest.h>

#include "shell/permissions.hpp"

namespace shell {
namespace {

TEST(SecondStart, RoundTrip) {
  instance::Start s{{"/usr/bin/zolt", "--flag", "/home/a/file name.txt", "file:///tmp/x%20y"}, "/home/a"};
  auto back = instance::decode(instance::encode(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, s.args);
  EXPECT_EQ(back->cwd, s.cwd);
}

TEST(SecondStart, InvalidUtf8IsReplacedBySender) {
  auto back = instance::decode(instance::encode({{"zolt", std::string("bad\xff")}, "/"}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args[1], "bad\xEF\xBF\xBD");
}

TEST(SecondStart, HostileInputDeliversNothing) {
  std::string many = R"({"cwd":"/","args":[)";
  for (std::size_t i = 0; i <= instance::kMaxArgs; ++i) many += std::string(i ? "," : "") + "\"a\"";
  many += "]}";
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "args"},
      {"not an object", R"(["zolt"])"},
      {"args missing", R"({"cwd":"/"})"},
      {"cwd missing", R"({"args":[]})"},
      {"an argument not text", R"({"args":["zolt",1],"cwd":"/"})"},
      {"args not a list", R"({"args":"zolt","cwd":"/"})"},
      {"invalid UTF-8", std::string(R"({"args":["zolt","a)") + "\xC0\xAF" + R"("],"cwd":"/"})"},
      {"NUL inside", R"({"args":["zolt","a\u0000b"],"cwd":"/"})"},
      {"escaped lone surrogate", R"({"args":["zolt","\ud800"],"cwd":"/"})"},
      {"too many arguments", many},
      {"one argument too long",
       R"({"args":[")" + std::string(instance::kMaxArg + 1, 'x') + R"("],"cwd":"/"})"},
      {"too large", std::string(instance::kMaxMessage + 1, ' ')},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(instance::decode(bytes)) << name;
}

TEST(SecondStart, ServerNamePerUserAndFolder) {
  auto a = instance::server_name(1000, "/home/a/.local/share/x");
  EXPECT_EQ(a, instance::server_name(1000, "/home/a/.local/share/./x"));
  EXPECT_NE(a, instance::server_name(1001, "/home/a/.local/share/x"));
  EXPECT_NE(a, instance::server_name(1000, "/home/a/.local/share/y"));
  EXPECT_LT(a.size(), 100u);  // well inside a local socket name
}

TEST(Permissions, Table) {
  using enum Permission;
  for (auto kind : {microphone, camera}) EXPECT_EQ(decide_permission(kind), Decision::allow);
  for (auto kind : {geolocation, notifications, sensors, clipboard_read, downloads, file_access, autoplay,
                    local_fonts, midi_sysex, window_management, screen_capture, unknown})
    EXPECT_EQ(decide_permission(kind), Decision::engine_default);
}

}  // namespace
}  // namespace shell
