// One change to a workspace, carried by exactly one record of its signed log. The written text
// is part of what is signed and hashed: tag first, then every field in table order, none left out.
#pragma once

#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zolt_client/records/team/roles.hpp"
#include "zolt_client/records/team/settings.hpp"

namespace zolt_client::inline records {

struct Op {
  // Creates the workspace; the first record of every log.
  struct Genesis {
    std::string nonce;  // 32 lower-case hex digits; the team id is derived from it
    std::string name;
    std::string topic;
    friend bool operator==(const Genesis&, const Genesis&) = default;
    static constexpr auto json_table() {
      using jsonrec::field;
      return jsonrec::record<Genesis>("Op::Genesis", field("nonce", &Genesis::nonce),
                                      field("name", &Genesis::name),
                                      field("topic", &Genesis::topic).or_default())
          .as_variant();
    }
  };
  struct Role {
    std::string account;
    TeamRole role = TeamRole::member;
    friend bool operator==(const Role&, const Role&) = default;
    static constexpr auto json_table() {
      using jsonrec::field;
      return jsonrec::record<Role>("Op::Role", field("account", &Role::account), field("role", &Role::role))
          .as_variant();
    }
  };
  // Hands ownership to `to`; the author steps down to admin.
  struct Transfer {
    std::string to;
    friend bool operator==(const Transfer&, const Transfer&) = default;
    static constexpr auto json_table() {
      using jsonrec::field;
      return jsonrec::record<Transfer>("Op::Transfer", field("to", &Transfer::to)).as_variant();
    }
  };
  // None leaves that part unchanged; `settings` replaces the whole record.
  struct Set {
    std::optional<std::string> name;
    std::optional<std::string> topic;
    std::optional<TeamSettings> settings;
    friend bool operator==(const Set&, const Set&) = default;
    static constexpr auto json_table() {
      using jsonrec::field;
      return jsonrec::record<Set>("Op::Set", field("name", &Set::name).or_default(),
                                  field("topic", &Set::topic).or_default(),
                                  field("settings", &Set::settings).or_default())
          .as_variant();
    }
  };
  struct Ban {
    std::string account;
    bool on = false;  // false lifts the ban
    friend bool operator==(const Ban&, const Ban&) = default;
    static constexpr auto json_table() {
      using jsonrec::field;
      return jsonrec::record<Ban>("Op::Ban", field("account", &Ban::account), field("on", &Ban::on))
          .as_variant();
    }
  };
  // Registers a channel (`created`) or changes a registered channel's rules.
  struct Channel {
    std::string id;
    bool created = false;
    std::optional<bool> public_;     // a registering operation takes none as public
    std::optional<bool> archived;    // unused when registering
    std::optional<Allowed> posting;  // a registering operation takes none as everyone
    friend bool operator==(const Channel&, const Channel&) = default;
    static constexpr auto json_table() {
      using jsonrec::field;
      return jsonrec::record<Channel>("Op::Channel", field("id", &Channel::id),
                                      field("created", &Channel::created).or_default(),
                                      field("public", &Channel::public_).or_default(),
                                      field("archived", &Channel::archived).or_default(),
                                      field("posting", &Channel::posting).or_default())
          .as_variant();
    }
  };
  struct ChannelAdmin {
    std::string channel;
    std::string account;
    bool on = false;
    friend bool operator==(const ChannelAdmin&, const ChannelAdmin&) = default;
    static constexpr auto json_table() {
      using jsonrec::field;
      using C = ChannelAdmin;
      return jsonrec::record<C>("Op::ChannelAdmin", field("channel", &C::channel),
                                field("account", &C::account), field("on", &C::on))
          .as_variant();
    }
  };
  // Sets a user group to `members`; an empty list removes it.
  struct Group {
    std::string handle;
    std::vector<std::string> members;
    friend bool operator==(const Group&, const Group&) = default;
    static constexpr auto json_table() {
      using jsonrec::field;
      return jsonrec::record<Group>("Op::Group", field("handle", &Group::handle),
                                    field("members", &Group::members))
          .as_variant();
    }
  };

  std::variant<Genesis, Role, Transfer, Set, Ban, Channel, ChannelAdmin, Group> value;

  friend bool operator==(const Op&, const Op&) = default;

  static auto json_table();
  JSONREC_RECORD(Op)
};

}  // namespace zolt_client::inline records
