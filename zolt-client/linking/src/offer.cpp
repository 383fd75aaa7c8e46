// The existing device's side: the offer, its polling and the confirmation.
#include <algorithm>

#include "zolt_client/kt/monitor.hpp"
#include "zolt_client/linking/codes.hpp"
#include "zolt_client/linking/flows.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/send/keys.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::linking {

// Generates a fresh offer, keeps it in the state and saves it before the link text is handed out,
// so the text shown belongs to an offer already on disk. An offer already present is replaced, and
// a poll then asks for the new link id alone.
std::expected<OfferMade, Error> make_offer(State& state) {
  auto offer = Offer::create(zolt_proto::unix_now());
  if (!offer) return std::unexpected(Error::crypto(offer.error().to_string()));
  // Built before the move below, which leaves the local offer without its contents.
  OfferMade made{link_text(offer->link_id, state.device_id, offer->public_), offer->expires};
  state.link.offer = std::move(*offer);
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  return made;
}

// Turns an answered offer into a job. A missing offer, an offer without an answer and a wrong code
// each return before anything changes, so the person can type the code again.
std::expected<void, Error> confirm(State& state, std::string_view device, std::string_view code) {
  if (!state.link.offer) return std::unexpected(Error::invalid("no link in progress"));
  const Offer& offer = *state.link.offer;
  if (!offer.request) return std::unexpected(Error::invalid("no device has answered the link code yet"));
  if (!offer.request->confirms(device, code))
    return std::unexpected(Error::security("the codes do not match; nothing was linked"));
  state.kt.known.insert(offer.request->auth_key);
  state.link.add_job(Job::create(*offer.request, offer.link_id, state.conversations));
  // The local reference and its request live inside this optional, so the key and the job must be
  // taken from them before the reset.
  state.link.offer.reset();
  return state.save();
}

// Works without an offer too: the reset then does nothing and the state is saved all the same.
std::expected<void, Error> cancel(State& state) {
  state.link.offer.reset();
  return state.save();
}

namespace {

// Rebuilds the key pair from the two base64 texts the offer stores. Text that does not decode is a
// security error, parts that do not form a pair a crypto error.
std::expected<zolt_drop::KeyPair, Error> offer_keys(const Offer& offer) {
  auto secret = zolt_proto::b64_decode_secret(offer.secret.view());
  if (!secret) return std::unexpected(Error::security(secret.error().to_string()));
  auto pub = zolt_proto::b64_decode(offer.public_);
  if (!pub) return std::unexpected(Error::security(pub.error().to_string()));
  auto pair = zolt_drop::KeyPair::from_parts(*secret, *pub);
  if (!pair) return std::unexpected(Error::crypto(pair.error().to_string()));
  return std::move(*pair);
}

}  // namespace

// Fetches the answer from the offer's drop, opens it and checks it against this link, this
// account, the server's device list and the key log. The request is stored only after all of these
// pass, so a refused answer leaves the offer unanswered and the next poll checks afresh. An empty
// result means there is nothing to show, which is not an error.
std::expected<std::optional<Answered>, Error> poll(State& state, const net::Client& api) {
  if (!state.link.offer) return std::optional<Answered>{};
  // Comes before the expiry check, so an answer already stored is still returned after the offer's
  // end.
  if (const auto& answered = state.link.offer->request)
    return std::optional<Answered>(Answered{answered->device, answered->code});
  if (state.link.offer->expired(zolt_proto::unix_now())) {
    state.link.offer.reset();
    if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
    return std::unexpected(Error::invalid("link code expired; start again"));
  }
  // A copy, because the offer it comes from may be gone once a wait returns.
  const std::string link_id = state.link.offer->link_id;
  // The offer as it stands after a wait that released the lock: one cancelled or replaced
  // meanwhile has nothing to answer.
  const auto still_offered = [&] { return state.link.offer && state.link.offer->link_id == link_id; };
  auto envelope = network_wait(state, [&] { return net::get_drop(api.base_url(), link_id); });
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  // Must precede the next line, which dereferences the offer.
  if (!*envelope || !still_offered()) return std::optional<Answered>{};

  auto keys = offer_keys(*state.link.offer);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto opened = zolt_drop::open(*keys, **envelope, zolt_proto::unix_now());
  if (!opened) return std::unexpected(Error::security("link request: " + opened.error().to_string()));
  auto request = Request::from_json(*opened);
  if (!request) return std::unexpected(Error::protocol("link request"));
  if (request->v != 1 || request->link_id != link_id)
    return std::unexpected(Error::security("link request does not belong to this code"));
  auto sent = zolt_proto::Attestation::from_json(request->attestation.body);
  if (!sent) return std::unexpected(Error::protocol("attestation"));
  const std::string b_device = sent->user + "@" + sent->home + "/" + sent->device;
  // Needs its own check, since this device would pass the same-account test below.
  if (b_device == state.device_id) return std::unexpected(Error::security("a device cannot link itself"));
  const std::string own = state.my_user_id();
  auto b_user = zolt_proto::user_id_of(b_device);
  if (!b_user || *b_user != own)
    return std::unexpected(Error::security(b_device + " is not a device of " + own));

  auto listed = network_wait(state, [&] { return net::account_devices(api, own); });
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto record = std::find_if(listed->devices.begin(), listed->devices.end(),
                             [&](const net::DeviceRecord& r) { return r.device == b_device; });
  if (record == listed->devices.end()) return std::unexpected(Error::security(b_device + " is not enrolled"));
  // The server's record is verified here, not the copy in the request; the field-by-field
  // comparison below then carries the result over to the request.
  if (auto checked = verify_attestation(state, api, b_device, record->attestation); !checked)
    return std::unexpected(std::move(checked.error()));
  auto enrolled = zolt_proto::Attestation::from_json(record->attestation.body);
  if (!enrolled) return std::unexpected(Error::protocol("attestation"));
  const auto& r = record->attestation;
  const auto& q = request->attestation;
  // The key id is compared as well, because the confirmation code does not cover it and would not
  // show a difference.
  if (r.body != q.body || r.kid != q.kid || r.sig != q.sig)
    return std::unexpected(Error::security(b_device + "'s link request does not match its enrollment"));
  // Not in the log yet: no answer, and the next poll starts over.
  if (!kt::check_inclusion(state, api, request->attestation)) return std::optional<Answered>{};
  // The lock was released again for the device list, so the offer is looked up anew before it is
  // written to.
  if (!still_offered()) return std::optional<Answered>{};

  Offer& offer = *state.link.offer;
  // This device's attestation and key go first, the new device's second. Both sides must keep that
  // order, as swapped sides give another code.
  const std::string code =
      link_code(offer.link_id, state.attestation, request->attestation, offer.public_, request->b_public);
  offer.request = link::Pending{b_device, code, request->b_public, enrolled->auth_key};
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  return std::optional<Answered>(Answered{b_device, code});
}

}  // namespace zolt_client::linking
