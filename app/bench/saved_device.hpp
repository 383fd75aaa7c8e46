// A data folder holding a saved device for the benchmarks: `conversations` conversations with bob,
// each its own MLS group, of `messages` messages each, in the state database of `key`. A message's
// id is `saved_message_id(conversation, place)`.
#pragma once

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "crypto/crypto.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"

namespace app_bench {

inline std::string saved_message_id(int conversation, int place) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%04x%012x", static_cast<unsigned>(conversation),
                static_cast<unsigned>(place));
  return hex;
}

// Writes the state into `dir`, a large history in parts (each save writes what it added, so the
// memory stays bounded); answers the id of the first conversation.
inline std::string write_saved_device(const std::filesystem::path& dir, crypto::ByteView key,
                                      int conversations, int messages) {
  zolt_client::State st;
  st.device_id = "alice@home.test/laptop-000001";
  st.auth_secret = crypto::to_secret(crypto::random_bytes(32));
  auto mls = zolt_client::CoreMls::create(st.device_id);
  if (!mls) throw std::runtime_error(mls.error().to_string());
  st.mls = *mls;
  st.config = zolt_client::net::config_for("http://127.0.0.1:9", {});
  st.file = zolt_client::StateFile::create(dir, key);
  std::string first;
  for (int c = 0; c < conversations; ++c) {
    auto group = st.mls->create_conversation(std::nullopt);
    if (!group) throw std::runtime_error(group.error().text);
    const std::string id = zolt_proto::hex_encode((*group)->group_id());
    if (c == 0) first = id;
    auto& conv = st.conversations[id];
    conv.id = id;
    conv.title = "Team";
    conv.members = {"alice@home.test", "bob@home.test"};
    conv.active = true;
    conv.last_ts = 1765800000000 + static_cast<std::uint64_t>(c);
    for (int m = 0; m < messages; ++m) {
      zolt_client::Message msg;
      msg.id = saved_message_id(c, m);
      msg.from = "bob@home.test/phone-000002";
      msg.body = "See you at the station at nine, and bring the tickets please.";
      msg.ts = 1765800000000 + static_cast<std::uint64_t>(m);
      msg.read = true;
      msg.delivered["alice@home.test"] = msg.ts + 100;
      st.messages.append(id, std::move(msg));
      if ((m + 1) % 20'000 == 0)
        if (auto saved = st.save(); !saved) throw std::runtime_error(saved.error().to_string());
    }
  }
  if (auto saved = st.save(); !saved) throw std::runtime_error(saved.error().to_string());
  return first;
}

}  // namespace app_bench
