// The backup commands of the page: the phrase's check and completions, the recovery sheet by
// e-mail, turning backup on, a new phrase, backing up now, status, showing and forgetting the
// phrase, and turning backup off.

#include "zolt_client/backup/backup.hpp"

#include <algorithm>

#include "app/lib/app.hpp"
#include "app/lib/commands.hpp"
#include "app/lib/opener.hpp"
#include "app/lib/views.hpp"
#include "crypto/crypto.hpp"
#include "zolt_client/backup/phrase.hpp"
#include "zolt_client/restore/restore.hpp"
#include "zolt_client/send/account.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_proto/clock.hpp"

namespace app::commands {
namespace {

RecoveryWords words_record(const std::vector<zolt_client::KeyText>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.emplace_back(w.view());
  return RecoveryWords(std::move(out));
}

// Rounds follow each other quickly for this long after a restore, while the contacts' devices add
// this one back.
constexpr std::uint64_t kRestoreFastSeconds = 300;

BackupStatus status_record(const zolt_client::backup::Status& s) {
  return BackupStatus{s.enabled, s.phrase_on_device, s.last_backup, s.bytes};
}

}  // namespace

CheckedWords::~CheckedWords() {
  for (auto& w : words) wipe_text(w);
}

void CheckedWords::serialize(std::string& out) const {
  out = jsonrec::to_string(words);
}

Result<CheckedWords> backup_check_phrase(const Call&, PhraseArgs& args) {
  auto words = zolt_client::backup::parse_phrase(args.phrase.text);
  if (!words) return fail(std::move(words.error()));
  CheckedWords out;
  for (const auto& w : *words) out.words.emplace_back(w.view());
  return out;
}

Result<std::vector<std::string>> backup_word_suggestions(const Call&, PrefixArgs& args) {
  return zolt_client::backup::word_suggestions(args.prefix);
}

Result<Null> backup_email(const Call&, Session& session, MailArgs& args) {
  // The lock only while the phrase is copied.
  auto words = zolt_client::recovery_phrase(session);
  if (!words) return std::unexpected(std::string("the recovery phrase is not on this device"));
  auto address = zolt_client::backup::mail_address(args.to);
  if (!address) return fail(std::move(address.error()));
  std::string link =
      zolt_client::backup::mailto_link(*words, *address, zolt_client::user_id_or_empty(session.device_id));
  auto opened = open_with_system(link);
  crypto::wipe(link.data(), link.size());
  if (!opened) return std::unexpected(std::move(opened.error()));
  return Null{};
}

namespace {

// A new phrase whose upload got no settling answer is settled by the next round, woken for it.
Result<RecoveryWords> turn_on(const Call& call, Session& session, bool rotate) {
  auto words = zolt_client::backup::enable(session, rotate);
  if (!words) {
    call.app.state().poll_wake.raise();
    return fail(std::move(words.error()));
  }
  return words_record(*words);
}

}  // namespace

Result<RecoveryWords> backup_enable(const Call& call, Session& session, NoArgs&) {
  return turn_on(call, session, false);
}

Result<RecoveryWords> backup_new_phrase(const Call& call, Session& session, NoArgs&) {
  return turn_on(call, session, true);
}

Result<BackupStatus> backup_now(const Call&, Session& session, NoArgs&) {
  auto status = zolt_client::backup::upload(session, true);
  if (!status) return fail(std::move(status.error()));
  return status_record(*status);
}

Result<RestoreSummary> backup_restore(const Call& call, Locked& locked, PhraseArgs& args) {
  zolt_client::ReleaseAtNetwork release(locked.state);
  auto done = zolt_client::restore::from_backup(locked.state, *locked.session.client, args.phrase.text);
  if (!done) return fail(std::move(done.error()));
  // The larger deadline stays: the sync loop writes it too.
  std::atomic<std::uint64_t>& deadline = call.app.state().fast_until;
  const std::uint64_t until = zolt_proto::unix_now() + kRestoreFastSeconds;
  std::uint64_t held = deadline.load();
  while (held < until && !deadline.compare_exchange_weak(held, until)) {
  }
  return RestoreSummary{done->conversations, done->messages, done->rejoin_requested, done->backup_created};
}

Result<BackupStatus> backup_status(const Call&, Session& session, NoArgs&) {
  // A read: from the state as last committed, never behind the lock.
  return read_state(*session.state, [](const zolt_client::State& state, zolt_client::State*) {
    return status_record(zolt_client::backup::status(state.backup));
  });
}

Result<std::optional<RecoveryWords>> backup_phrase(const Call&, Session& session, NoArgs&) {
  auto words = zolt_client::recovery_phrase(session);
  if (!words) return std::optional<RecoveryWords>{};
  return std::optional<RecoveryWords>(words_record(*words));
}

Result<Null> backup_forget_phrase(const Call&, Locked& locked, NoArgs&) {
  if (auto done = zolt_client::backup::forget_phrase(locked.state); !done)
    return fail(std::move(done.error()));
  return Null{};
}

Result<Null> backup_disable(const Call&, Session& session, NoArgs&) {
  if (auto done = zolt_client::backup::disable(session); !done) return fail(std::move(done.error()));
  return Null{};
}

}  // namespace app::commands
