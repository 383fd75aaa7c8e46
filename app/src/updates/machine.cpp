/*
 * Carries out the transitions of the update state machine and tells listeners about them. Methods
 * that change the machine do so under the mutex, release it and then emit a fresh snapshot. A
 * check goes from begin_check to set_up_to_date, set_available or set_failed; a self-updating copy
 * continues from downloading to set_ready, and take_ready hands the package to the installer.
 */
#include "app/updates/updates.hpp"

namespace app::updates {

namespace {

// The caller must hold the mutex. Version, notes and reason are copied only in the states they
// belong to, so notes are absent while installing.
UpdateStatus status_of(const UpdateMachine& m) {
  UpdateStatus s;
  s.state = m.state;
  s.current_version = m.current_version;
  s.checked_at = m.checked_at;
  s.later = m.later;
  s.kind = m.kind;
  s.channel = m.channel;
  s.hint = m.hint;
  using S = UpdateState;
  if (m.state == S::available || m.state == S::downloading || m.state == S::ready || m.state == S::installing)
    s.version = m.version;
  if (m.state == S::available || m.state == S::ready) s.notes = m.notes;
  if (m.state == S::disabled || m.state == S::failed) s.reason = m.reason;
  return s;
}

// Replaces version, notes and reason together, so an argument left out clears the old value.
// Pending, later, hint and checked_at are not touched.
void move_to(UpdateMachine& m, UpdateState state, std::optional<std::string> version = std::nullopt,
             std::optional<std::string> notes = std::nullopt,
             std::optional<std::string> reason = std::nullopt) {
  m.state = state;
  m.version = std::move(version);
  m.notes = std::move(notes);
  m.reason = std::move(reason);
}

}  // namespace

UpdateStatus Updates::snapshot() const {
  std::lock_guard lock(state->mutex);
  return status_of(state->machine);
}

// snapshot takes the mutex itself, so callers leave their locked block first, and the callback
// runs without the lock. The status sent may already include another thread's later change.
void Updates::emit_status() const {
  if (state->emit) state->emit(snapshot());
}

// Tests the state and moves to checking under one lock, so two callers can't both start a check.
// The status is emitted even when the answer is no.
bool Updates::begin_check() const {
  bool allowed = false;
  {
    std::lock_guard lock(state->mutex);
    UpdateMachine& m = state->machine;
    using S = UpdateState;
    switch (m.state) {
      case S::idle:
      case S::up_to_date:
      case S::available:
      case S::failed:
        allowed = true;
        break;
      case S::ready:
      case S::installing:
        allowed = m.kind == UpdateKind::sideload;
        break;
      case S::disabled:
      case S::checking:
      case S::downloading:
        break;
    }
    if (allowed) {
      // A ready package of a sideload copy stays pending for its install.
      move_to(m, S::checking);
      m.hint.reset();
    }
  }
  emit_status();
  return allowed;
}

void Updates::set_up_to_date() const {
  {
    std::lock_guard lock(state->mutex);
    state->machine.checked_at = state->now();
    move_to(state->machine, UpdateState::up_to_date);
  }
  emit_status();
}

// The result tells the caller whether to download. In that case the notes are left out here, and
// set_ready stores them later.
bool Updates::set_available(const std::string& version, std::optional<std::string> notes) const {
  bool download = false;
  {
    std::lock_guard lock(state->mutex);
    UpdateMachine& m = state->machine;
    m.checked_at = state->now();
    download = m.kind == UpdateKind::self_update;
    if (download)
      move_to(m, UpdateState::downloading, version);
    else
      move_to(m, UpdateState::available, version, std::move(notes));
  }
  emit_status();
  return download;
}

void Updates::set_ready(Release release, std::filesystem::path file, const std::string& version,
                        std::optional<std::string> notes) const {
  {
    std::lock_guard lock(state->mutex);
    UpdateMachine& m = state->machine;
    // The package and the ready state change under the same lock, so take_ready can't see one
    // without the other. `later` is cleared because it was chosen for an earlier package.
    m.pending = Pending{std::move(release), std::move(file)};
    m.later = false;
    move_to(m, UpdateState::ready, version, std::move(notes));
  }
  emit_status();
}

void Updates::set_failed(std::string reason) const {
  {
    std::lock_guard lock(state->mutex);
    state->machine.checked_at = state->now();
    move_to(state->machine, UpdateState::failed, std::nullopt, std::nullopt, std::move(reason));
  }
  emit_status();
}

void Updates::set_disabled(std::string reason) const {
  {
    std::lock_guard lock(state->mutex);
    move_to(state->machine, UpdateState::disabled, std::nullopt, std::nullopt, std::move(reason));
  }
  emit_status();
}

UpdateStatus Updates::set_later() const {
  {
    std::lock_guard lock(state->mutex);
    if (state->machine.state == UpdateState::ready) state->machine.later = true;
  }
  emit_status();
  return snapshot();
}

std::optional<Updates::Taken> Updates::take_ready() const {
  std::optional<Taken> taken;
  {
    std::lock_guard lock(state->mutex);
    UpdateMachine& m = state->machine;
    if (m.state == UpdateState::ready) {
      // Set directly, because move_to would clear the version that the status still shows while
      // installing.
      m.state = UpdateState::installing;
      m.notes.reset();
    } else if (!(m.state == UpdateState::installing && m.kind == UpdateKind::sideload)) {
      return std::nullopt;
    }
    taken = Taken{m.version.value_or(""), std::move(m.pending)};
    // A moved-from optional still holds a value. Without this reset a second take would hand out
    // an emptied Pending instead of none.
    m.pending.reset();
  }
  emit_status();
  return taken;
}

void Updates::set_install_failed(const std::string& version) const {
  {
    std::lock_guard lock(state->mutex);
    state->machine.checked_at = state->now();
    move_to(state->machine, UpdateState::failed, std::nullopt, std::nullopt,
            "installing " + version + " failed");
  }
  emit_status();
}

bool Updates::disabled() const {
  std::lock_guard lock(state->mutex);
  return state->machine.state == UpdateState::disabled;
}

}  // namespace app::updates
