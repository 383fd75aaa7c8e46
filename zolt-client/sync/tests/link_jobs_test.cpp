// The existing device's link jobs: the new device added to a few conversations per round, then
// the history bundle sealed in chunks into drops the new device can open.

#include "zolt_client/sync/link_jobs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "crypto/crypto.hpp"
#include "jsonrec/jsonrec.hpp"
#include "support.hpp"
#include "sync_support.hpp"
#include "zolt_client/base/lock_rule.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_core/conversation.hpp"
#include "zolt_drop/drop.hpp"
#include "zolt_proto/identity.hpp"
#include "zolt_testing/fork.hpp"

namespace {

using integration::Device;
using zolt_client::ClientEvent;
using zolt_client::Job;
namespace net = zolt_client::net;

// A group of the device alone, stored as an active conversation: its id.
std::string solo_group(const Device& d) {
  auto group = d.mls->core().create_conversation();
  EXPECT_TRUE(group);
  integration::add_active_conversation(d.state(), group->group_id());
  return zolt_proto::hex_encode(group->group_id());
}

struct NewDevice {
  Device device;
  zolt_drop::KeyPair drop;
};

Job job_for(const NewDevice& b, std::vector<std::string> todo) {
  Job job;
  job.device = b.device.id();
  job.b_public = zolt_proto::b64_encode(b.drop.public_bytes());
  job.link_id = zolt_client::link::new_link_id();
  job.total = todo.size();
  job.todo = std::move(todo);
  return job;
}

std::vector<ClientEvent> run(const Device& a) {
  // As the round's link step does: the lock released at the jobs' waits.
  std::lock_guard lock(a.handle.state->lock);
  zolt_client::ReleaseAtNetwork release(a.state());
  return zolt_client::sync::run_jobs(a.state(), a.client());
}

ClientEvent progress(const NewDevice& b, std::uint64_t done, std::uint64_t total) {
  return ClientEvent{ClientEvent::LinkProgress{b.device.id(), done, total}};
}
ClientEvent done(const NewDevice& b) {
  return ClientEvent{ClientEvent::LinkDone{b.device.id()}};
}

// What the new device finds in the drops of a link: the bundle's JSON, or what failed.
std::expected<std::string, std::string> collect_bundle(const Device& a, const zolt_drop::KeyPair& key,
                                                       std::string_view link_id) {
  auto http = net::anonymous_http_client();
  if (!http) return std::unexpected(http.error().to_string());
  std::string json;
  std::uint16_t count = 1;
  for (std::uint16_t i = 0; i < count; ++i) {
    net::HttpRequest get;
    get.url = a.client().base_url() + "/v1/drops/" + zolt_client::sync::bundle_drop_id(link_id, i);
    auto reply = http->send(get);
    if (!reply || reply->status != 200)
      return std::unexpected("chunk " + std::to_string(i) + " is not there");
    auto opened = zolt_drop::open(key, reply->body, zolt_client::now_ms() / 1000);
    if (!opened) return std::unexpected(opened.error().to_string());
    auto chunk = zolt_client::sync::parse_chunk(*opened, i);
    if (!chunk) return std::unexpected(chunk.error().to_string());
    count = chunk->first;
    json.append(chunk->second.begin(), chunk->second.end());
  }
  return json;
}

class LinkJobs : public integration::SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string ann = server->new_account("ann");
    a = integration::enroll_or_fail(*server, ann, "laptop");
    auto drop = zolt_drop::KeyPair::generate();
    ASSERT_TRUE(drop);
    b.emplace(NewDevice{integration::enroll_or_fail(*server, ann, "desk", 20), std::move(*drop)});
    ASSERT_TRUE(a.handle.state && b->device.handle.state);
  }

  // The new device's round: it joins whatever Welcomes wait for it.
  void round_of(const Device& d) {
    zolt_client::RoundParts parts;
    parts.process_group_message = integration::process_with_engine;
    auto events = zolt_client::sync_round(d.handle, 0, parts);
    ASSERT_TRUE(events) << events.error().to_string();
  }

  Device a;
  std::optional<NewDevice> b;
};

TEST_F(LinkJobs, FiveConversationsPerRoundThenTheBundle) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(solo_group(a));
  std::sort(ids.begin(), ids.end());
  a.state().link.add_job(job_for(*b, ids));

  EXPECT_EQ(run(a), std::vector<ClientEvent>{progress(*b, 5, 12)});
  EXPECT_EQ(run(a), std::vector<ClientEvent>{progress(*b, 10, 12)});
  // a restart keeps the progress
  auto again = integration::reopen(a);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->state().link.jobs.size(), 1u);
  EXPECT_EQ(again->state().link.jobs[0].todo.size(), 2u);
  EXPECT_EQ(run(*again), (std::vector<ClientEvent>{progress(*b, 12, 12), done(*b)}));
  EXPECT_TRUE(again->state().link.jobs.empty());
  EXPECT_TRUE(integration::reopen(*again)->state().link.jobs.empty());

  round_of(b->device);
  for (const auto& id : ids) {
    ASSERT_TRUE(b->device.state().conversations.contains(id)) << id;
    auto group = again->state().mls->conversation(*zolt_proto::hex_decode(id));
    ASSERT_TRUE(group);
    EXPECT_EQ((*group)->members(), (std::vector<std::string>{b->device.id(), again->id()}));
  }
}

TEST_F(LinkJobs, MembersAreToldAndConversationsThatCannotBeHadAreGivenUp) {
  const std::string ann = zolt_proto::user_id_of(a.id()).value();
  Device bob = integration::enroll_or_fail(*server, server->new_account("bob"), "phone");
  const std::string shared = zolt_proto::hex_encode(integration::invite(a, {&bob}));
  round_of(bob);
  for (int i = 0; i < 60; ++i) {
    zolt_client::Message m;
    m.id = "m" + std::to_string(i);
    m.body = "text " + std::to_string(i);
    a.state().messages.append(shared, m);
  }
  const std::string unknown(32, 'a');
  Job job = job_for(*b, {"not hex", unknown, shared});
  a.state().link.add_job(job);

  EXPECT_EQ(run(a), (std::vector<ClientEvent>{progress(*b, 3, 3), done(*b)}));

  // the other member processes the commit, the new device joins
  EXPECT_EQ(integration::waiting(*server, bob), 1u);
  round_of(bob);
  EXPECT_EQ(bob.state().conversations.at(shared).members,
            (std::vector<std::string>{ann, bob.state().my_user_id()}));
  auto bob_group = bob.state().mls->conversation(*zolt_proto::hex_decode(shared));
  ASSERT_TRUE(bob_group);
  EXPECT_EQ((*bob_group)->members().size(), 3u);
  round_of(b->device);
  ASSERT_TRUE(b->device.state().conversations.contains(shared));
  EXPECT_FALSE(b->device.state().conversations.contains(unknown));

  // the bundle: the last 50 messages of the conversation, opened with the new device's key
  auto json = collect_bundle(a, b->drop, job.link_id);
  ASSERT_TRUE(json) << json.error();
  auto bundle = jsonrec::from_str<zolt_client::Bundle>(*json);
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_TRUE(bundle->conversations.contains(shared));
  ASSERT_EQ(bundle->messages.at(shared).size(), 50u);
  EXPECT_EQ(bundle->messages.at(shared).front().body, "text 10");
  EXPECT_EQ(bundle->messages.at(shared).back().body, "text 59");

  // a device that is already a member counts as done without any request
  a.state().link.add_job(job_for(*b, {shared}));
  EXPECT_EQ(run(a), (std::vector<ClientEvent>{progress(*b, 1, 1), done(*b)}));
  EXPECT_EQ(integration::waiting(*server, bob), 0u);
  EXPECT_EQ(integration::waiting(*server, b->device), 0u);
}

TEST_F(LinkJobs, ARefusedCommitIsTriedAgainNextRoundAndAFailedBundleInFull) {
  const std::string first = solo_group(a), second = solo_group(a);
  Job job = job_for(*b, first < second ? std::vector{first, second} : std::vector{second, first});
  a.state().link.add_job(job);

  server->fault({{"path", "/v1/send"}, {"status", 409}});
  EXPECT_EQ(run(a), std::vector<ClientEvent>{progress(*b, 0, 2)});
  ASSERT_EQ(a.state().link.jobs.size(), 1u);
  EXPECT_EQ(a.state().link.jobs[0].todo, job.todo);

  // every conversation added, but the bundle's one chunk refused
  server->fault(
      {{"path", "/v1/drops/" + zolt_client::sync::bundle_drop_id(job.link_id, 0)}, {"status", 503}});
  EXPECT_EQ(run(a), std::vector<ClientEvent>{progress(*b, 2, 2)});
  ASSERT_EQ(a.state().link.jobs.size(), 1u);
  EXPECT_FALSE(a.state().link.jobs[0].bundle_sent);

  EXPECT_EQ(run(a), (std::vector<ClientEvent>{progress(*b, 2, 2), done(*b)}));
  EXPECT_TRUE(a.state().link.jobs.empty());
  EXPECT_TRUE(collect_bundle(a, b->drop, job.link_id));
  // a chunk already stored by another export is not this bundle: the job fails visibly
  a.state().link.add_job(job_for(*b, {}));
  a.state().link.jobs[0].link_id = job.link_id;
  EXPECT_EQ(run(a), (std::vector<ClientEvent>{progress(*b, 0, 0)}));
  EXPECT_EQ(a.state().link.jobs.size(), 1u);
}

// A bundle of two chunks whose second upload fails: the retry, after the history changed, sends
// the bytes of the first attempt, so the new device never gets a bundle spliced from two exports.
TEST_F(LinkJobs, ARetriedBundleSendsTheBytesOfItsFirstAttempt) {
  const std::string id = solo_group(a);
  zolt_client::Message::List list;
  for (int n = 0; n < 30; ++n) {
    zolt_client::Message m;
    m.id = zolt_client::random_hex(8);
    m.from = a.id();
    m.ts = 1000 + static_cast<std::uint64_t>(n);
    m.body = std::string(10'000, static_cast<char>('a' + n % 26));
    list.push_back(std::move(m));
  }
  a.state().messages.set(id, list);
  std::vector<std::string> first_bodies;
  for (const auto& m : list) first_bodies.push_back(m.body);
  Job job = job_for(*b, {});
  a.state().link.add_job(job);
  server->fault(
      {{"path", "/v1/drops/" + zolt_client::sync::bundle_drop_id(job.link_id, 1)}, {"status", 503}});
  EXPECT_EQ(run(a), std::vector<ClientEvent>{progress(*b, 0, 0)});
  a.state().messages.rewrite(id, [](auto& l) { l[0].body = "changed in between"; });

  // the first chunk is answered 409 now: stored, since its drop holds exactly its bytes
  EXPECT_EQ(run(a), (std::vector<ClientEvent>{progress(*b, 0, 0), done(*b)}));
  auto json = collect_bundle(a, b->drop, job.link_id);
  ASSERT_TRUE(json) << json.error();
  auto bundle = zolt_client::Bundle::from_str(*json);
  ASSERT_TRUE(bundle) << "the chunks are of two exports";
  std::vector<std::string> bodies;
  for (const auto& m : bundle->messages.at(id)) bodies.push_back(m.body);
  EXPECT_EQ(bodies, first_bodies) << "the chunks are of two exports";
}

// A chunk's drop that holds other bytes than this bundle's is never counted as delivered.
TEST_F(LinkJobs, ADropHoldingOtherBytesFailsTheBundle) {
  Job job = job_for(*b, {});
  a.state().link.add_job(job);
  auto other = zolt_drop::seal(b->drop.public_bytes(), crypto::view(std::string("not this bundle")),
                               zolt_client::now_ms() / 1000 + 600);
  ASSERT_TRUE(other);
  ASSERT_TRUE(
      net::put_drop(a.client().base_url(), zolt_client::sync::bundle_drop_id(job.link_id, 0), *other, 600));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(run(a), std::vector<ClientEvent>{progress(*b, 0, 0)});
    ASSERT_EQ(a.state().link.jobs.size(), 1u);
    EXPECT_FALSE(a.state().link.jobs[0].bundle_sent);
  }
}

// The server takes the commit that adds the new device but its answer is lost: the job keeps
// the conversation, and the next round (after a restart here) sends the same commit again and
// then the Welcome. With another member in the conversation it gets the commit once; a device
// alone in its conversation gets nothing back in its own inbox.
TEST_F(LinkJobs, TheWelcomeFollowsACommitWhoseAnswerWasLost) {
  Device bob = integration::enroll_or_fail(*server, server->new_account("bob"), "phone");
  const std::string shared = zolt_proto::hex_encode(integration::invite(a, {&bob}));
  round_of(bob);
  const std::string alone = solo_group(a);
  for (const std::string& id : {shared, alone}) {
    SCOPED_TRACE(id == shared ? "with another member" : "alone");
    a.state().link.add_job(job_for(*b, {id}));
    server->fault({{"path", "/v1/send"}, {"action", "cut_body"}});
    EXPECT_EQ(run(a), std::vector<ClientEvent>{progress(*b, 0, 1)});
    EXPECT_EQ(integration::waiting(*server, b->device), 0u);

    auto again = integration::reopen(a);
    ASSERT_TRUE(again) << again.error();
    a = std::move(*again);
    ASSERT_EQ(a.state().link.jobs.size(), 1u);
    EXPECT_EQ(run(a), (std::vector<ClientEvent>{progress(*b, 1, 1), done(*b)}));
    EXPECT_TRUE(a.state().link.jobs.empty());
    EXPECT_EQ(integration::waiting(*server, b->device), 1u);
    EXPECT_EQ(integration::waiting(*server, a), 0u);
    round_of(b->device);
    ASSERT_TRUE(b->device.state().conversations.contains(id));
    auto joined = b->device.state().mls->conversation(*zolt_proto::hex_decode(id));
    auto mine = a.state().mls->conversation(*zolt_proto::hex_decode(id));
    ASSERT_TRUE(joined && mine);
    EXPECT_EQ((*joined)->epoch(), (*mine)->epoch());
    EXPECT_EQ((*joined)->members(), (*mine)->members());
  }
  EXPECT_EQ(integration::waiting(*server, bob), 1u);
  round_of(bob);
  auto bobs = bob.state().mls->conversation(*zolt_proto::hex_decode(shared));
  ASSERT_TRUE(bobs);
  EXPECT_EQ((*bobs)->members().size(), 3u);
}

// The round's link step and the other member's round that applies its commit wait on the
// network without the client-state lock: the key claim, the commit and Welcome, the bundle's
// drops, and the checks of the new member's device.
TEST_F(LinkJobs, TheRoundsLinkStepAndTheCommitsItemWaitWithoutTheLock) {
  Device bob = integration::enroll_or_fail(*server, server->new_account("bob"), "phone");
  const std::string shared = zolt_proto::hex_encode(integration::invite(a, {&bob}));
  round_of(bob);
  Job job = job_for(*b, {shared});
  a.state().link.add_job(job);
  ASSERT_TRUE(a.state().save());

  const std::uint64_t before = zolt_client::lock_rule::waits_under_lock();
  auto linked = zolt_client::sync_round(a.handle, 0, zolt_client::standard_round());
  ASSERT_TRUE(linked) << linked.error().to_string();
  EXPECT_NE(std::find(linked->begin(), linked->end(), done(*b)), linked->end());
  EXPECT_TRUE(a.state().link.jobs.empty());
  auto applied = zolt_client::sync_round(bob.handle, 0, zolt_client::standard_round());
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(zolt_client::lock_rule::waits_under_lock(), before)
      << "waited with the lock held: " << zolt_client::lock_rule::last_wait_under_lock();

  auto bobs = bob.state().mls->conversation(*zolt_proto::hex_decode(shared));
  ASSERT_TRUE(bobs);
  EXPECT_EQ((*bobs)->members().size(), 3u);
  round_of(b->device);
  EXPECT_TRUE(b->device.state().conversations.contains(shared));
  EXPECT_TRUE(collect_bundle(a, b->drop, job.link_id));
}

// The process ends (SIGKILL) while the bundle is on its way, after the new device was added and
// the commit saved: the restarted device still holds the job and owes the bundle, and the new
// device gets its Welcome once.
TEST_F(LinkJobs, AProcessKilledInTheMiddleOfAJobKeepsItForTheRestart) {
  const std::string id = solo_group(a);
  Job job = job_for(*b, {id});
  a.state().link.add_job(job);
  ASSERT_TRUE(a.state().save());
  server->fault({{"path", "/v1/drops/" + zolt_client::sync::bundle_drop_id(job.link_id, 0)},
                 {"action", "delay"},
                 {"delay_ms", 30'000}});
  const pid_t pid = zolt_testing::fork_when_quiet();
  if (pid == 0) {
    auto child = integration::reopen(a);
    if (!child) ::_exit(3);
    (void)run(*child);
    ::_exit(4);
  }
  ASSERT_GT(pid, 0);
  // The bundle is on its way once its deposit has met the delay (the rule is used up): the commit
  // and the Welcome were sent, and the state saved after their answers, before it. The Welcome
  // reaching the inbox is too early a mark: a kill before its answer is saved leaves it kept, and
  // the restart rightly sends it again.
  auto delaying = [&] {
    auto rules = server->admin("GET", "/faults");
    return rules && (*rules)["faults"].empty();
  };
  for (int i = 0; i < 1200 && !delaying(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the step ended before it was killed";
  server->clear_faults();  // still there when the step never reached the deposit
  ASSERT_EQ(integration::waiting(*server, b->device), 1u);

  auto restarted = integration::reopen(a);
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_EQ(restarted->state().link.jobs.size(), 1u);
  EXPECT_FALSE(restarted->state().link.jobs[0].bundle_sent);
  EXPECT_EQ(run(*restarted), (std::vector<ClientEvent>{progress(*b, 1, 1), done(*b)}));
  EXPECT_TRUE(restarted->state().link.jobs.empty());
  EXPECT_EQ(integration::waiting(*server, b->device), 1u);  // no second Welcome
  round_of(b->device);
  EXPECT_TRUE(b->device.state().conversations.contains(id));
  EXPECT_TRUE(collect_bundle(*restarted, b->drop, job.link_id));
}

TEST(LinkChunks, HeaderAndOrder) {
  const crypto::Bytes piece = crypto::to_bytes("abc");
  auto plain = zolt_client::sync::chunk_plaintext(1, 2, piece);
  EXPECT_EQ(crypto::Bytes(plain.begin(), plain.end()), (crypto::Bytes{0, 1, 0, 2, 'a', 'b', 'c'}));
  auto read = zolt_client::sync::parse_chunk(plain, 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, 2);
  EXPECT_EQ(crypto::Bytes(read->second.begin(), read->second.end()), piece);

  struct Case {
    crypto::Bytes chunk;
    std::uint16_t expected;
    const char* error;
  } cases[] = {
      {{0, 0, 1}, 0, "protocol: link bundle chunk"},
      {{0, 0, 0, 65}, 0, "protocol: link bundle order"},  // more than 64
      {{0, 0, 0, 0}, 0, "protocol: link bundle order"},   // none
      {{0, 2, 0, 2}, 2, "protocol: link bundle order"},   // index equal to the count
      {{0, 1, 0, 3}, 2, "protocol: link bundle order"},   // not the one expected
  };
  for (const auto& c : cases) {
    auto r = zolt_client::sync::parse_chunk(c.chunk, c.expected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_TRUE(zolt_client::sync::parse_chunk(crypto::Bytes{0, 63, 0, 64}, 63));

  // chunk 10 of a link: the hash of the label, the link id and the index in decimal
  const std::string id(64, 'e');
  EXPECT_EQ(zolt_client::sync::bundle_drop_id(id, 10),
            zolt_proto::hex_encode(crypto::sha256(crypto::view("ZOLT-LINK-BUNDLE-v1:" + id + ":10"))));
  EXPECT_NE(zolt_client::sync::bundle_drop_id(id, 1), zolt_client::sync::bundle_drop_id(id, 10));
}

zolt_client::Message message_of(std::size_t bytes, int n) {
  zolt_client::Message m;
  m.id = "m" + std::to_string(n);
  m.body = std::string(bytes, 'x');
  return m;
}

TEST(LinkBundle, TooLargeBundlesLoseTheirOlderMessages) {
  zolt_client::Bundle bundle;
  bundle.conversations["c1"].id = "c1";
  for (int i = 0; i < 130; ++i) bundle.messages["c1"].push_back(message_of(100'000, i));
  bundle.messages["c2"].push_back(message_of(10, 0));
  auto json = zolt_client::sync::fitting_bundle_json(bundle);
  ASSERT_FALSE(json.empty());
  EXPECT_LE(json.size(), zolt_client::sync::kMaxBundle);
  auto read = jsonrec::from_json<zolt_client::Bundle>(json);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->messages.at("c1").size(), 65u);  // the newer half
  EXPECT_EQ(read->messages.at("c1").front().id, "m65");
  EXPECT_EQ(read->messages.at("c2").size(), 1u);

  // one message that alone is too large: every message goes, the rest stays
  zolt_client::Bundle huge;
  huge.conversations["c1"].id = "c1";
  huge.messages["c1"].push_back(message_of(zolt_client::sync::kMaxBundle, 0));
  auto cut = zolt_client::sync::fitting_bundle_json(huge);
  ASSERT_FALSE(cut.empty());
  auto kept = jsonrec::from_json<zolt_client::Bundle>(cut);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->messages.empty());
  EXPECT_TRUE(kept->conversations.contains("c1"));
}

}  // namespace
