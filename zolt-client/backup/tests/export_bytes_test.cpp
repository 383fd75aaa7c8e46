// The backup's plaintext and the link bundle of one history are the bytes they were when the whole
// history lived in memory: the digests below were taken from that form of the export, so a store
// that keeps messages elsewhere streams the same text.

#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto.hpp"
#include "zolt_client/backup/backup.hpp"
#include "zolt_client/state/bundle_export.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::backup {
namespace {

constexpr std::uint64_t kT0 = 1'765'800'000'000;

// One message of every shape a chat holds: reactions, receipts, a reply, a thread, an edit, a
// deletion, a file, a task request with its answer, a system line, texts outside ASCII.
Message shaped(int n, const std::string& conv) {
  Message m;
  m.id = std::to_string(100000 + n);
  m.ts = kT0 + static_cast<std::uint64_t>(n) * 1000;
  m.mine = n % 3 == 0;
  m.from = m.mine ? "alice@zolt.test/laptop" : "bob@zolt.test/phone";
  m.body = "message " + std::to_string(n) + " in " + conv.substr(0, 4) +
           (n % 7 == 0 ? " zürich \u201Cquoted\u201D" : "");
  if (n % 5 == 1) m.reactions["bob@zolt.test"] = Reaction{"\U0001F44D", m.ts + 5};
  if (n % 5 == 2) m.reactions["carol@zolt.test"] = Reaction{"\u2764\uFE0F", m.ts + 9};
  if (m.mine) {
    m.delivered["bob@zolt.test"] = m.ts + 100;
    if (n % 2 == 0) m.read_by["bob@zolt.test"] = m.ts + 2000;
  } else {
    m.read = n % 4 != 0;
  }
  if (n % 11 == 3)
    m.reply = ReplyRef{std::to_string(100000 + n - 1), "bob@zolt.test", "message " + std::to_string(n - 1)};
  if (n % 13 == 4) m.thread = std::to_string(100000 + n - 2);
  if (n % 13 == 2) m.replies = 1;
  if (n % 17 == 5) m.edited = m.ts + 60000;
  if (n % 19 == 6) {
    m.deleted = true;
    m.body.clear();
    m.deleted_by = "bob@zolt.test";
  }
  if (n % 23 == 7) {
    Attachment a;
    a.id = std::string(60, 'b') + std::to_string(1000 + n);
    a.key = "c2VjcmV0";
    a.digest = std::string(64, 'd');
    a.name = "Plan Zürich " + std::to_string(n) + ".pdf";
    a.mime = "application/pdf";
    a.size = 1234 + static_cast<std::uint64_t>(n);
    a.ct = 1300 + static_cast<std::uint64_t>(n);
    a.caption = "the plan";
    a.expires = 1'766'000'000;
    a.downloaded = n % 2 == 0;
    a.owner = m.mine;
    m.att = a;
  }
  if (n % 29 == 8) {
    m.mentions = {"alice@zolt.test"};
    m.mentions_me = !m.mine;
  }
  if (n % 31 == 9) {
    TaskRequest r;
    r.task = "t" + std::to_string(n);
    r.title = "Approve?";
    r.options = {TaskOption{"yes", "Yes", ""}, TaskOption{"no", "No", ""}};
    r.expires = m.ts + 3'600'000;
    m.request = r;
    m.answer = TaskAnswer{"alice@zolt.test/laptop", "yes", std::nullopt, m.ts + 10};
  }
  if (n % 37 == 10) m.forwarded = true;
  if (n % 41 == 11) {
    m.ttl = 86400;
    m.expires_ms = kT0 + 400'000'000'000;  // far ahead of any clock of the test
  }
  if (n % 43 == 12) {
    m.system = "bob set disappearing messages to 1 day";
    m.from.clear();
    m.mine = false;
  }
  return m;
}

State history() {
  State st;
  st.device_id = "alice@zolt.test/laptop";
  // Conversations of 0, 1, 60 and 1,100 messages (past the allowance of 1,000 and the bundle's 50),
  // and one with messages but no conversation record.
  const int sizes[] = {0, 1, 60, 1100, 7};
  for (int c = 0; c < 5; ++c) {
    const std::string id = std::string(31, 'a') + std::to_string(c);
    if (c != 4) {
      auto& conv = st.conversations[id];
      conv.id = id;
      conv.title = "conversation " + std::to_string(c);
      conv.members = {"alice@zolt.test", "bob@zolt.test"};
      conv.active = true;
    }
    Message::List list;
    for (int m = 0; m < sizes[c]; ++m) list.push_back(shaped(m, id));
    st.messages.set(id, std::move(list));
  }
  return st;
}

std::string sha256_hex(crypto::ByteView b) {
  const auto d = crypto::sha256(b);
  return zolt_proto::hex_encode(crypto::ByteView(d.data(), d.size()));
}

// The plaintext without the digits of its `created` stamp, which the clock writes.
std::string without_created(const crypto::SecretBytes& plain) {
  std::string s(plain.begin(), plain.end());
  const std::string key = "\"created\":";
  const std::size_t at = s.find(key);
  if (at == std::string::npos) return s;
  std::size_t end = at + key.size();
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  return s.erase(at + key.size(), end - at - key.size());
}

TEST(ExportBytes, TheBackupOfAHistoryIsTheTextItWasWhenTheHistoryWasHeldWhole) {
  const State st = history();
  auto whole = export_plain(st);
  ASSERT_TRUE(whole) << whole.error().to_string();
  const std::string a = without_created(whole->plain);
  EXPECT_EQ(a.size(), 218261u);
  EXPECT_EQ(sha256_hex(crypto::view(a)), "ce804e15af41ee6464dff90a5e16a77fed8d5ad20cb0188b2e6ecad9ef810104");
  EXPECT_EQ(whole->digest, "CP52wmJ+N4sxW/1F1OPkdKur3q4GSn9rRoM8oAKKVjw=");
  // Cut to fit: the allowance halves, the newest of each conversation are kept.
  auto cut = export_plain(st, whole->plain.size() / 3);
  ASSERT_TRUE(cut) << cut.error().to_string();
  const std::string b = without_created(cut->plain);
  EXPECT_EQ(b.size(), 66866u);
  EXPECT_EQ(sha256_hex(crypto::view(b)), "f127cff57565e05da35cc0145a31820a9dbbaa864e94afafc08db5a223d694bb");
}

TEST(ExportBytes, TheLinkBundleOfAHistoryIsTheTextItWasWhenTheHistoryWasHeldWhole) {
  const State st = history();
  const crypto::SecretBytes json = link::bundle_json(st, 50);
  EXPECT_EQ(json.size(), 23978u);
  EXPECT_EQ(sha256_hex(json), "623ceed9ac7d0d1d600d79ca055ea174a2cef982c6e638146385ef8a85a054b0");
}

}  // namespace
}  // namespace zolt_client::backup
