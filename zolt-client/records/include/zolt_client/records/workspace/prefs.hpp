// The account's workspace-mode preferences and what workspace mode keeps beside them (the `ws`
// member of the saved state). Preferences read leniently field by field: only the shape of the
// whole value can make a reading fail.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/kept.hpp"
#include "zolt_client/records/message/conv_prefs.hpp"
#include "zolt_client/records/workspace/task_tree.hpp"

namespace zolt_client::inline records {

// A default notification level: a value that does not read as a level is "all", whatever the
// field's default when the member is missing.
struct DefaultLevel {
  NotifyLevel level = NotifyLevel::all;

  DefaultLevel() = default;
  DefaultLevel(NotifyLevel l) : level(l) {}  // NOLINT: a level stands for itself
  operator NotifyLevel() const { return level; }
  friend bool operator==(const DefaultLevel&, const DefaultLevel&) = default;
  friend bool operator==(const DefaultLevel& a, NotifyLevel b) { return a.level == b; }
};

}  // namespace zolt_client::inline records

template <>
struct jsonrec::Codec<zolt_client::DefaultLevel> {
  static std::string expected() { return Codec<zolt_client::NotifyLevel>::expected(); }
  static void write(Writer& w, const zolt_client::DefaultLevel& v) {
    Codec<zolt_client::NotifyLevel>::write(w, v.level);
  }
  // Never fails on content.
  [[nodiscard]] static Result<void> read(Source& s, zolt_client::DefaultLevel& out);
};

namespace zolt_client::inline records {

// Quiet hours: minutes of the local day; equal ends mean never quiet.
struct Dnd {
  std::uint16_t start_min = 0;
  std::uint16_t end_min = 0;
  std::vector<std::string> except;  // accounts that still notify

  friend bool operator==(const Dnd&, const Dnd&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Dnd)
  [[nodiscard]] static jsonrec::Result<Dnd> deserialize(const nlohmann::json& v) { return from_value(v); }

  // Whether minute `t` of the local day is quiet.
  bool quiet_at(std::uint16_t t) const;
};

struct SystemGrant {
  std::uint64_t granted = 0;  // unix milliseconds
  std::string label;
  bool notify = true;

  friend bool operator==(const SystemGrant&, const SystemGrant&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(SystemGrant)
  [[nodiscard]] static jsonrec::Result<SystemGrant> deserialize(const nlohmann::json& v) {
    return from_value(v);
  }
};

struct WorkspacePrefs {
  JSONREC_ENTRIES(WorkspacePrefs)
  bool enabled = false;
  DefaultLevel default_direct = NotifyLevel::all;
  DefaultLevel default_group = NotifyLevel::all;
  DefaultLevel default_channel = NotifyLevel::mentions;
  std::map<std::string, PersonNotify> people;  // account to rule
  std::vector<std::string> keywords;
  std::optional<Dnd> dnd;
  std::vector<std::string> sections;  // in display order
  std::map<std::string, SystemGrant> systems;
  std::uint64_t updated = 0;  // unix milliseconds of the last change

  friend bool operator==(const WorkspacePrefs&, const WorkspacePrefs&) = default;

  static constexpr auto json_table();

  void serialize(std::string& out) const { jsonrec::serialize(*this, out); }
  std::string serialize() const { return jsonrec::to_string(*this); }
  nlohmann::json to_value() const { return jsonrec::to_value(*this); }
  // Every reading of prefs; the error text is the reader's message.
  [[nodiscard]] static jsonrec::Result<WorkspacePrefs> deserialize(const nlohmann::json& v) {
    return jsonrec::from_value<WorkspacePrefs>(v);
  }
  // The `ws` of a bundle: null, or a value that does not read, gives none.
  static std::optional<WorkspacePrefs> from_value(const nlohmann::json& v);
};

struct WsState {
  JSONREC_ENTRIES(WsState)
  WorkspacePrefs prefs;
  std::map<std::string, std::string> meta_announced;  // conversation id to roster digest
  std::map<std::string, TaskTree> trees;              // conversation id to its last tree

  jsonrec::Misses unread;  // stored fields (or the whole value) that did not read

  friend bool operator==(const WsState&, const WsState&) = default;

  static constexpr auto json_table();
  void serialize(std::string& out, jsonrec::Form form = jsonrec::Form::plain) const {
    jsonrec::serialize(*this, out, form);
  }
  std::string serialize(jsonrec::Form form = jsonrec::Form::plain) const {
    return jsonrec::to_string(*this, form);
  }
  [[nodiscard]] static jsonrec::Result<WsState> deserialize(const nlohmann::json& v) {
    return jsonrec::from_value<WsState>(v);
  }
  // The JSON text of the `ws` member: a syntax error fails; a value that does not read gives
  // the default state, keeping the value for the next save.
  [[nodiscard]] static jsonrec::Result<WsState> read_or_default(std::string_view text);
};

}  // namespace zolt_client::inline records
