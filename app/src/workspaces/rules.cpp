// Who may do what in a workspace with roles: roles, ownership, bans, the settings with the icon,
// and the audit trail that tells every change. Each change is one checked operation of the
// workspace's signed log.
#include "zolt_client/team_log/rules.hpp"

#include <algorithm>
#include <mutex>

#include "app/workspaces/commands.hpp"
#include "zolt_client/attachments/checks.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team_log/workspace.hpp"
#include "zolt_proto/encoding.hpp"

namespace app {

namespace {

namespace zc = zolt_client;

// The settings as the page sends them, read strictly; a missing field is its default.
struct PageSettings {
  zc::Allowed invite = zc::Allowed::everyone;
  zc::Allowed create_public = zc::Allowed::everyone;
  zc::Allowed create_private = zc::Allowed::everyone;
  std::optional<std::uint64_t> default_ttl;
  std::vector<std::string> default_channels;
  std::optional<std::string> icon;  // read, then replaced by the current icon

  static constexpr auto json_table() {
    using jsonrec::field;
    using P = PageSettings;
    return jsonrec::record<P>(
        "TeamSettings", field("invite", &P::invite).or_default(),
        field("create_public", &P::create_public).or_default(),
        field("create_private", &P::create_private).or_default(), field("default_ttl", &P::default_ttl),
        field("default_channels", &P::default_channels).or_default(), field("icon", &P::icon));
  }
  JSONREC_METHODS(PageSettings)
};

// Lets the commands below write just the kind of change they make; the rest of the `Op` keeps its
// defaults.
zc::Op rule_op(auto value) {
  zc::Op op;
  op.value = std::move(value);
  return op;
}

// The account in its normal form, or "{} is not user@home" with the text as sent, trimmed.
std::expected<std::string, zc::Error> account_arg(std::string_view text) {
  // A view into the caller's text, used both for normalizing and for the error, so the message
  // shows what was typed and not a half-normalized form.
  const std::string_view trimmed = zc::text::trim(text);
  auto account = zc::team_log::normalize_account(trimmed);
  if (!account) return std::unexpected(zc::Error::invalid(std::string(trimmed) + " is not user@home"));
  return std::move(*account);
}

// Whether the workspace's member list holds this account. The comparison is exact, so the account
// must already be in its normal form. It takes the state lock itself, so callers come without it.
bool lists_member(const Session& session, const std::string& team, const std::string& account) {
  std::lock_guard lock(session.state->lock);
  const auto& conversations = session.state->state.conversations;
  auto w = conversations.find(team);
  // An unknown workspace gives false and not an error. The test against `end()` has to come first,
  // because the member list is read through `w`.
  return w != conversations.end() &&
         std::find(w->second.members.begin(), w->second.members.end(), account) != w->second.members.end();
}

}  // namespace

// Whether this account may give that role is left to `authorize_and_append`; only the form of the
// account is checked here.
Result<Null> commands::team_set_role(const Call&, Session& session, TeamSetRoleArgs& args) {
  auto account = account_arg(args.account);
  if (!account) return fail(std::move(account.error()));
  if (auto done =
          zc::team::authorize_and_append(session, args.team, rule_op(zc::Op::Role{*account, args.role}));
      !done)
    return fail(std::move(done.error()));
  return Null{};
}

Result<Null> commands::team_transfer(const Call&, Session& session, TeamTransferArgs& args) {
  auto account = account_arg(args.account);
  if (!account) return fail(std::move(account.error()));
  // Asked before the operation is built, so that an account outside the workspace is refused with
  // its own message and nothing is appended.
  if (!lists_member(session, args.team, *account))
    return fail(zc::Error::invalid(*account + " is not in this workspace"));
  if (auto done = zc::team::authorize_and_append(session, args.team, rule_op(zc::Op::Transfer{*account}));
      !done)
    return fail(std::move(done.error()));
  return Null{};
}

// One command for both directions, with `args.on` passed through. A ban can leave removals to be
// carried out later, so the result goes through `removal_answer`, which wakes the next round for
// them.
Result<std::optional<Waiting>> commands::team_ban(const Call& call, Session& session, TeamBanArgs& args) {
  auto account = account_arg(args.account);
  if (!account) return fail(std::move(account.error()));
  return workspaces::removal_answer(call, session, zc::team::ban(session, args.team, *account, args.on));
}

// Parses the raw `sent` value into `settings`, which `team_set_settings` then applies. A value
// that does not parse is refused here, before the workspace is touched.
std::optional<std::string> commands::TeamSetSettingsArgs::check() {
  auto read = PageSettings::from_value(sent);
  if (!read) return "invalid args `settings` for command `team_set_settings`: " + read.error().text();
  // Copied field by field without the icon: a page that sends one is not refused, but its value
  // goes no further than this function.
  settings.invite = read->invite;
  settings.create_public = read->create_public;
  settings.create_private = read->create_private;
  settings.default_ttl = read->default_ttl;
  settings.default_channels = std::move(read->default_channels);
  return std::nullopt;
}

Result<Null> commands::team_set_settings(const Call&, Session& session, TeamSetSettingsArgs& args) {
  // The icon has its own command: whatever the page sent for it is replaced by the current one.
  auto done = zc::team::change_settings(session, args.team, [&](zc::TeamSettings& current) {
    // The order matters: the icon is taken out before the assignment overwrites it and put back
    // afterwards. Without these two steps, saving any other setting would drop the workspace's
    // picture.
    std::optional<std::string> icon = std::move(current.icon);
    current = std::move(args.settings);
    current.icon = std::move(icon);
    return std::expected<void, zc::Error>();
  });
  if (!done) return fail(std::move(done.error()));
  return Null{};
}

// No `data` is a valid request and means that the icon is to be removed. Otherwise the picture is
// decoded here and kept in `picture` for the command.
std::optional<std::string> commands::TeamSetIconArgs::check() {
  if (!data) return std::nullopt;
  auto bytes = zolt_proto::b64_decode(zc::text::trim(*data));
  if (!bytes) return std::string("that picture could not be read");
  picture = std::move(*bytes);
  return std::nullopt;
}

Result<Null> commands::team_set_icon(const Call&, Session& session, TeamSetIconArgs& args) {
  // Stays empty when no data was sent, and writing that empty value below is what clears the icon.
  std::optional<std::string> icon;
  if (args.data) {
    // The limit applies to the decoded bytes, not to the text sent: a 48 KiB picture is 49152
    // bytes here and 65536 characters in base64. The image type is judged from the bytes
    // themselves, not from anything the page says about them.
    if (args.picture.size() > zc::team_log::max_icon_bytes || !zc::attachments::sniff_image(args.picture))
      return fail(zc::Error::invalid("the icon must be a JPEG, PNG or WebP of at most 48 KiB"));
    // Encoded again from the checked bytes, so what is stored comes from the data that passed the
    // tests and not from the text as sent.
    icon = zolt_proto::b64_encode(args.picture);
  }
  // Changes the icon alone and leaves the other settings as they are, the reverse of
  // `team_set_settings`.
  auto done = zc::team::change_settings(session, args.team, [&](zc::TeamSettings& current) {
    current.icon = std::move(icon);
    return std::expected<void, zc::Error>();
  });
  if (!done) return fail(std::move(done.error()));
  return Null{};
}

// The tests go from general to specific: membership, then whether there is a role state, then
// admin rights. Someone outside the workspace therefore learns nothing about its roles.
Result<std::vector<zc::AuditEntry>> commands::team_audit(const Call&, Locked& locked, TeamArgs& args) {
  const zc::State& state = locked.state;
  if (auto w = zc::team::require_member(state, args.team); !w) return fail(std::move(w.error()));
  // Points to the role state derived for this workspace, or is null when there is none. The null
  // test must stay ahead of the admin test, which dereferences it.
  const zc::LogState* st = zc::state::state_of(state, args.team);
  if (!st) return fail(zc::Error::invalid("this workspace was made before roles were enforced"));
  if (auto ok = zc::team_log::ensure_allowed(zc::team_log::is_admin(*st, state.my_user_id()),
                                             "the audit log is for admins");
      !ok)
    return fail(std::move(ok.error()));
  return zc::team_log::audit(state, args.team);
}

}  // namespace app
