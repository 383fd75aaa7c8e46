/*
 * Builds, checks and stores the records with which one device links another. Offer::create and
 * Incoming::create each make a fresh drop key pair and keep it as base64 text beside an expiry
 * time, and their key_pair methods turn that text back into a pair through one shared helper. A
 * confirmed Pending feeds Job::create, and LinkState keeps the resulting jobs. The json tables at
 * the end drive the reading and writing that the serialize and deserialize methods call on.
 */
#include "zolt_client/state/link.hpp"

#include <algorithm>
#include <cstdio>

#include "crypto/crypto.hpp"
#include "zolt_client/base/kept.hpp"
#include "zolt_client/base/saturate.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_proto/encoding.hpp"

// The key is read into a local string first so that it can be wiped before its memory is freed.
// The wipe covers the capacity, not just the size, and runs on a failed read too, as part of the
// key may already be in the buffer. `out` is set only on success.
jsonrec::Result<void> jsonrec::Codec<zolt_client::KeyText>::read(jsonrec::Source& s,
                                                                 zolt_client::KeyText& out) {
  std::string text;
  auto r = jsonrec::detail::read_string(s, text);
  if (r) out = zolt_client::KeyText(std::string_view(text));
  crypto::wipe(text.data(), text.capacity());
  return r;
}

namespace zolt_client::inline state {

KeyText key_b64(crypto::ByteView bytes) {
  std::string text = zolt_proto::b64_encode(bytes);
  // Built before the wipe, because it is made from a view of `text`.
  KeyText out{std::string_view(text)};
  crypto::wipe(text.data(), text.capacity());
  return out;
}

namespace {

// A stored drop key pair: `secret` and `public` of one record, both base64.
std::expected<zolt_drop::KeyPair, zolt_drop::DropError> rebuild(const KeyText& secret,
                                                                std::string_view public_b64) {
  // If either half does not decode, the result is the same NotADrop, so a caller cannot tell which
  // one failed.
  auto priv = zolt_proto::b64_decode_secret(secret.view());
  auto pub = zolt_proto::b64_decode(public_b64);
  if (!priv || !pub) return std::unexpected(zolt_drop::DropError::NotADrop{});
  return zolt_drop::KeyPair::from_parts(*priv, *pub);
}

}  // namespace
}  // namespace zolt_client::inline state

namespace zolt_client::inline state::link {

// Takes only digits and lower case a to f at the exact length; an id with an upper case `A` is
// refused.
bool is_link_id(std::string_view text) {
  return text.size() == kLinkIdChars && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string new_link_id() {
  // One byte gives two hex digits, so kLinkIdChars has to be even for a new id to pass is_link_id.
  auto bytes = crypto::random_bytes(kLinkIdChars / 2);
  return crypto::to_hex(bytes);
}

std::string format_code(std::uint32_t number) {
  char digits[8];
  // The remainder brings the number under kCodeRange and the format pads it with zeros: 42 gives
  // "000042" if the range is above 42. The buffer holds seven digits and the terminator.
  std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(number % kCodeRange));
  return digits;
}

// The device has to match exactly, while the code is trimmed before it is compared.
bool Pending::confirms(std::string_view device_arg, std::string_view code_arg) const {
  return device_arg == device && text::trim(code_arg) == code;
}

}  // namespace zolt_client::inline state::link

namespace zolt_client::inline state {
std::expected<Offer, zolt_drop::DropError> Offer::create(std::uint64_t now) {
  auto pair = zolt_drop::KeyPair::generate();
  if (!pair) return std::unexpected(pair.error());
  Offer o;
  o.link_id = link::new_link_id();
  o.secret = key_b64(pair->private_bytes());
  o.public_ = zolt_proto::b64_encode(pair->public_bytes());
  // Saturating, so a `now` near the top of the range gives the largest time instead of wrapping
  // round to one long past.
  o.expires = saturating_add(now, link::kOfferLifetime);
  return o;
}

std::expected<zolt_drop::KeyPair, zolt_drop::DropError> Offer::key_pair() const {
  return rebuild(secret, public_);
}

Job Job::create(const link::Pending& confirmed, std::string_view link_id,
                const ConversationInfo::Map& conversations) {
  Job j;
  j.device = confirmed.device;
  j.b_public = confirmed.b_public;
  j.link_id = std::string(link_id);
  for (const auto& [id, conv] : conversations)  // the map is in ascending byte order of id
    if (conv.active) j.todo.push_back(id);
  j.total = j.todo.size();
  return j;
}

// Unlike Offer::create, this takes the link id from the caller instead of drawing one. The key
// pair is still new, and a failure to generate it returns before any field is filled.
std::expected<Incoming, zolt_drop::DropError> Incoming::create(std::string_view link_id,
                                                               std::string_view a_device, std::uint64_t now) {
  auto pair = zolt_drop::KeyPair::generate();
  if (!pair) return std::unexpected(pair.error());
  Incoming in;
  in.link_id = std::string(link_id);
  in.secret = key_b64(pair->private_bytes());
  in.public_ = zolt_proto::b64_encode(pair->public_bytes());
  in.a_device = std::string(a_device);
  in.expires = saturating_add(now, link::kIncomingLifetime);
  return in;
}

std::expected<zolt_drop::KeyPair, zolt_drop::DropError> Incoming::key_pair() const {
  return rebuild(secret, public_);
}

jsonrec::Result<LinkState> LinkState::deserialize(jsonrec::Source& s) {
  LinkState out;
  // On a failed read the partly filled state is dropped and just the error goes back.
  if (auto r = jsonrec::Codec<LinkState>::read(s, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Erasing first keeps one job per device: a second job for a device replaces the first, however
// far that had got, and goes to the end of the list.
void LinkState::add_job(Job job) {
  std::erase_if(jobs, [&](const Job& j) { return j.device == job.device; });
  jobs.push_back(std::move(job));
}

void LinkState::remove_sent_jobs() {
  std::erase_if(jobs, [](const Job& j) { return j.bundle_sent; });
}

std::vector<std::uint8_t> Request::serialize() const {
  std::vector<std::uint8_t> out;
  jsonrec::serialize(*this, out);
  return out;
}

crypto::SecretBytes Bundle::serialize() const {
  // Like the saved state, a bundle carries stored values that this version could not read.
  return record_secret_json(*this, jsonrec::Form::stored);
}

jsonrec::Result<Bundle> Bundle::deserialize(jsonrec::Source& s) {
  Bundle out;
  if (auto r = jsonrec::Codec<Bundle>::read(s, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace zolt_client::inline state

// The records of this area, compiled once here.
namespace zolt_client::inline state::link {
// The order of the fields is part of the format, since the array form knows a value by its place.
// Moving a field changes how such records read.
constexpr auto Pending::json_table() {
  using jsonrec::field;
  return jsonrec::record<Pending>("Pending", field("device", &Pending::device), field("code", &Pending::code),
                                  field("b_public", &Pending::b_public),
                                  field("auth_key", &Pending::auth_key));
}
JSONREC_DEFINE(Pending)
}  // namespace zolt_client::inline state::link
namespace zolt_client::inline state {
constexpr auto Offer::json_table() {
  using jsonrec::field;
  // `request` may be absent in an object but takes a place of its own in the array form.
  return jsonrec::record<Offer>("Offer", field("link_id", &Offer::link_id), field("secret", &Offer::secret),
                                field("public", &Offer::public_), field("expires", &Offer::expires),
                                field("request", &Offer::request));
}
JSONREC_DEFINE(Offer)
constexpr auto Job::json_table() {
  using jsonrec::field;
  return jsonrec::record<Job>("Job", field("device", &Job::device), field("b_public", &Job::b_public),
                              field("link_id", &Job::link_id), field("todo", &Job::todo),
                              field("total", &Job::total), field("bundle_sent", &Job::bundle_sent));
}
JSONREC_DEFINE(Job)
constexpr auto Incoming::json_table() {
  using jsonrec::field;
  return jsonrec::record<Incoming>("Incoming", field("link_id", &Incoming::link_id),
                                   field("secret", &Incoming::secret), field("public", &Incoming::public_),
                                   field("a_device", &Incoming::a_device),
                                   field("expires", &Incoming::expires));
}
JSONREC_DEFINE(Incoming)
constexpr auto LinkState::json_table() {
  using jsonrec::field;
  return jsonrec::record<LinkState>("LinkState", field("offer", &LinkState::offer).or_default(),
                                    field("jobs", &LinkState::jobs).or_default(),
                                    field("incoming", &LinkState::incoming).or_default());
}
JSONREC_DEFINE(LinkState)
constexpr auto Request::json_table() {
  using jsonrec::field;
  return jsonrec::record<Request>("Request", field("v", &Request::v), field("link_id", &Request::link_id),
                                  field("attestation", &Request::attestation),
                                  field("b_public", &Request::b_public));
}
JSONREC_DEFINE(Request)
constexpr auto Bundle::json_table() {
  using jsonrec::field;
  return jsonrec::record<Bundle>("Bundle", field("v", &Bundle::v), field("contacts", &Bundle::contacts),
                                 field("conversations", &Bundle::conversations),
                                 field("messages", &Bundle::messages), field("rich", &Bundle::rich).lenient(),
                                 field("later", &Bundle::later).lenient().skip_if_absent());
}
JSONREC_DEFINE(Bundle)
}  // namespace zolt_client::inline state
