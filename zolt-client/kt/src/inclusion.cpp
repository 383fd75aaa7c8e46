#include "zolt_client/kt/monitor.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_kt/proofs.hpp"
#include "zolt_kt/records.hpp"
#include "zolt_kt/texts.hpp"

namespace zolt_client::kt {

namespace {

// Whether the leaf is proved in the log under the trusted head, asked for at that head's size.
bool proved(State& state, const net::Client& client, const zolt_proto::SignedAttestation& a) {
  const std::string leaf = net::percent_encode(zolt_kt::leaf_key(a));
  auto found = network_wait(
      state, [&] { return net::signed_json<zolt_kt::IndexAnswer>(client, "/v1/kt/index?leaf=" + leaf); });
  if (!found || !state.kt.head || found->index >= state.kt.head->size) return false;
  if (!witness_set(state.config)) return true;
  // Checked against the head it was asked at, whatever a round meanwhile trusts.
  const std::optional<zolt_kt::TreeHead> head = state.kt.head;
  const std::string path = inclusion_path(found->index, head->size);
  auto bundle = network_wait(state, [&] { return net::get_json<zolt_kt::InclusionBundle>(client, path); });
  return bundle && zolt_kt::verify_leaf_inclusion(head, a, *bundle);
}

}  // namespace

bool check_inclusion(State& state, const net::Client& client,
                     const zolt_proto::SignedAttestation& attestation) {
  if (!witness_set(state.config)) return true;
  if (proved(state, client, attestation)) return true;
  (void)monitor(state, client, true);
  return proved(state, client, attestation);
}

}  // namespace zolt_client::kt
