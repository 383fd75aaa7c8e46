// A save must release no block that still holds state text. The test binary's operator delete
// looks, while armed, for a marker planted in the state in every block it is given.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "../../tests/support/fake_mls.hpp"
#include "crypto/crypto.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};
char g_marker[33] = {};

void inspect(void* p) noexcept {
  if (!p || !g_armed.load(std::memory_order_relaxed)) return;
  const std::size_t n = ::malloc_usable_size(p);
  if (::memmem(p, n, g_marker, 32) != nullptr) g_found.fetch_add(1);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return ::operator new(n);
}
// The forms that must not throw (a stable sort's buffer) come from the same heap, so the
// replaced delete releases what they gave.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n ? n : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  ::operator delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  ::operator delete(p);
}
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  ::operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  ::operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  ::operator delete(p);
}

namespace zolt_client {
namespace {

struct Armed {
  Armed() {
    g_found = 0;
    g_armed = true;
  }
  ~Armed() { g_armed = false; }
};

TEST(Zeroing, SaveReleasesNoUnzeroedCopyOfTheStateText) {
  const std::string marker = random_hex(16);
  std::memcpy(g_marker, marker.data(), 32);

  {
    // The detector sees a plain copy being released.
    auto* copy = new std::string("x" + marker + std::string(100, 'y'));
    Armed armed;
    delete copy;
    EXPECT_EQ(g_found.load(), 1);
  }

  zolt_testing::TempDir temp("zolt-zero");
  State st;
  st.device_id = "alice@home.test/laptop";
  st.auth_secret = crypto::to_secret(crypto::random_bytes(32));
  st.mls = std::make_shared<testing::FakeMls>();
  st.file = StateFile::create(temp.path(), crypto::random_bytes(32));
  // Large enough that the output buffer grows many times from its first size.
  for (int c = 0; c < 20; ++c) {
    const std::string id = "c" + std::to_string(c);
    st.conversations[id].id = id;
    st.conversations[id].title = marker;
    for (int m = 0; m < 200; ++m) {
      Message msg;
      msg.id = std::to_string(m);
      msg.body = "body " + marker + " \"quoted\"\n";
      msg.reactions["bob@home.test"] = {marker, 1};
      st.messages.append(id, std::move(msg));
    }
  }
  st.rich.gaps[marker] = 1;
  st.teams.sent_own[marker] = marker;
  st.kept.ws = KeyText("[\"" + marker + "\"]");

  for (int round = 0; round < 2; ++round) {  // first with no size hint, then with one
    Armed armed;
    ASSERT_TRUE(st.save());
    EXPECT_EQ(g_found.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace zolt_client
