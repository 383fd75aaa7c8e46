// Values kept from a failed lenient read. A lenient member that does not read takes its
// default, as the record's rules say; its stored value is kept beside the record so that the next
// save of the state writes it back unchanged instead of silently replacing it. Page results
// and peer payloads never carry kept values: only writers of the stored form restore them, and
// only while the member still holds its default. The reading and writing are the toolkit's
// (`keep_misses`, `on_miss`); this area adds the warning.
#pragma once

#include <jsonrec/jsonrec.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace zolt_client::inline base {

namespace kept {

// One warning per member that did not read. The text names the record and the key, never the
// value (it may hold keys or message text).
using WarningSink = void (*)(std::string_view);
void set_warning_sink(WarningSink sink);  // nullptr restores the default: the client log
void warn_unread(std::string_view record, std::string_view key);

}  // namespace kept

// The table of a stored record whose lenient members keep what they could not read in
// `R::*unread`, each with one warning.
template <class R, class Table>
constexpr auto keep_unread(Table table, jsonrec::Misses R::*unread) {
  return table.keep_misses(unread).on_miss(kept::warn_unread);
}

// Reads `v` as `R`; when it does not read, gives the default record keeping `v` whole (with one
// warning), so that a storage write gives the stored value back.
template <class R>
R read_or_keep(const nlohmann::json& v, std::string_view record) {
  auto r = jsonrec::from_value<R>(v);
  if (r) return std::move(*r);
  R out{};
  out.unread.insert_or_assign("", v);
  kept::warn_unread(record, "");
  return out;
}

}  // namespace zolt_client::inline base
