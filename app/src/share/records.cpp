#include "app/share/records.hpp"

#include <limits>

namespace app::share {

std::optional<SharePayload> drain_share_in(const std::vector<std::string>& queued) {
  std::optional<SharePayload> pending;
  for (const auto& text : queued) {
    auto record = In::from_str(text);
    if (!record) continue;
    pending = SharePayload{std::move(record->text), {}, ShareSource::android, std::nullopt};
  }
  return pending;
}

}  // namespace app::share

jsonrec::Result<void> jsonrec::Codec<app::share::DropPoint>::read(Source& s, app::share::DropPoint& out) {
  std::vector<std::optional<double>> both;
  if (auto r = Codec<std::vector<std::optional<double>>>::read(s, both); !r) return r;
  if (both.size() != 2) return std::unexpected(s.place(errors::invalid_length(both.size(), expected())));
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  out = {both[0].value_or(nan), both[1].value_or(nan)};
  return {};
}
