// `conv_set_prefs`: this account's own preferences for one conversation (archived, starred, its
// sidebar section, notifications, mute, per-person rules), kept alike on all its devices.
#include <cmath>
#include <jsonrec/jsonrec.hpp>
#include <map>

#include "app/workspace_mode/commands.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/prefs_sync.hpp"

namespace app {

namespace {

using zolt_client::ConvPrefs;

// The preferences as the page sends them, read strictly: a value of the wrong type, or a mute time
// that is negative or not a whole number, refuses the whole record. Every member may be missing.
struct PagePrefs {
  bool hidden = false;
  bool starred = false;
  std::optional<std::string> section;
  std::optional<zolt_client::NotifyLevel> notify;
  std::optional<std::uint64_t> mute_until;
  std::map<std::string, zolt_client::PersonNotify> people;
  std::uint64_t updated = 0;

  static constexpr auto json_table() {
    using jsonrec::field;
    using P = PagePrefs;
    return jsonrec::record<P>(
        "ConvPrefs", field("hidden", &P::hidden).or_default(), field("starred", &P::starred).or_default(),
        field("section", &P::section), field("notify", &P::notify), field("mute_until", &P::mute_until),
        field("people", &P::people).or_default(), field("updated", &P::updated).or_default());
  }
  JSONREC_METHODS(PagePrefs)
};

// The page's "muted until unmuted", 18446744073709551615, arrives as a floating-point number.
constexpr double kFloatExact = 9007199254740992.0;  // 2^53: from here on a double is no exact integer

}  // namespace

std::optional<std::string> commands::ConvSetPrefsArgs::check() {
  if (sent.is_object())
    if (auto m = sent.find("mute_until");
        m != sent.end() && m->is_number_float() && m->get<double>() >= kFloatExact)
      *m = UINT64_MAX;
  auto read = PagePrefs::from_value(sent);
  if (!read) return read.error().text();
  prefs.hidden = read->hidden;
  prefs.starred = read->starred;
  prefs.section = std::move(read->section);
  prefs.notify = read->notify;
  if (read->mute_until) prefs.mute_until = zolt_client::MuteUntil{*read->mute_until};
  prefs.people = std::move(read->people);
  prefs.updated = read->updated;
  return std::nullopt;
}

Result<Null> commands::conv_set_prefs(const Call&, Locked& locked, ConvSetPrefsArgs& args) {
  if (auto set = zolt_client::team::workspace_mode::set_conv_prefs(locked.state, *locked.session.client,
                                                                   args.conversation, args.prefs.normalize());
      !set)
    return fail(std::move(set.error()));
  return Null{};
}

}  // namespace app
