// An account's stored history as the benchmarks of linking and backup carry it: conversations
// with bob and texts of the length people write in a chat, half of them bob's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "zolt_client/state/state.hpp"

namespace bench_history {

// `count` texts appended to the stored list of conversation `id`, with ids unique within it.
inline void add_texts(zolt_client::State& s, const std::string& id, int count, int first = 0) {
  zolt_client::Message::List list = s.messages.list(id);
  for (int m = first; m < first + count; ++m) {
    zolt_client::Message msg;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016x", static_cast<unsigned>(m));
    msg.id = hex;
    msg.from = m % 2 ? "bob@zolt.test/pc" : s.device_id;
    msg.mine = m % 2 == 0;
    msg.body = "a message of about the length people write in a chat, number " + std::to_string(m);
    msg.ts = 1'700'000'000'000 + static_cast<std::uint64_t>(m) * 1000;
    list.push_back(std::move(msg));
  }
  s.messages.set(id, std::move(list));
}

// `conversations` active conversations of alice and bob with `texts` texts each.
inline zolt_client::State account_with_history(int conversations, int texts) {
  zolt_client::State s;
  s.device_id = "alice@zolt.test/desk";
  for (int c = 0; c < conversations; ++c) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", c + 1);
    auto& conv = s.conversations[id];
    conv.id = id;
    conv.title = "conversation " + std::to_string(c);
    conv.members = {"alice@zolt.test", "bob@zolt.test"};
    conv.active = true;
    add_texts(s, id, texts);
  }
  return s;
}

}  // namespace bench_history
