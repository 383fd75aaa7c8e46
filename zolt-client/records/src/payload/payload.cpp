/*
 * Converts message payloads to and from JSON, tagged by "t", and checks their contents against
 * limits. out_of_bounds() covers ids and account lengths across the variants, while the small
 * methods of each payload type judge its own fields. These checks only report: they change
 * nothing, and the table does not call them, so code that takes in a payload has to ask.
 */
#include "zolt_client/records/payload/payload.hpp"

#include <algorithm>
#include <array>
#include <zolt_proto/encoding.hpp>

#include "zolt_client/base/text.hpp"
#include "zolt_client/records/rich/profile.hpp"

namespace zolt_client::inline records {

// The return type is deduced, so this body has to stand above tag(), which uses it.
constexpr auto Payload::json_table() {
  using jsonrec::alt;
  return jsonrec::internally_tagged<Payload>(
      "Payload", "t", &Payload::value, alt<Text>("text"), alt<Meta>("meta"), alt<Leave>("leave"),
      alt<Recovery>("recovery"), alt<Call>("call"), alt<CallRec>("call_rec"), alt<Reaction>("reaction"),
      alt<Receipt>("receipt"), alt<Settings>("settings"), alt<Profile>("profile"), alt<OwnSync>("own_sync"),
      alt<Pin>("pin"), alt<TaskReply>("task_reply"), alt<TeamDir>("team_dir"), alt<TeamJoin>("team_join"),
      alt<TaskTree>("task_tree"), alt<TeamLog>("team_log"), alt<MsgEdit>("msg_edit"),
      alt<MsgDelete>("msg_delete"), alt<TeamProfile>("team_profile"), alt<Presence>("presence"),
      alt<TeamAsk>("team_ask"), alt<TeamAskFwd>("team_ask_fwd"), alt<TeamAskDone>("team_ask_done"),
      alt<TeamAskReply>("team_ask_reply"), alt<Bookmarks>("bookmarks"));
}

std::vector<std::uint8_t> Payload::serialize() const {
  std::vector<std::uint8_t> out;
  serialize(out);
  return out;
}

std::string_view Payload::tag() const {
  // Built at compile time and shared by all calls, so finding the word costs no setup.
  static constexpr auto table = json_table();
  return table.word_of(*this);
}

bool is_message_ref(std::string_view id) {
  return text::is_token_id(id);
}

// Returns the name of the first field found out of bounds, or nothing when the payload passes.
// Variants not handled here pass unchecked, so a new one that carries an id has to be added to the
// list below.
std::optional<std::string_view> out_of_bounds(const Payload& p) {
  auto account = [](std::string_view a) { return a.size() <= kMaxAccountBytes; };
  if (const auto* t = std::get_if<Payload::Text>(&p.value)) {
    if (!is_message_ref(t->id)) return "id";
    // A reply is optional, but one that is present needs both a valid id and an account within
    // kMaxAccountBytes.
    if (t->reply && (!is_message_ref(t->reply->id) || !account(t->reply->from))) return "reply";
    if (!std::all_of(t->mentions.begin(), t->mentions.end(), account)) return "mentions";
    return std::nullopt;
  }
  if (const auto* r = std::get_if<Payload::Receipt>(&p.value)) {
    if (!std::all_of(r->ids.begin(), r->ids.end(), [](const std::string& id) { return is_message_ref(id); }))
      return "ids";
    return std::nullopt;
  }
  // The variants that name one message by its id.
  const std::string* id = nullptr;
  // A variant holds one alternative at a time, so at most one of these sets id; for the rest it
  // stays null and nothing is checked.
  if (const auto* r = std::get_if<Payload::Reaction>(&p.value)) id = &r->id;
  if (const auto* r = std::get_if<Payload::Pin>(&p.value)) id = &r->id;
  if (const auto* r = std::get_if<Payload::TaskReply>(&p.value)) id = &r->id;
  if (const auto* r = std::get_if<Payload::MsgEdit>(&p.value)) id = &r->id;
  if (const auto* r = std::get_if<Payload::MsgDelete>(&p.value)) id = &r->id;
  if (id && !is_message_ref(*id)) return "id";
  return std::nullopt;
}

bool payload::Meta::sets(std::string_view detail) const {
  // An empty set stands for these four details. Others, such as "team", count only when the set
  // names them.
  if (set.empty()) return detail == "title" || detail == "kind" || detail == "topic" || detail == "archived";
  return std::find(set.begin(), set.end(), detail) != set.end();
}

std::optional<std::string> payload::Meta::clean_title() const {
  std::string kept;
  std::size_t i = 0;
  // next_scalar() moves i past one scalar, so the bytes from start to i are copied whole. Control
  // characters go before the cut and do not use up title_chars: "a", a line break and "b" become
  // "ab". A title with only blanks left gives nothing.
  while (i < title.size()) {
    const std::size_t start = i;
    const char32_t c = text::next_scalar(title, i);
    if (!text::is_control(c)) kept.append(title, start, i - start);
  }
  std::string cut(text::first_scalars(kept, title_chars));
  if (text::is_blank(cut)) return std::nullopt;
  return cut;
}

bool payload::Meta::topic_usable() const {
  // An absent topic is fine; one that is too long is refused, not cut.
  return !topic || (text::scalar_count(*topic) <= topic_chars && !text::has_control(*topic));
}

bool payload::Meta::team_usable() const {
  // Both an absent and an empty team pass; only other text has to be lower-case hex.
  return !team || team->empty() || zolt_proto::is_lower_hex(*team, 32);
}

std::optional<std::vector<std::uint8_t>> payload::Recovery::key() const {
  auto bytes = zolt_proto::b64_decode(pk);
  // The length is checked after decoding: exactly 32 bytes, or no key at all.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

bool payload::Reaction::emoji_usable() const {
  // The full name is needed because plain Reaction here means the payload type itself.
  return !emoji || ::zolt_client::Reaction::valid_emoji(*emoji);
}

bool payload::Receipt::usable() const {
  // An empty list of ids passes; only the upper limit is checked.
  return (kind == "d" || kind == "r") && ids.size() <= max_ids_read;
}

std::optional<std::uint64_t> payload::Settings::timer() const {
  // A ttl of 0 gives no timer, just like an absent one or one above max_ttl; max_ttl itself is
  // still accepted.
  if (!ttl || *ttl == 0 || *ttl > max_ttl) return std::nullopt;
  return ttl;
}

bool payload::Profile::avatar_usable() const {
  if (!avatar) return true;
  auto bytes = zolt_proto::b64_decode(*avatar);
  // The limit applies to the decoded bytes, not to the longer base64 text, and is tested before
  // the content is looked at.
  if (!bytes || bytes->size() > max_avatar_bytes) return false;
  return is_picture_file(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

bool payload::MsgEdit::body_usable() const {
  // The limit is in bytes, not characters: a two-byte letter such as é in UTF-8 counts twice.
  return !text::is_blank(body) && body.size() <= max_body_bytes;
}

}  // namespace zolt_client::inline records

// The record, compiled once here.
namespace zolt_client::inline records {
JSONREC_DEFINE(Payload)
ZOLT_VALUE_DEFINE(Payload)
Payload::Payload(Value v) : value(std::move(v)) {}
bool operator==(const Payload&, const Payload&) = default;
}  // namespace zolt_client::inline records
