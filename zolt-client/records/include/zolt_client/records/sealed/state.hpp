#pragma once
// What the capability registration remembers between sync rounds.

#include <cstdint>
#include <map>
#include <string>

#include "zolt_client/base/json.hpp"

namespace zolt_client::inline records {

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

}  // namespace zolt_client::inline records

// Written as [epoch, hash]; read from that array or an object with both keys.
template <>
struct jsonrec::Codec<zolt_client::CurrentCap> {
  using T = zolt_client::CurrentCap;
  static std::string expected();
  static void write(jsonrec::Writer& w, const T& v);
  [[nodiscard]] static jsonrec::Result<void> read(jsonrec::Source& s, T& out);
};
