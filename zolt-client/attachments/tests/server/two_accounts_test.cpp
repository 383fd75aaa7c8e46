// Two accounts: a 50 MiB file sealed and uploaded by one, its descriptor carried in an MLS
// application message, checked, downloaded, opened and digest-checked by the other; then the
// receiver's store trimmed to a cap with a saved copy kept.

#include <gtest/gtest.h>

#include "../support.hpp"
#include "crypto/crypto.hpp"
#include "support.hpp"
#include "zolt_client/attachments/checks.hpp"
#include "zolt_client/attachments/download.hpp"
#include "zolt_client/attachments/format.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/attachments/upload.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_core/conversation.hpp"
#include "zolt_proto/encoding.hpp"

namespace files_test {
namespace {

namespace att = zolt_client::attachments;
namespace net = zolt_client::net;
using integration::Device;
using zolt_client::Attachment;

constexpr std::size_t kSize = 50u << 20;

// A cheap, position-dependent plaintext written in pieces, and its SHA-256.
std::string write_plain(const std::filesystem::path& p) {
  std::ofstream f(p, std::ios::binary);
  crypto::Sha256 h;
  std::vector<std::uint8_t> piece(1 << 20);
  for (std::size_t i = 0; i < kSize / piece.size(); ++i) {
    for (std::size_t j = 0; j < piece.size(); ++j)
      piece[j] = static_cast<std::uint8_t>((i * 131 + j * 7) ^ (j >> 9));
    f.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    h.update(piece);
  }
  return crypto::to_hex(h.finish());
}

using TwoAccounts = integration::PairInGroup;

TEST_F(TwoAccounts, AFileOf50MiBTravelsAndOpensOnTheOtherSide) {
  TempDir work;
  const std::string plain_digest = write_plain(work / "plain");

  // Alice seals into her store, uploads, and keeps her copy under the blob id.
  const auto alice_store = att::attachments_dir(alice.state());
  std::filesystem::create_directories(alice_store);
  const std::string tmp = ".up-00000000000000aa";
  auto sealed = att::seal_job(std::move(*att::FileSource::open(work / "plain")), kSize, alice_store / tmp);
  ASSERT_TRUE(sealed) << sealed.error();
  auto blob = att::upload_blob(alice.client(), alice_store / tmp, sealed->ct, 86400, sealed->digest, {});
  ASSERT_TRUE(blob) << blob.error();
  ASSERT_TRUE(att::keep_uploaded(alice_store, tmp, blob->id));

  Attachment a;
  a.id = blob->id;
  a.key = zolt_proto::b64_encode(sealed->key);
  a.digest = sealed->digest;
  a.name = "../../holiday video.mp4";
  a.mime = "Video/MP4";
  a.size = kSize;
  a.ct = sealed->ct;
  a.expires = blob->expires;
  a.owner = true;
  std::string json;
  att::clone_for_payload(a).serialize(json);

  auto g = *alice.mls->core().conversation(group);
  auto ct = g.encrypt(alice.mls->core(), crypto::view(json));
  ASSERT_TRUE(ct);
  ASSERT_TRUE(net::send(alice.client(), {bob.id()}, *ct));

  // Bob checks what arrived, keeps it with a message, fetches and opens it.
  auto text = integration::receive_text(bob, group);
  ASSERT_TRUE(text) << text.error();
  auto received = Attachment::from_str(*text);
  ASSERT_TRUE(received);
  auto checked = att::normalize_now(*received);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->name, "holiday video.mp4");
  EXPECT_EQ(checked->mime, "video/mp4");
  EXPECT_FALSE(checked->owner);
  zolt_client::Message m;
  m.id = "m1";
  m.att = *checked;
  bob.state().messages.append(conversation, m);

  std::uint64_t last = 0, calls = 0;
  ASSERT_TRUE(att::download(bob.handle, conversation, "m1", [&](std::uint64_t d, std::uint64_t t) {
    EXPECT_LE(d, t);
    last = d;
    ++calls;
  }));
  EXPECT_EQ(last, a.ct);
  EXPECT_EQ(calls, (a.ct + att::kWindowBytes - 1) / att::kWindowBytes);
  EXPECT_TRUE(bob.state().messages.list(conversation)[0].att->downloaded);

  auto n = att::export_copy(bob.handle, conversation, "m1", *att::FileSink::create(work / "opened"), false);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, kSize);
  EXPECT_EQ(*att::sha256_file_hex(work / "opened"), plain_digest);

  // Bob's store over a cap: the unsaved copy goes and its flag is cleared; a saved copy stays.
  const auto bob_store = att::attachments_dir(bob.state());
  write_file(bob_store / std::string(64, 'e'), crypto::Bytes(1000, 1));
  bob.state().rich.saved["s"].message.att = Attachment{};
  bob.state().rich.saved["s"].message.att->id = std::string(64, 'e');
  att::trim_attachments(bob.state(), 10 << 20);
  EXPECT_FALSE(std::filesystem::exists(bob_store / a.id));
  EXPECT_TRUE(std::filesystem::exists(bob_store / std::string(64, 'e')));
  EXPECT_FALSE(bob.state().messages.list(conversation)[0].att->downloaded);
  EXPECT_EQ(att::local_copy(bob.handle, conversation, "m1").error(),
            zolt_client::Error::invalid("this attachment has not been downloaded"));
}

}  // namespace
}  // namespace files_test
