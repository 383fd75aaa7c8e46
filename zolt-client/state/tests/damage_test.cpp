// A device whose database lost saves it had made, or whose pages do not read, is told so by its
// case, never opened as the older state it then holds, nor taken for a device without one: the
// log damaged at its start, in its middle or at its end after a stop that left the saves in it,
// the log gone, the database emptied, cut or damaged in any of its tables, an older copy of it,
// another device's key. A kill that tears the last commit, which the library leaves out, stays a
// normal start, however often it happens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "signed_in.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_testing/fork.hpp"
#include "zolt_testing/vectors.hpp"

namespace zolt_client {
namespace {

namespace fs = std::filesystem;
using state_test::message;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void put_bytes(const fs::path& p, const std::string& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

constexpr std::size_t kFrame = 24 + 4096;

class Damage : public state_test::SignedIn {
 protected:
  Damage() : SignedIn("zolt-damage") {}
  void SetUp() override { sign_in(); }

  fs::path wal() const { return database_path(dir_).string() + "-wal"; }

  // A child saves `saves` texts one save each, every one on disk, then (with `unsaved`) commits one
  // more without waiting for the disk, and stops without closing anything: the log holds them.
  void saves_then_stop(int saves, bool unsaved = false) {
    const pid_t pid = zolt_testing::fork_when_quiet();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < saves; ++i) {
        st_.messages.append(
            "c1", message("m" + std::to_string(i), 1'700'000'000'000 + static_cast<std::uint64_t>(i)));
        if (!st_.save()) _exit(2);
      }
      if (unsaved) {
        st_.messages.append("c1", message("late", 1'700'000'100'000));
        if (!commit_state(*st_.file, st_)) _exit(3);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GT(fs::file_size(wal()), 10 * kFrame) << "the saves are in the log";
  }

  // The state the folder restores, or the error's text.
  std::string restored(std::size_t* messages = nullptr) {
    auto st = restore_saved_state(StateFile::create(dir_, vault_), state_test::engine());
    if (!st) return st.error().to_string();
    if (!*st) return "no state";
    if (messages) *messages = (*st)->messages.count("c1");
    return "restored";
  }

  // Saves `saves` texts in this process, one save each, and closes the database as a quit does.
  void saves_then_quit(int saves, int from = 0) {
    for (int i = from; i < from + saves; ++i) {
      st_.messages.append(
          "c1", message("q" + std::to_string(i), 1'700'000'000'000 + static_cast<std::uint64_t>(i)));
      ASSERT_TRUE(st_.save());
    }
    st_.file.reset();
    st_.messages = Messages();
  }

  // The mark of the refusal the folder's restore gives, after its pages were read (a restore that
  // opens is refused by the check of every page it then runs); None when it opens whole.
  Error::Mark refusal(std::string* text = nullptr) {
    auto file = StateFile::create(dir_, vault_);
    auto st = restore_saved_state(file, state_test::engine());
    std::optional<Error> why;
    if (!st) why = st.error();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!why && std::chrono::steady_clock::now() < until) {
      why = state_damage(file);
      if (!why) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (text && why) *text = why->text();
    return why ? why->mark() : Error::Mark::None;
  }

  // The first page of each table and index of the database, by name.
  std::map<std::string, std::int64_t> root_pages() {
    std::map<std::string, std::int64_t> out;
    auto c = side();
    if (!c) return out;
    auto st = c->prepare("SELECT name, rootpage FROM sqlite_schema WHERE rootpage > 1");
    if (!st) return out;
    while (st->step().value_or(false)) out[std::string(st->text(0))] = st->int64(1);
    return out;
  }

  // A digest of the database's files and the record beside it.
  std::string folder_bytes() const {
    std::string all;
    for (const char* suffix : {"", "-wal", "-commit"}) {
      const fs::path p = database_path(dir_).string() + suffix;
      all += std::string(suffix) + (fs::exists(p) ? bytes_of(p) : "(none)");
    }
    return zolt_testing::to_hex(crypto::blake2b(crypto::view(all), 16));
  }
};

TEST_F(Damage, TheLogDamagedAtItsStartIsToldNotASignedOutDevice) {
  saves_then_stop(40);
  std::string b = bytes_of(wal());
  for (int i = 0; i < 32; ++i) b[static_cast<std::size_t>(i)] = static_cast<char>(0x5a ^ i);
  put_bytes(wal(), b);
  EXPECT_EQ(restored(), "storage: " + std::string(store::state_text::kDamaged));
  // Nothing was removed: the device still holds its files, and is not offered a new sign-in.
  EXPECT_TRUE(fs::exists(database_path(dir_)));
  EXPECT_TRUE(state_stored(dir_));
  EXPECT_EQ(restored(), "storage: " + std::string(store::state_text::kDamaged));
}

TEST_F(Damage, TheLogDamagedInItsMiddleIsTold) {
  saves_then_stop(40);
  std::string b = bytes_of(wal());
  std::mt19937 rng(7);
  const std::size_t at = b.size() / 2;
  for (std::size_t i = 0; i < 2000; ++i) b[at + i] = static_cast<char>(rng());
  put_bytes(wal(), b);
  EXPECT_EQ(restored(), "storage: " + std::string(store::state_text::kLogCut));
  // Told before the library read a frame of it: the log is as it was found.
  EXPECT_EQ(bytes_of(wal()), b);
}

TEST_F(Damage, TheLogDamagedAtItsEndIsTold) {
  saves_then_stop(40);
  std::string b = bytes_of(wal());
  // Into the page of the last frame, which ends the last save.
  for (std::size_t i = b.size() - 1000; i < b.size() - 900; ++i) b[i] = static_cast<char>(b[i] ^ 0xff);
  put_bytes(wal(), b);
  EXPECT_EQ(restored(), "storage: " + std::string(store::state_text::kDamaged));
}

// Each way a folder's state cannot be opened as it was last saved is told as its case, the same at
// every start, and the refusal changes none of its files.
TEST_F(Damage, EachCaseIsToldAsItsCaseAndTheFolderIsKept) {
  using Mark = Error::Mark;
  struct Case {
    std::string name;
    // Makes the history and spoils it.
    std::function<void()> spoil;
    Mark want;
  };
  const auto db = [this] { return database_path(dir_); };
  const auto cut = [this, db](double part) {
    return [this, db, part] {
      saves_then_quit(40);
      std::string b = bytes_of(db());
      b.resize(static_cast<std::size_t>(static_cast<double>(b.size()) * part) / 4096 * 4096);
      put_bytes(db(), b);
    };
  };
  const auto page = [this, db](std::string table) {
    return [this, db, table] {
      saves_then_quit(40);
      const auto roots = root_pages();
      ASSERT_TRUE(roots.contains(table)) << table;
      std::string b = bytes_of(db());
      const std::size_t at = static_cast<std::size_t>(roots.at(table) - 1) * 4096;
      ASSERT_LT(at + 4096, b.size() + 1);
      for (std::size_t i = 200; i < 260; ++i) b[at + i] = static_cast<char>(b[at + i] ^ 0x33);
      put_bytes(db(), b);
    };
  };
  std::vector<Case> cases = {
      {"the header",
       [this, db] {
         saves_then_quit(40);
         std::string b = bytes_of(db());
         for (std::size_t i = 30; i < 60; ++i) b[i] = static_cast<char>(b[i] ^ 0x77);
         put_bytes(db(), b);
       },
       Mark::StateDamaged},
      {"the log header",
       [this] {
         saves_then_stop(40);
         std::string b = bytes_of(wal());
         for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<char>(b[i] ^ 0x5a);
         put_bytes(wal(), b);
       },
       Mark::StateDamaged},
      {"a torn last commit",
       [this] {
         saves_then_stop(40);
         std::string b = bytes_of(wal());
         b.resize(b.size() - kFrame / 2);
         put_bytes(wal(), b);
       },
       Mark::StateDamaged},
      {"cut to 90 %", cut(0.9), Mark::StateDamaged},
      {"cut to 50 %", cut(0.5), Mark::StateDamaged},
      {"0 bytes",
       [this, db] {
         saves_then_quit(40);
         put_bytes(db(), "");
       },
       Mark::StateDamaged},
      {"a deleted log",
       [this] {
         saves_then_stop(40);
         fs::remove(wal());
       },
       Mark::StateLogMissing},
      {"an older copy of the database",
       [this, db] {
         saves_then_quit(20);
         const std::string older = bytes_of(db());
         st_.file = StateFile::create(dir_, vault_);
         saves_then_quit(20, 20);
         put_bytes(db(), older);
       },
       Mark::StateOlder},
      {"another device's key",
       [this] {
         saves_then_quit(10);
         vault_ = crypto::random_bytes(32);
       },
       Mark::StateOtherKey},
  };
  for (const char* table : {"meta", "members", "message_lists", "messages", "messages_id", "mls"})
    cases.push_back({std::string("a page of ") + table, page(table), Mark::StateDamaged});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sign_in();
    c.spoil();
    if (HasFatalFailure()) return;
    const std::string before = folder_bytes();
    std::string text;
    EXPECT_EQ(refusal(&text), c.want) << text;
    EXPECT_EQ(refusal(), c.want) << "the second start";
    EXPECT_TRUE(state_stored(dir_));
    EXPECT_EQ(folder_bytes(), before);
  }
}

// Undamaged, the same stop restores every save; a commit that never reached the disk and was torn
// in its last frame is left out, and the start is normal.
TEST_F(Damage, ATornLastCommitStaysANormalStart) {
  saves_then_stop(40, true);
  std::size_t n = 0;
  {
    const std::string whole = bytes_of(wal());
    EXPECT_EQ(restored(&n), "restored");
    EXPECT_EQ(n, 41u);
    put_bytes(wal(), whole);
  }
  std::string b = bytes_of(wal());
  b.resize(b.size() - kFrame / 2);
  put_bytes(wal(), b);
  EXPECT_EQ(restored(&n), "restored");
  EXPECT_EQ(n, 40u);
}

// Killed at random moments while it saves, the device starts again normally every time, with every
// save that returned (and at most the one on its way).
TEST_F(Damage, AKilledDeviceStartsWithItsSaves) {
  std::mt19937 rng(20261221);
  std::int64_t reported = 0;
  for (int kill = 0; kill < 60; ++kill) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = zolt_testing::fork_when_quiet();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto st = restore_saved_state(StateFile::create(dir_, vault_), state_test::engine());
      State live = st && *st ? std::move(**st) : std::move(st_);
      std::int64_t n = static_cast<std::int64_t>(live.messages.count("c1"));
      for (;;) {
        ++n;
        // Now and then a long text, so a kill lands inside a write of many pages.
        live.messages.append(
            "c1", message("k" + std::to_string(n), 1'700'000'000'000 + static_cast<std::uint64_t>(n),
                          std::string(n % 3 == 0 ? 30000 : 50, 'a')));
        if (!live.save()) _exit(2);
        if (::write(fds[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(3);
      }
    }
    ::close(fds[1]);
    const int waits = static_cast<int>(rng() % 5);
    std::int64_t got = 0;
    for (int i = 0; i < waits; ++i)
      if (::read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) reported = got;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    while (::read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) reported = got;
    ::close(fds[0]);
    if (!fs::exists(database_path(dir_))) continue;
    std::size_t n = 0;
    ASSERT_EQ(restored(&n), "restored") << "kill " << kill;
    EXPECT_GE(static_cast<std::int64_t>(n), reported) << "kill " << kill;
    EXPECT_LE(static_cast<std::int64_t>(n), reported + 1) << "kill " << kill;
    reported = static_cast<std::int64_t>(n);
  }
  EXPECT_GT(reported, 20);
}

// After many saves and a moment without any, the log is copied into the database and emptied;
// after a stop it is gone.
TEST_F(Damage, TheLogStaysShort) {
  for (int i = 0; i < 30; ++i) {
    st_.messages.append("c1",
                        message("s" + std::to_string(i), 1'700'000'000'000 + static_cast<std::uint64_t>(i)));
    ASSERT_TRUE(st_.save());
  }
  EXPECT_GT(fs::file_size(wal()), 4 * kFrame);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::file_size(wal()) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fs::file_size(wal()), 0u);
  st_.messages.append("c1", message("after", 1'700'000'100'000));
  ASSERT_TRUE(st_.save());
  st_.file.reset();
  st_.messages = Messages();
  EXPECT_FALSE(fs::exists(wal()) && fs::file_size(wal()) > 4 * kFrame);
  std::size_t n = 0;
  EXPECT_EQ(restored(&n), "restored");
  EXPECT_EQ(n, 31u);
}

}  // namespace
}  // namespace zolt_client
