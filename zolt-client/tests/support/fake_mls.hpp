/*
 * Tests fill the public fields of `FakeMls` and pass it to code that expects an `MlsAccess`.
 * `conversation` looks a group up by id and hands out a `FakeConversation` holding its own copy of
 * the record, so later changes to `groups` show only in conversations fetched afterwards. Lookups,
 * client records and the state export answer from those fields; joining, committing, encrypting
 * and the other calls that need real keys fail with the one error of `fake_only`.
 */
#pragma once
// A stand-in MLS engine for tests: groups are plain records, and the exporter is a hash of the
// label, group id, epoch and context, so every "member" derives the same value.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "zolt_client/base/mls.hpp"

namespace zolt_client::testing {

// The two flags are independent: `active` is only reported, while `export_fails` alone makes
// `export_secret` fail. A test of an inactive group whose export fails has to set both.
struct FakeGroup {
  crypto::Bytes id;
  std::uint64_t epoch = 0;
  std::vector<std::string> members;
  bool active = true;
  bool export_fails = false;
};

inline std::unexpected<std::string> fake_only() {
  return std::unexpected(std::string("not available in the fake engine"));
}

class FakeConversation : public MlsConversation {
 public:
  explicit FakeConversation(FakeGroup g) : g_(std::move(g)) {}
  crypto::Bytes group_id() const override { return g_.id; }
  std::uint64_t epoch() const override { return g_.epoch; }
  std::vector<std::string> members() const override { return g_.members; }
  std::vector<MlsMemberKey> member_keys() const override {
    std::vector<MlsMemberKey> out;
    // Every member gets the same 32-byte key, equal to the default `sig_key` of `FakeMls`. A test
    // that changes `sig_key` makes the engine's own key differ from the one listed here.
    for (const auto& m : g_.members) out.push_back({m, crypto::Bytes(32, 7)});
    return out;
  }
  bool active() const override { return g_.active; }
  bool has_pending_commit() const override { return false; }
  [[nodiscard]] std::expected<crypto::SecretBytes, MlsError> export_secret(
      std::string_view label, crypto::ByteView context, std::size_t length) const override {
    if (g_.export_fails) return std::unexpected(std::string("mls: group is inactive"));
    crypto::Bytes input(label.begin(), label.end());
    input.insert(input.end(), g_.id.begin(), g_.id.end());
    // The epoch goes in as eight bytes, lowest first: 258 becomes 2, 1 and six zeros. A new epoch
    // therefore changes the secret even when label, id and context stay the same.
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(g_.epoch >> (8 * i)));
    input.insert(input.end(), context.begin(), context.end());
    auto d = crypto::sha256(input);
    // A SHA-256 digest has 32 bytes, so the cap keeps the range inside it: a length of 16 gives
    // the first 16 bytes, and a length of 64 gives 32.
    return crypto::SecretBytes(d.begin(), d.begin() + static_cast<long>(std::min<std::size_t>(length, 32)));
  }
  // The fake holds no keys: nothing can be encrypted, processed or committed.
  [[nodiscard]] std::expected<MlsProcessed, MlsError> process(crypto::ByteView) override {
    return fake_only();
  }
  // Succeeds without fetching anything: the conversation keeps the record it was built with, even
  // if the engine's `groups` entry has changed since.
  [[nodiscard]] std::expected<void, MlsError> reload() override { return {}; }
  [[nodiscard]] std::expected<crypto::Bytes, MlsError> encrypt(crypto::ByteView) override {
    return fake_only();
  }
  [[nodiscard]] std::expected<MlsCommit, MlsError> add_members(const std::vector<crypto::Bytes>&) override {
    return fake_only();
  }
  [[nodiscard]] std::expected<MlsCommit, MlsError> remove_members(const std::vector<std::string>&) override {
    return fake_only();
  }
  [[nodiscard]] std::expected<MlsCommit, MlsError> self_update() override { return fake_only(); }
  std::expected<void, MlsError> merge_pending() override { return fake_only(); }
  [[nodiscard]] std::expected<void, MlsError> discard_pending() override { return fake_only(); }

 private:
  FakeGroup g_;
};

class FakeMls : public MlsAccess {
 public:
  std::map<crypto::Bytes, FakeGroup> groups;
  crypto::Bytes sig_key = crypto::Bytes(32, 7);
  // `export_state` returns these bytes whatever `groups` and `records` hold, so a test that needs
  // the exported state to change must assign `store` itself.
  crypto::SecretBytes store = crypto::SecretBytes{'Z', 'O', 'L', 'T', 'M', 'L', 'S', '1'};
  // Fails `export_state` only; the flag of the same name in `FakeGroup` fails the secret export of
  // that one group.
  bool export_fails = false;

  std::size_t loads = 0;  // groups handed out by `conversation`

  [[nodiscard]] std::expected<std::unique_ptr<MlsConversation>, MlsError> conversation(
      crypto::ByteView group_id) override {
    auto it = groups.find(crypto::Bytes(group_id.begin(), group_id.end()));
    if (it == groups.end()) return std::unexpected(std::string("no such conversation"));
    // Counted after the lookup, so an unknown id leaves the count alone. `epoch_of` does not count
    // either, which lets a test tell a full load from a mere epoch query.
    ++loads;
    return std::make_unique<FakeConversation>(it->second);
  }
  [[nodiscard]] std::expected<std::uint64_t, MlsError> epoch_of(crypto::ByteView group_id) override {
    auto it = groups.find(crypto::Bytes(group_id.begin(), group_id.end()));
    if (it == groups.end()) return std::unexpected(std::string("no such conversation"));
    // Read straight from the map, so it shows an epoch the test has just changed, while a
    // conversation handed out earlier still reports its old one.
    return it->second.epoch;
  }
  crypto::Bytes signature_public_key() const override { return sig_key; }
  [[nodiscard]] std::expected<crypto::SecretBytes, MlsError> export_state() const override {
    if (export_fails) return std::unexpected(std::string("mls: store export failed"));
    return store;
  }
  [[nodiscard]] std::expected<std::unique_ptr<MlsConversation>, MlsError> create_conversation(
      std::optional<crypto::ByteView>) override {
    return fake_only();
  }
  [[nodiscard]] std::expected<std::unique_ptr<MlsConversation>, MlsError> join(crypto::ByteView) override {
    return fake_only();
  }
  [[nodiscard]] std::expected<void, MlsError> forget_conversation(const MlsConversation& group) override {
    // Erasing an id that is not in the map is no error, so forgetting twice succeeds. The handle
    // passed in stays usable because it owns its copy of the record.
    groups.erase(group.group_id());
    return {};
  }
  [[nodiscard]] std::expected<crypto::Bytes, MlsError> key_package() override { return fake_only(); }
  std::map<std::string, crypto::SecretBytes> records;
  std::optional<crypto::SecretBytes> client_record(std::string_view name) const override {
    auto it = records.find(std::string(name));
    // A missing record gives nullopt, which keeps it distinct from a record stored with an empty
    // value.
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] std::expected<void, MlsError> put_client_record(std::string_view name,
                                                                crypto::ByteView value) override {
    // Replaces an earlier value under the same name.
    records[std::string(name)] = crypto::SecretBytes(value.begin(), value.end());
    return {};
  }
  void erase_client_record(std::string_view name) override { records.erase(std::string(name)); }
  MlsMessageKind message_kind(crypto::ByteView) const override { return {}; }
  [[nodiscard]] std::expected<MlsCheckedKeyPackage, MlsError> check_key_package(
      crypto::ByteView) const override {
    return fake_only();
  }
};

}  // namespace zolt_client::testing
