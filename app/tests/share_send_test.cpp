// A shared file sent to several conversations: it stays staged until its last send.
#include <gtest/gtest.h>

#include "app/desktop_in/deliver.hpp"
#include "server_support.hpp"

using app_test::Device;
using app_test::ServerTest;

TEST_F(ServerTest, ASharedFileStaysStagedUntilItsLastSend) {
  const std::string ann = server->new_account("sann"), bob = server->new_account("sbob"),
                    cid = server->new_account("scid");
  Device desk(*server, dir.path() / "desk"), b(*server, dir.path() / "b"), c(*server, dir.path() / "c");
  ASSERT_TRUE(desk.sign_in(ann));
  ASSERT_TRUE(b.sign_in(bob));
  ASSERT_TRUE(c.sign_in(cid));
  // Same order as the loop: convs[0] is the chat with bob, convs[1] the one with cid.
  std::vector<std::string> convs;
  for (const std::string& peer : {bob, cid}) {
    auto started = desk.call("start_conversation", {{"accounts", {peer + "@zolt.test"}}, {"title", ""}});
    ASSERT_TRUE(started) << started.error();
    convs.push_back(nlohmann::json::parse(*started));
  }
  const std::filesystem::path file = dir.path() / "report.txt";
  app_test::write_text(file, "the shared report");
  // One file in, so a count of one is expected back. The sends below don't name the path: they go
  // by the token that `share_pending` gives for the item.
  ASSERT_EQ(app::desktop_in::deliver(*desk.backend, std::vector<std::filesystem::path>{file},
                                     app::share::ShareSource::open),
            1u);
  const auto share = nlohmann::json::parse(*desk.call("share_pending"));
  const std::string token = share["items"][0]["token"];
  auto send = [&](const std::string& conv, nlohmann::json keep) {
    nlohmann::json args = {{"conversation", conv}, {"token", token}, {"tag", "up-share"}};
    // A null `keep` leaves the key out of the arguments altogether, rather than sending it as null
    // or false.
    if (!keep.is_null()) args["keep"] = keep;
    return desk.call("attachment_send", args);
  };
  auto first = send(convs[0], true);
  ASSERT_TRUE(first) << first.error();
  auto second = send(convs[1], nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(nlohmann::json::parse(*second)["att"]["name"], "report.txt");
  // The second send, made without `keep`, used the token up. convs[0] accepted this same token
  // earlier, so the refusal comes from the token and not from the conversation.
  EXPECT_EQ(send(convs[0], nullptr), app_test::bad("that file is no longer ready; attach it again"));
}
