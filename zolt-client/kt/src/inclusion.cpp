#include "zolt_client/kt/monitor.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_kt/proofs.hpp"
#include "zolt_kt/records.hpp"
#include "zolt_kt/texts.hpp"

namespace zolt_client::kt {

namespace {

enum class Attempt { passed, failed, unproved };

Attempt inclusion_attempt(State& state, const net::Client& client, const zolt_proto::SignedAttestation& a) {
  const std::string leaf = net::percent_encode(zolt_kt::leaf_key(a));
  auto found = network_wait(
      state, [&] { return net::signed_json<zolt_kt::IndexAnswer>(client, "/v1/kt/index?leaf=" + leaf); });
  if (!found || !state.kt.head || found->index >= state.kt.head->size) return Attempt::unproved;
  if (!witness_set(state.config)) return Attempt::passed;
  const std::string index = std::to_string(found->index);
  auto bundle = network_wait(state, [&] {
    return net::get_json<zolt_kt::InclusionBundle>(client, "/v1/kt/proof/inclusion?index=" + index);
  });
  if (!bundle) return Attempt::failed;
  return zolt_kt::verify_leaf_inclusion(state.kt.head, a, *bundle) ? Attempt::passed : Attempt::failed;
}

}  // namespace

bool check_inclusion(State& state, const net::Client& client,
                     const zolt_proto::SignedAttestation& attestation) {
  if (!witness_set(state.config)) return true;
  const Attempt first = inclusion_attempt(state, client, attestation);
  if (first != Attempt::unproved) return first == Attempt::passed;
  (void)monitor(state, client, true);
  return inclusion_attempt(state, client, attestation) == Attempt::passed;
}

}  // namespace zolt_client::kt
