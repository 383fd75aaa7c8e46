// The MLS key store's rows follow the engine by the entries it changed: a commit reads and writes
// those alone, and a restart reads exactly the store the engine would export whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.hpp"
#include "mls/group.hpp"
#include "mls/key_store.hpp"
#include "signed_in.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_testing/fork.hpp"

namespace zolt_client {
namespace {

namespace fs = std::filesystem;

using state_test::message;

crypto::ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The engine as a save reaches it, counting the bytes of its key store the save takes out of it
// (a whole export, or the entries changed), and refusing them on demand.
class CountedMls final : public MlsAccess {
 public:
  explicit CountedMls(std::shared_ptr<MlsAccess> inner) : inner_(std::move(inner)) {}

  mutable std::size_t taken = 0;
  bool refuse = false;

  std::expected<std::unique_ptr<MlsConversation>, MlsError> conversation(crypto::ByteView id) override {
    return inner_->conversation(id);
  }
  crypto::Bytes signature_public_key() const override { return inner_->signature_public_key(); }
  std::expected<crypto::SecretBytes, MlsError> export_state() const override {
    if (refuse) return std::unexpected(MlsError("mls: store export failed"));
    auto got = inner_->export_state();
    if (got) taken += got->size();
    return got;
  }
  std::expected<std::optional<MlsStoreChanges>, MlsError> store_changes(
      std::optional<MlsStoreMark> since) const override {
    if (refuse) return std::unexpected(MlsError("mls: store export failed"));
    auto got = inner_->store_changes(since);
    if (got && *got)
      for (const auto& [k, v] : (*got)->changed) taken += k.size() + (v ? v->size() : 0);
    return got;
  }
  void store_changes_saved(MlsStoreMark mark) override { inner_->store_changes_saved(mark); }
  std::optional<MlsStoreMark> store_origin() const override { return inner_->store_origin(); }
  std::expected<std::unique_ptr<MlsConversation>, MlsError> create_conversation(
      std::optional<crypto::ByteView> id) override {
    return inner_->create_conversation(id);
  }
  std::expected<std::unique_ptr<MlsConversation>, MlsError> join(crypto::ByteView welcome) override {
    return inner_->join(welcome);
  }
  std::expected<void, MlsError> forget_conversation(const MlsConversation& group) override {
    return inner_->forget_conversation(group);
  }
  std::expected<crypto::Bytes, MlsError> key_package() override { return inner_->key_package(); }
  MlsMessageKind message_kind(crypto::ByteView m) const override { return inner_->message_kind(m); }
  std::expected<MlsCheckedKeyPackage, MlsError> check_key_package(crypto::ByteView b) const override {
    return inner_->check_key_package(b);
  }
  std::optional<crypto::SecretBytes> client_record(std::string_view name) const override {
    return inner_->client_record(name);
  }
  std::expected<void, MlsError> put_client_record(std::string_view name, crypto::ByteView value) override {
    return inner_->put_client_record(name, value);
  }
  void erase_client_record(std::string_view name) override { inner_->erase_client_record(name); }

 private:
  std::shared_ptr<MlsAccess> inner_;
};

// A restored engine, counted.
MlsRestoreWithKey counted_engine() {
  return [](std::string_view id, crypto::ByteView key,
            crypto::ByteView blob) -> std::expected<std::shared_ptr<MlsAccess>, MlsError> {
    auto r = CoreMls::restore(id, key, blob);
    if (!r) return std::unexpected(r.error());
    return std::shared_ptr<MlsAccess>(std::make_shared<CountedMls>(*r));
  };
}

// The stored rows as an engine over them reads them, counting the keys read.
class CountedRows final : public MlsStoreRows {
 public:
  explicit CountedRows(std::shared_ptr<MlsStoreRows> inner) : inner_(std::move(inner)) {}
  std::vector<std::string> read_keys;
  std::expected<std::optional<crypto::SecretBytes>, MlsError> read(crypto::ByteView key) override {
    read_keys.emplace_back(key.begin(), key.end());
    return inner_->read(key);
  }
  std::expected<void, MlsError> for_each(
      const std::function<void(crypto::ByteView, crypto::ByteView)>& visit) override {
    return inner_->for_each(visit);
  }

 private:
  std::shared_ptr<MlsStoreRows> inner_;
};

// A restored engine over the rows, counted, its reads counted too.
MlsRestoreOverRows counted_engine_over_rows(std::shared_ptr<CountedRows>* rows) {
  return [rows](std::string_view id, crypto::ByteView key,
                std::shared_ptr<MlsStoreRows> stored) -> std::expected<std::shared_ptr<MlsAccess>, MlsError> {
    auto counted = std::make_shared<CountedRows>(std::move(stored));
    if (rows) *rows = counted;
    auto r = CoreMls::restore(id, key, std::shared_ptr<MlsStoreRows>(counted));
    if (!r) return std::unexpected(r.error());
    return std::shared_ptr<MlsAccess>(std::make_shared<CountedMls>(*r));
  };
}

class MlsRows : public state_test::SignedIn {
 protected:
  MlsRows() : SignedIn("zolt-mlsrows") {}
  void SetUp() override {
    sign_in();
    if (HasFatalFailure()) return;
    counted_ = std::make_shared<CountedMls>(st_.mls);
    st_.mls = counted_;
    st_.messages.append("c1", message("m0", 1'700'000'000'000));
  }

  // The key store the folder's database holds, as a state file of it would.
  std::string stored_store() {
    auto plain = read_saved_state(StateFile::create(dir_, vault_));
    EXPECT_TRUE(plain.has_value() && *plain);
    if (!plain || !*plain) return {};
    auto parts = split_state_plaintext(**plain);
    EXPECT_TRUE(parts.has_value());
    return parts ? std::string(parts->mls_store.begin(), parts->mls_store.end()) : std::string();
  }
  std::string live_store() {
    auto blob = st_.mls->export_state();
    EXPECT_TRUE(blob.has_value());
    return blob ? std::string(blob->begin(), blob->end()) : std::string();
  }
  // A restart: the state the folder holds, its engine counted; over the stored rows, read as it
  // needs them, or from the whole store.
  void restart(bool over_rows = false) {
    auto back = over_rows ? restore_saved_state(StateFile::create(dir_, vault_), counted_engine(),
                                                counted_engine_over_rows(&rows_))
                          : restore_saved_state(StateFile::create(dir_, vault_), counted_engine());
    ASSERT_TRUE(back.has_value() && *back) << (back ? "nothing stored" : back.error().to_string());
    st_ = std::move(**back);
    counted_ = std::dynamic_pointer_cast<CountedMls>(st_.mls);
    ASSERT_TRUE(counted_);
  }

  std::shared_ptr<CountedMls> counted_;
  std::shared_ptr<CountedRows> rows_;
};

// What a commit takes out of the key store follows what changed in it, not how many groups it
// holds: nothing for a commit of messages alone, one record's bytes for one record.
TEST_F(MlsRows, ACommitTakesOutOfTheKeyStoreOnlyWhatChanged) {
  struct Taken {
    std::size_t store = 0, text = 0, record = 0, restarted_text = 0;
  };
  const std::string record(100, 'r');
  auto work = [&](int groups) -> Taken {
    Taken t;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_);
    st_ = State();
    sign_in();
    counted_ = std::make_shared<CountedMls>(st_.mls);
    st_.mls = counted_;
    for (int i = 0; i < groups; ++i) EXPECT_TRUE(st_.mls->create_conversation(std::nullopt).has_value());
    st_.messages.append("c1", message("m0", 1'700'000'000'000));
    EXPECT_TRUE(st_.save());
    t.store = live_store().size();
    counted_->taken = 0;
    st_.messages.append("c1", message("m1", 1'700'000'000'001));
    EXPECT_TRUE(st_.save());
    t.text = counted_->taken;
    counted_->taken = 0;
    EXPECT_TRUE(st_.mls->put_client_record("kept", view(record)));
    EXPECT_TRUE(st_.save());
    t.record = counted_->taken;
    restart();
    counted_->taken = 0;
    st_.messages.append("c1", message("m2", 1'700'000'000'002));
    EXPECT_TRUE(st_.save());
    t.restarted_text = counted_->taken;
    EXPECT_EQ(stored_store(), live_store());
    return t;
  };
  const Taken few = work(2);
  const Taken many = work(30);
  ASSERT_GT(many.store, 4 * few.store) << "the store grows with its groups";
  EXPECT_EQ(few.text, 0u);
  EXPECT_EQ(many.text, 0u) << "a commit of a text alone, store of " << many.store << " bytes";
  EXPECT_EQ(few.restarted_text, 0u);
  EXPECT_EQ(many.restarted_text, 0u) << "the first commit after a restart";
  // The record's key and value.
  EXPECT_EQ(few.record, many.record);
  EXPECT_LT(many.record, record.size() + 64) << "store of " << many.store << " bytes";
}

// Random changes of the engine's store and commits, some refused by the database or by the
// engine (their transaction rolled back), the engine now and then replaced or the device
// restarted: after every commit the database holds exactly the store the engine exports whole.
TEST_F(MlsRows, TheRowsAlwaysHoldTheStoreAsExportedWhole) {
  std::mt19937 rng(4949);
  std::vector<crypto::Bytes> groups;
  int texts = 0, commits = 0, failed = 0;
  ASSERT_TRUE(st_.save());
  auto random_bytes = [&](std::size_t n) {
    crypto::Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string name = "r" + std::to_string(rng() % 12);
    switch (rng() % 14) {
      case 0:
      case 1: {
        const crypto::Bytes value = random_bytes(rng() % 300);
        ASSERT_TRUE(st_.mls->put_client_record(name, value));
        break;
      }
      case 2:
        st_.mls->erase_client_record(name);
        break;
      case 3:
        if (groups.size() < 10) {
          auto g = st_.mls->create_conversation(std::nullopt);
          ASSERT_TRUE(g.has_value());
          groups.push_back((*g)->group_id());
        }
        break;
      case 4:
        if (!groups.empty()) {
          auto g = st_.mls->conversation(groups[rng() % groups.size()]);
          ASSERT_TRUE(g.has_value());
          EXPECT_TRUE((*g)->encrypt(random_bytes(40)).has_value());
        }
        break;
      case 5:
        if (!groups.empty()) {
          const std::size_t at = rng() % groups.size();
          auto g = st_.mls->conversation(groups[at]);
          ASSERT_TRUE(g.has_value());
          ASSERT_TRUE(st_.mls->forget_conversation(**g));
          groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      case 6:
        ASSERT_TRUE(st_.mls->key_package().has_value());
        break;
      case 7:
        st_.messages.append("c1", message("t" + std::to_string(texts++), 1'700'000'000'000 + step));
        break;
      case 8: {
        // Refused by the database after its rows were written: rolled back.
        st_.file->fail_saves(true);
        EXPECT_FALSE(st_.save());
        st_.file->fail_saves(false);
        ++failed;
        break;
      }
      case 9:
        // Refused by the engine before anything was written.
        counted_->refuse = true;
        EXPECT_FALSE(st_.save());
        counted_->refuse = false;
        ++failed;
        break;
      case 10:
        if (rng() % 8 == 0) {
          // Another engine over the same store (a restore of its own export): nothing it can tell
          // of its changes describes the rows.
          auto blob = st_.mls->export_state();
          ASSERT_TRUE(blob.has_value());
          auto again = CoreMls::restore(st_.device_id, st_.mls->signature_public_key(), *blob);
          ASSERT_TRUE(again.has_value());
          counted_ = std::make_shared<CountedMls>(*again);
          st_.mls = counted_;
        } else if (rng() % 8 == 1) {
          // Replaced by the last commit, read again (over the rows, or whole).
          ASSERT_TRUE(st_.save());
          restart(rng() % 2 == 0);
          if (HasFatalFailure()) return;
        }
        break;
      default:
        ASSERT_TRUE(st_.save());
        ++commits;
        ASSERT_TRUE(stored_store() == live_store()) << "after commit " << commits;
        break;
    }
  }
  ASSERT_TRUE(st_.save());
  const std::string live = live_store();
  EXPECT_TRUE(stored_store() == live);
  restart();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(live_store() == live) << "the restarted engine's store";
  restart(true);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(live_store() == live) << "the engine restarted over the rows";
  EXPECT_GT(commits, 50);
  EXPECT_GT(failed, 20);
}

// A start over the rows reads the signature key alone, not one group; a group is read when it is
// asked for, and what it changes is saved and read back after the next start.
TEST_F(MlsRows, AStartOverTheRowsReadsNoGroupUntilAskedFor) {
  std::vector<crypto::Bytes> groups;
  for (int i = 0; i < 6; ++i) {
    auto g = st_.mls->create_conversation(std::nullopt);
    ASSERT_TRUE(g.has_value());
    groups.push_back((*g)->group_id());
  }
  ASSERT_TRUE(st_.mls->put_client_record("kept", view("a record")));
  ASSERT_TRUE(st_.save());
  restart(true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(rows_);
  EXPECT_EQ(rows_->read_keys.size(), 1u) << "the signature key";
  const std::string id(groups[3].begin(), groups[3].end());
  auto names = [&](const std::vector<std::string>& keys) {
    return std::count_if(keys.begin(), keys.end(),
                         [&](const std::string& k) { return k.find(id) != std::string::npos; });
  };
  EXPECT_EQ(names(rows_->read_keys), 0);

  auto g = st_.mls->conversation(groups[3]);
  ASSERT_TRUE(g.has_value()) << g.error().text;
  EXPECT_GT(names(rows_->read_keys), 0);
  const std::uint64_t epoch = (*g)->epoch();
  auto commit = (*g)->self_update();
  ASSERT_TRUE(commit.has_value()) << commit.error().text;
  ASSERT_TRUE((*g)->merge_pending());
  auto other = st_.mls->conversation(groups[1]);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(st_.mls->forget_conversation(**other));
  st_.mls->erase_client_record("kept");
  ASSERT_TRUE(st_.save());
  EXPECT_TRUE(stored_store() == live_store());

  restart(true);
  ASSERT_FALSE(HasFatalFailure());
  auto again = st_.mls->conversation(groups[3]);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ((*again)->epoch(), epoch + 1);
  EXPECT_FALSE(st_.mls->conversation(groups[1]).has_value());
  EXPECT_FALSE(st_.mls->client_record("kept"));
}

// A device whose database holds a group in the form written before its tree had records of its
// own (the whole group in its record, no node or stamp records) starts over the rows: the group
// loads, reads and makes messages and commits, is written in the form of now at its first change,
// and reads back so after the next start.
TEST_F(MlsRows, AGroupStoredInTheOldFormOpensOverTheRowsAndIsWrittenAnew) {
  auto made = st_.mls->create_conversation(std::nullopt);
  ASSERT_TRUE(made.has_value());
  const crypto::Bytes id = (*made)->group_id();
  auto bob_engine = CoreMls::create("bob@home.test/phone");
  ASSERT_TRUE(bob_engine.has_value());
  auto package = (*bob_engine)->key_package();
  ASSERT_TRUE(package.has_value());
  auto added = (*made)->add_members({*package});
  ASSERT_TRUE(added.has_value() && added->welcome) << (added ? "no welcome" : added.error().text);
  ASSERT_TRUE((*made)->merge_pending());
  auto bob = (*bob_engine)->join(*added->welcome);
  ASSERT_TRUE(bob.has_value()) << bob.error().text;
  made->reset();
  ASSERT_TRUE(st_.save());

  // The group's rows as the store held them before, its record of the first version in place.
  const std::string group_key = [&] {
    const crypto::Bytes k = mls::group_record_key(id);
    return std::string(k.begin(), k.end());
  }();
  const std::string id_text(id.begin(), id.end());
  auto of_group = [&](const std::string& key) {
    return key == group_key ||
           (key.find(id_text) != std::string::npos &&
            (key.starts_with("mls/node/") || key.starts_with("mls/stamp/") || key.starts_with("mls/epoch/")));
  };
  auto rows_of_group = [&]() {
    std::map<std::string, std::string> out;
    auto c = side();
    if (!c) return out;
    auto all = c->prepare("SELECT key, value FROM mls");
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    for (;;) {
      auto row = all->step();
      EXPECT_TRUE(row.has_value());
      if (!row || !*row) break;
      const crypto::ByteView k = all->blob(0), v = all->blob(1);
      std::string key(k.begin(), k.end());
      if (of_group(key)) out.emplace(std::move(key), std::string(v.begin(), v.end()));
    }
    return out;
  };
  {
    const auto now = rows_of_group();
    ASSERT_TRUE(now.contains(group_key));
    ASSERT_EQ(now.at(group_key)[1], 3) << "the group's record of now";
    mls::MemoryKeyStore store;
    for (const auto& [k, v] : now) ASSERT_TRUE(store.put(view(k), view(v)));
    auto group = mls::Group::load(store, id);
    ASSERT_TRUE(group && *group) << (group ? "not there" : group.error().text);
    const crypto::Bytes whole = (*group)->serialize();
    ASSERT_EQ(whole[1], 1);
    auto c = side();
    ASSERT_TRUE(c);
    for (const auto& [k, v] : now) {
      auto del = c->prepare("DELETE FROM mls WHERE key = ?");
      ASSERT_TRUE(del.has_value());
      ASSERT_TRUE(del->bind_blob(1, view(k)).run());
    }
    auto put = c->prepare("INSERT INTO mls(key, value) VALUES(?, ?)");
    ASSERT_TRUE(put.has_value());
    ASSERT_TRUE(put->bind_blob(1, view(group_key)).bind_blob(2, whole).run());
  }
  ASSERT_EQ(rows_of_group().size(), 1u);

  restart(true);
  ASSERT_FALSE(HasFatalFailure());
  auto alice = st_.mls->conversation(id);
  ASSERT_TRUE(alice.has_value()) << alice.error().text;
  auto text = (*bob)->encrypt(view("to the old form"));
  ASSERT_TRUE(text.has_value());
  auto read = (*alice)->process(*text);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(std::string(read->plaintext.begin(), read->plaintext.end()), "to the old form");
  auto bobs = (*bob)->self_update();
  ASSERT_TRUE(bobs.has_value());
  auto in = (*alice)->process(bobs->commit);
  ASSERT_TRUE(in.has_value()) << in.error().text;
  ASSERT_TRUE((*bob)->merge_pending());
  alice->reset();
  ASSERT_TRUE(st_.save());
  {
    const auto now = rows_of_group();
    ASSERT_TRUE(now.contains(group_key));
    EXPECT_EQ(now.at(group_key)[1], 3) << "written in the form of now";
    EXPECT_EQ(
        std::count_if(now.begin(), now.end(), [](const auto& e) { return e.first.starts_with("mls/node/"); }),
        3)
        << "a node record for each of the tree's three nodes";
  }

  restart(true);
  ASSERT_FALSE(HasFatalFailure());
  alice = st_.mls->conversation(id);
  ASSERT_TRUE(alice.has_value()) << alice.error().text;
  EXPECT_EQ((*alice)->epoch(), (*bob)->epoch());
  auto update = (*alice)->self_update();
  ASSERT_TRUE(update.has_value()) << update.error().text;
  auto taken = (*bob)->process(update->commit);
  ASSERT_TRUE(taken.has_value()) << taken.error().text;
  ASSERT_TRUE((*alice)->merge_pending());
  auto mine = (*alice)->encrypt(view("after the upgrade"));
  ASSERT_TRUE(mine.has_value());
  auto got = (*bob)->process(*mine);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(std::string(got->plaintext.begin(), got->plaintext.end()), "after the upgrade");
}

// A device killed (SIGKILL) while it commits and saves changes of a group of 64: its tree's nodes
// and the group's record are in one commit of the database, so after every kill the group reads
// back as one of its epochs whole, over the rows or from the whole store. Bob, who processed what
// was sent before the kill, opens her next text; she opens his commit (which only a tree whose
// nodes all belong to that epoch reads) and he hers.
TEST_F(MlsRows, AKillWhileALargeGroupCommitsLeavesItWhole) {
  auto made = st_.mls->create_conversation(std::nullopt);
  ASSERT_TRUE(made.has_value());
  const crypto::Bytes id = (*made)->group_id();
  auto bob_engine = CoreMls::create("bob@home.test/phone");
  ASSERT_TRUE(bob_engine.has_value());
  std::vector<crypto::Bytes> packages;
  auto bob_package = (*bob_engine)->key_package();
  ASSERT_TRUE(bob_package.has_value());
  packages.push_back(*bob_package);
  for (int i = 0; i < 62; ++i) {
    auto other = CoreMls::create("m" + std::to_string(i) + "@home.test/d");
    ASSERT_TRUE(other.has_value());
    auto kp = (*other)->key_package();
    ASSERT_TRUE(kp.has_value());
    packages.push_back(*kp);
  }
  auto added = (*made)->add_members(packages);
  ASSERT_TRUE(added.has_value()) << added.error().text;
  ASSERT_TRUE((*made)->merge_pending());
  ASSERT_TRUE(added->welcome);
  auto bob = (*bob_engine)->join(*added->welcome);
  ASSERT_TRUE(bob.has_value()) << bob.error().text;
  made->reset();
  ASSERT_TRUE(st_.save());

  std::mt19937 rng(6464);
  for (int kill = 0; kill < 20; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = zolt_testing::fork_when_quiet();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Commits, each sent before it is merged and saved; a length of 0 says it was saved.
      ::close(fds[0]);
      auto send = [&](const crypto::Bytes& b) {
        const std::uint32_t n = static_cast<std::uint32_t>(b.size());
        if (::write(fds[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(3);
        if (n && ::write(fds[1], b.data(), n) != static_cast<ssize_t>(n)) _exit(3);
      };
      for (;;) {
        auto g = st_.mls->conversation(id);
        if (!g) _exit(2);
        auto c = (*g)->self_update();
        if (!c) _exit(2);
        send(c->commit);
        if (!(*g)->merge_pending() || !(*g)->encrypt(view("x")) || !st_.save()) _exit(2);
        send({});
      }
    }
    ::close(fds[1]);
    auto receive = [&](crypto::Bytes& out) {
      std::uint32_t n = 0;
      if (::read(fds[0], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return false;
      out.assign(n, 0);
      std::size_t at = 0;
      while (at < n) {
        const ssize_t r = ::read(fds[0], out.data() + at, n - at);
        if (r <= 0) return false;
        at += static_cast<std::size_t>(r);
      }
      return true;
    };
    // A few saved, then the kill somewhere in the merge and save of the next commit.
    // The kill lands anywhere from the commit's sending to a little after its save, timed by
    // the saves before it.
    using Clock = std::chrono::steady_clock;
    std::vector<crypto::Bytes> commits;
    crypto::Bytes got;
    Clock::time_point sent;
    Clock::duration longest{};
    for (int saved = 0, waits = 1 + static_cast<int>(rng() % 3); saved < waits && receive(got);) {
      if (got.empty()) {
        ++saved;
        longest = std::max(longest, Clock::now() - sent);
      } else {
        commits.push_back(got);
        sent = Clock::now();
      }
    }
    ASSERT_TRUE(receive(got) && !got.empty()) << "the child stopped";
    commits.push_back(got);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(longest).count() * 6 / 5 + 1;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % span));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    while (receive(got))
      if (!got.empty()) commits.push_back(got);
    ::close(fds[0]);

    restart(kill % 2 == 0);
    ASSERT_FALSE(HasFatalFailure());
    auto alice = st_.mls->conversation(id);
    ASSERT_TRUE(alice.has_value()) << alice.error().text;
    const std::uint64_t epoch = (*alice)->epoch();
    ASSERT_EQ((*alice)->members().size(), 64u);
    ASSERT_FALSE((*alice)->has_pending_commit());
    // Bob takes what alice sent up to the epoch she kept.
    for (const auto& c : commits) {
      if ((*bob)->epoch() >= epoch) break;
      auto p = (*bob)->process(c);
      ASSERT_TRUE(p.has_value()) << p.error().text;
    }
    ASSERT_EQ((*bob)->epoch(), epoch) << "alice kept an epoch bob was sent";

    const std::string words = "after kill " + std::to_string(kill);
    auto text = (*alice)->encrypt(view(words));
    ASSERT_TRUE(text.has_value()) << text.error().text;
    auto read = (*bob)->process(*text);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(std::string(read->plaintext.begin(), read->plaintext.end()), words);
    // Bob's commit encrypts to alice's path and names the tree's hash: it opens only on a tree
    // whose every node is of the epoch she kept.
    auto bobs = (*bob)->self_update();
    ASSERT_TRUE(bobs.has_value()) << bobs.error().text;
    auto in = (*alice)->process(bobs->commit);
    ASSERT_TRUE(in.has_value()) << "alice's tree after the kill: " << in.error().text;
    ASSERT_TRUE((*bob)->merge_pending());
    auto update = (*alice)->self_update();
    ASSERT_TRUE(update.has_value()) << update.error().text;
    auto taken = (*bob)->process(update->commit);
    ASSERT_TRUE(taken.has_value()) << taken.error().text;
    ASSERT_TRUE((*alice)->merge_pending());
    auto reply = (*bob)->encrypt(view("bob's reply"));
    ASSERT_TRUE(reply.has_value());
    auto opened = (*alice)->process(*reply);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    alice->reset();
    ASSERT_TRUE(st_.save());
  }
}

// A new engine in place of the one the rows follow (another device's keys taken in): its whole
// store replaces theirs, and a restart reads it.
TEST_F(MlsRows, AnotherEngineReplacesTheRowsWhole) {
  ASSERT_TRUE(st_.mls->create_conversation(std::nullopt).has_value());
  ASSERT_TRUE(st_.save());
  auto other = CoreMls::create("alice@home.test/laptop");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->create_conversation(std::nullopt).has_value());
  counted_ = std::make_shared<CountedMls>(*other);
  st_.mls = counted_;
  ASSERT_TRUE(st_.save());
  const std::string live = live_store();
  EXPECT_TRUE(stored_store() == live);
  restart();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(live_store() == live);
  EXPECT_EQ(st_.mls->signature_public_key(), (*other)->signature_public_key());
}

}  // namespace
}  // namespace zolt_client
