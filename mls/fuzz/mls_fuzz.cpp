// Feeds arbitrary bytes to MLSMessage decoding and to a member's message processing, to the
// ratchet tree reader, to Welcome processing, and as a stored group record beside the records of
// a real group, loaded, used and forgotten (libFuzzer's memory limit catches a width made before
// its nodes are read). Decoding must be canonical: what decodes re-encodes to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "fixture.hpp"

namespace {

using namespace mls;

fuzz::Fixture& fixture() {
  static fuzz::Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fixture& f = fixture();
  ByteView input(data, size);

  if (auto msg = deserialize<MlsMessage>(input, "MLSMessage")) {
    if (serialize(*msg) != Bytes(input.begin(), input.end())) std::abort();
    Group member = *f.bob;
    (void)member.process(*msg);
    if (const auto* welcome = std::get_if<Welcome>(&msg->body))
      (void)Group::join(*welcome, f.spare, member.config());
    if (const auto* kp = std::get_if<KeyPackage>(&msg->body))
      (void)validate_key_package(f.suite, *kp, std::nullopt);
  }
  if (auto nodes = deserialize<RatchetTreeNodes>(input, "ratchet tree")) {
    if (auto tree = RatchetTree::from_nodes(std::move(*nodes))) {
      (void)tree->verify_parent_hashes(f.suite);
      (void)validate_tree(f.suite, *tree, f.bob->context());
    }
  }
  (void)Group::deserialize(input);

  MemoryKeyStore store;
  BytesMap<SecretBytes> entries;
  for (auto& [key, value] : f.stored.entries()) entries.emplace(std::move(key), std::move(value));
  store.replace(std::move(entries));
  const Bytes id = f.bob->group_id();
  if (!store.put(group_record_key(id), input)) std::abort();
  if (auto loaded = Group::load(store, id); loaded && *loaded) {
    // With the settings of the program, as the engine sets them over the stored ones.
    (*loaded)->set_config(f.bob->config());
    (void)(*loaded)->encrypt(crypto::view("after the load"));
  }
  (void)Group::forget(store, id);
  return 0;
}
