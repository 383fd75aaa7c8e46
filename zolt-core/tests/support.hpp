#pragma once
// Engines of several devices in one process, and the steps that move commits between them.

#include <gtest/gtest.h>

#include "zolt_core/conversation.hpp"

namespace zolt_core::testing {

inline MlsEngine engine(std::string_view identity) {
  auto e = MlsEngine::create(identity);
  EXPECT_TRUE(e) << e.error();
  return std::move(*e);
}

inline crypto::Bytes key_package(MlsEngine& e) {
  auto kp = e.key_package();
  EXPECT_TRUE(kp) << kp.error();
  return *kp;
}

inline std::string text(const crypto::SecretBytes& s) {
  return std::string(s.begin(), s.end());
}

// The application text a member reads from a message, or "error: " and the display text.
inline std::string read(MlsEngine& e, Conversation& c, const crypto::Bytes& message) {
  auto r = c.process(e, message);
  if (!r) return "error: " + r.error().display();
  auto* app = std::get_if<Processed::Application>(&r->kind);
  if (!app) return "not an application message";
  return r->sender + ": " + text(app->data);
}

inline crypto::Bytes send(MlsEngine& e, Conversation& c, std::string_view plaintext) {
  auto m = c.encrypt(e, crypto::view(plaintext));
  EXPECT_TRUE(m) << m.error();
  return *m;
}

// One device of the group with its engine and loaded conversation.
struct Seat {
  MlsEngine* engine;
  Conversation* conversation;
};

// The committer merges; every other seat processes the commit as a commit from another member.
inline void deliver(const CommitOut& out, Seat committer, std::vector<Seat> others) {
  for (auto& s : others) {
    auto r = s.conversation->process(*s.engine, out.commit);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(std::holds_alternative<Processed::Application>(r->kind));
  }
  ASSERT_TRUE(committer.conversation->merge_pending(*committer.engine));
}

}  // namespace zolt_core::testing
