// Items shared into the program and waiting for the page, and the share-in record that describes
// shared items in text form.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rich/records.hpp"

namespace app::share {

// How the items came. `android` serves only the share-in record, whose texts come from the mobile
// build's share intents; a desktop start never produces one.
enum class ShareSource { open, drop, paste, share, android };
constexpr auto json_words(ShareSource) {
  using S = ShareSource;
  return jsonrec::words<S>("ShareSource", {{S::open, "open"},
                                           {S::drop, "drop"},
                                           {S::paste, "paste"},
                                           {S::share, "share"},
                                           {S::android, "android"}});
}

// A drop position in the window's logical pixels, written as [x, y]; a coordinate that is not
// finite is written as null (and read back from null as not a number).
struct DropPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const DropPoint&, const DropPoint&) = default;
};

// The files shared at most at once.
inline constexpr std::size_t kMaxItems = 10;

// Shared items waiting for the page (`share_pending`). Written only; every key every time.
struct SharePayload {
  std::string text;                           // hand-off texts joined by a line feed; may be empty
  std::vector<rich::StagedAttachment> items;  // already staged, at most `kMaxItems`
  ShareSource source = ShareSource::open;
  std::optional<DropPoint> at;  // only for a drop

  friend bool operator==(const SharePayload&, const SharePayload&) = default;

  static auto json_table();
  JSONREC_RECORD(SharePayload)
};

// One shared item of a share-in record: an open file descriptor and what it holds.
struct Item {
  std::int32_t fd = -1;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;

  friend bool operator==(const Item&, const Item&) = default;

  static auto json_table();
  JSONREC_RECORD(Item)
};

// A share-in record; a missing key or a missing array element takes the default.
struct In {
  std::string text;
  std::vector<Item> items;

  friend bool operator==(const In&, const In&) = default;

  static auto json_table();
  JSONREC_RECORD(In)
};

// Turns the queued share-in texts into the payload to hold for the page: each text that reads as
// `In` gives its text with no items (the descriptors are not opened here), source `android` and
// no position; a text that does not read is dropped. A later record replaces an earlier one, as
// the pending slot does; none when nothing read.
std::optional<SharePayload> drain_share_in(const std::vector<std::string>& queued);

}  // namespace app::share

template <>
struct jsonrec::Codec<app::share::DropPoint> {
  static std::string expected() { return "a drop position [x, y]"; }
  static void write(Writer& w, const app::share::DropPoint& p) {
    w.begin_array();
    w.floating(p.x);
    w.floating(p.y);
    w.end_array();
  }
  [[nodiscard]] static Result<void> read(Source& s, app::share::DropPoint& out);
};
