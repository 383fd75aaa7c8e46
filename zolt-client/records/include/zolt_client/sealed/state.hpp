#pragma once
// What the capability registration remembers between sync rounds.

#include <cstdint>
#include <map>
#include <string>

#include "zolt_client/base/json.hpp"

namespace zolt_client::sealed {

// The own capability of one conversation at one epoch; written as [epoch, hash].
struct CurrentCap {
  std::uint64_t epoch = 0;
  std::string hash;
  bool operator==(const CurrentCap&) const = default;
};

struct SealedState {
  JSONREC_ENTRIES(SealedState)
  std::map<std::string, CurrentCap> current;    // conversation id -> epoch and own capability hash
  std::map<std::string, std::string> previous;  // conversation id -> the hash before the last change
  std::string registered;                       // fingerprint of the list last accepted

  static auto json_table();
  bool operator==(const SealedState&) const = default;
};

}  // namespace zolt_client::sealed

template <>
struct jsonrec::Codec<zolt_client::sealed::CurrentCap> {
  using T = zolt_client::sealed::CurrentCap;
  static auto table() {
    return jsonrec::record<T>("CurrentCap", jsonrec::field("epoch", &T::epoch),
                              jsonrec::field("hash", &T::hash));
  }
  static std::string expected() { return table().expected(); }
  static void write(jsonrec::Writer& w, const T& v) {
    w.begin_array();
    w.unsigned_(v.epoch);
    w.string(v.hash);
    w.end_array();
  }
  static jsonrec::Result<void> read(jsonrec::Source& s, T& out) {
    out = T{};
    return table().read(s, out);
  }
};
