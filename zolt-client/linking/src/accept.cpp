// The new device's side: the answer to a link text and the collection of the history bundle.
#include <algorithm>
#include <map>

#include "zolt_client/linking/codes.hpp"
#include "zolt_client/linking/flows.hpp"
#include "zolt_client/linking/import.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/send/keys.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/sync/link_jobs.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::linking {

// Checks the device named in the link text against this account and its device list, then uploads
// the sealed request, and only then stores the pending link that finish() works from. An error
// before that point leaves state.link.incoming as it was.
std::expected<std::string, Error> accept(State& state, const net::Client& api, std::string_view qr) {
  auto link = parse_qr(qr);
  if (!link) return std::unexpected(std::move(link.error()));
  const std::string own = state.my_user_id();
  auto a_user = zolt_proto::user_id_of(link->a_device);
  // Compares user ids, not devices: the link must come from another login of the same account, so
  // a link made by a different user is refused before any network call.
  if (!a_user || *a_user != own)
    return std::unexpected(Error::security(link->a_device + " is not a device of " + own));

  auto listed = network_wait(state, [&] { return net::account_devices(api, own); });
  if (!listed) return std::unexpected(std::move(listed.error()));
  // The iterator points into the local `listed`, which stays untouched through the later network
  // waits, so `record` can still be used when the code is computed.
  auto record = std::find_if(listed->devices.begin(), listed->devices.end(),
                             [&](const net::DeviceRecord& r) { return r.device == link->a_device; });
  if (record == listed->devices.end())
    return std::unexpected(Error::security(link->a_device + " is not enrolled"));
  if (auto checked = verify_attestation(state, api, link->a_device, record->attestation); !checked)
    return std::unexpected(std::move(checked.error()));
  // Only whether the body parses matters here; the parsed value is dropped, because link_code
  // hashes the body text itself.
  if (!zolt_proto::Attestation::from_json(record->attestation.body))
    return std::unexpected(Error::protocol("attestation"));

  // The public half travels to the existing device in the request; the secret half stays in the
  // pending link, where finish() takes it to open the chunks.
  auto incoming = Incoming::create(link->link_id, link->a_device, zolt_proto::unix_now());
  if (!incoming) return std::unexpected(Error::crypto(incoming.error().to_string()));
  Request request;
  request.link_id = link->link_id;
  request.attestation = state.attestation;
  request.b_public = incoming->public_;
  // parse_qr passes the key text on undecoded, so a malformed key first shows up here, still
  // before anything is uploaded.
  auto a_key = zolt_proto::b64_decode(link->public_);
  if (!a_key) return std::unexpected(Error::security("bad encoding: base64"));
  const std::vector<std::uint8_t> json = request.serialize();
  // Envelope and drop get the same lifetime: sealed at second 1000, the request expires at 1600.
  auto sealed = zolt_drop::seal(*a_key, json, zolt_proto::unix_now() + kRequestLifetime);
  if (!sealed) return std::unexpected(Error::crypto(sealed.error().to_string()));
  if (auto put = network_wait(
          state, [&] { return net::put_drop(api.base_url(), link->link_id, *sealed, kRequestLifetime); });
      !put)
    return std::unexpected(std::move(put.error()));

  // The argument order is part of the result: the existing device's attestation and key come
  // before this device's. The key texts go in as written, not decoded and encoded again, since a
  // single differing byte would change the code.
  const std::string code =
      link_code(link->link_id, record->attestation, state.attestation, link->public_, request.b_public);
  // Read the clock again: the pending link lives a day from now, whatever the upload took.
  incoming->expires = zolt_proto::unix_now() + link::kIncomingLifetime;
  // Replaces any earlier pending link. A finish() that was waiting on the network for the earlier
  // one notices by the changed link id.
  state.link.incoming = std::move(*incoming);
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  return code;
}

// Can be called repeatedly: it reports waiting while a chunk is absent and done after the import.
// Any error up to and including a refused import leaves the pending link in place, so the next
// call starts again from chunk 0.
std::expected<Finished, Error> finish(State& state, const net::Client& api) {
  const auto expired = [] { return Finished{Finished::Phase::expired, 0, 0}; };
  // Having no pending link also counts as expired, so a call made after a successful import gets
  // this answer too.
  if (!state.link.incoming) return expired();
  if (state.link.incoming->expired(zolt_proto::unix_now())) {
    state.link.incoming.reset();
    if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
    return expired();
  }
  // A copy: the drops are read with the lock released where the caller allows it.
  const Incoming in = *state.link.incoming;
  auto secret = zolt_proto::b64_decode_secret(in.secret.view());
  auto pub = zolt_proto::b64_decode(in.public_);
  // Both halves are kept as base64 text in the pending link and must decode before the key pair
  // can be rebuilt.
  if (!secret || !pub) return std::unexpected(Error::security("bad encoding: base64"));
  auto keys = zolt_drop::KeyPair::from_parts(*secret, *pub);
  if (!keys) return std::unexpected(Error::crypto(keys.error().to_string()));

  // Every chunk must carry the same count: a bundle is never put together from two exports.
  crypto::SecretBytes json;
  // A placeholder that lets the loop read chunk 0, which brings the real count. If chunk 0 says 3,
  // the loop goes on to 1 and 2 and ends there.
  std::uint16_t count = 1;
  std::optional<std::uint16_t> first_count;
  for (std::uint16_t i = 0; i < count; ++i) {
    auto envelope = network_wait(
        state, [&] { return net::get_drop(api.base_url(), sync::bundle_drop_id(in.link_id, i)); });
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    // A default Finished means waiting. The pieces gathered so far are dropped with `json`, and
    // the next call fetches them again.
    if (!*envelope) return Finished{};
    auto opened = zolt_drop::open(*keys, **envelope, zolt_proto::unix_now());
    if (!opened) return std::unexpected(Error::security("link bundle: " + opened.error().to_string()));
    auto chunk = sync::parse_chunk(*opened, i);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    // The sender cuts pieces of at most kChunkBytes, so a larger one is refused before it is
    // appended.
    if (chunk->second.size() > sync::kChunkBytes)
      return std::unexpected(Error::protocol("link bundle chunk"));
    if (first_count && *first_count != chunk->first)
      return std::unexpected(Error::protocol("link bundle order"));
    first_count = chunk->first;
    count = chunk->first;
    json.insert(json.end(), chunk->second.begin(), chunk->second.end());
  }
  if (json.size() > sync::kMaxBundle) return std::unexpected(Error::protocol("link bundle chunk"));
  auto bundle = Bundle::from_json(json);
  if (!bundle) return std::unexpected(Error::protocol("link bundle"));
  // import_bundle does not look at the version, so it has to be checked here, before the state is
  // touched.
  if (bundle->v != 1) return std::unexpected(Error::protocol("link bundle version"));
  // The bundle opened under this link's own key and came from the device the link text named:
  // a device of this account, so its pins and verified marks count.
  auto a_user = zolt_proto::user_id_of(in.a_device);
  const Origin origin = a_user && *a_user == state.my_user_id() ? Origin::own_device : Origin::unproven;
  // Another acceptance replaced this link meanwhile: its own bundle is awaited.
  if (!state.link.incoming || state.link.incoming->link_id != in.link_id) return Finished{};
  // No network wait lies between the link id check above and the save below, so the link just
  // compared is the one that is completed and removed.
  auto imported = import_bundle(state, std::move(*bundle), origin);
  if (!imported) return std::unexpected(std::move(imported.error()));
  // Cleared only after the import succeeded, so that one save stores the imported history and the
  // end of the link together.
  state.link.incoming.reset();
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  return Finished{Finished::Phase::done, imported->conversations, imported->messages};
}

}  // namespace zolt_client::linking
