// `avatar_set`, `avatar_home` and `avatars`: the own profile picture and those of others. Nothing
// is sent here: the sync round's profile step announces the own picture.
#include <mutex>

#include "app/rich/commands.hpp"
#include "app/rich/stage.hpp"
#include "zolt_client/rich_send/keep.hpp"
#include "zolt_proto/encoding.hpp"

namespace app {

namespace {

// The picture's type by its first bytes, only the first four of PNG's signature compared.
std::optional<std::string_view> picture_type(crypto::ByteView b) {
  // Three bytes are enough for JPEG. Each size test stands before the byte reads it guards, so
  // short or empty input falls through to no type.
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
  if (b.size() >= 4 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return "image/png";
  // Bytes 4 to 7 of a RIFF file hold its length and differ from picture to picture, so they are
  // skipped: "RIFF" must be at 0 and "WEBP" at 8.
  if (b.size() >= 12 && std::equal(b.begin(), b.begin() + 4, "RIFF") &&
      std::equal(b.begin() + 8, b.begin() + 12, "WEBP"))
    return "image/webp";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> commands::AvatarSetArgs::check() {
  // Absent data is not an error: `picture` keeps its initial value, and `avatar_set` passes that
  // on.
  if (!data) return std::nullopt;
  auto bytes = rich::decode_b64(*data);
  if (!bytes) return std::move(bytes.error());
  picture = std::move(*bytes);
  return std::nullopt;
}

Result<Null> commands::avatar_set(const Call&, Session& session, AvatarSetArgs& args) {
  std::lock_guard lock(session.state->lock);
  if (auto done = zolt_client::rich_send::set_own_picture(session.state->state, args.picture); !done)
    return fail(std::move(done.error()));
  return Null{};
}

// Having no picture to take and having one that does not decode both answer JSON null, so the page
// has a single empty case to handle.
Result<commands::JsonText> commands::avatar_home(const Call&, Locked& locked, NoArgs&) {
  auto taken = zolt_client::rich_send::take_home_picture(locked.state);
  if (!taken) return JsonText{"null"};
  auto bytes = zolt_proto::b64_decode(*taken);
  if (!bytes) return JsonText{"null"};
  return JsonText{nlohmann::json(zolt_proto::b64_encode(*bytes)).dump()};
}

Result<commands::JsonText> commands::avatars(const Call&, Session& session, NoArgs&) {
  std::map<std::string, std::string> pictures;
  {
    // The lock covers only the copying of the strings; decoding and building the JSON run after it
    // is released.
    std::lock_guard lock(session.state->lock);
    const zolt_client::State& state = session.state->state;
    for (const auto& [account, avatar] : state.rich.profile.others) pictures[account] = avatar.b64;
    // Written after the others, so the own picture wins should `others` also hold this account's
    // id.
    if (state.rich.profile.mine) pictures[state.my_user_id()] = state.rich.profile.mine->b64;
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [account, b64] : pictures) {
    auto bytes = zolt_proto::b64_decode(b64);
    // A picture that does not decode, or whose type is unknown, is left out by itself; the other
    // accounts are still answered.
    if (!bytes) continue;
    auto type = picture_type(*bytes);
    if (!type) continue;
    out[account] = "data:" + std::string(*type) + ";base64," + b64;
  }
  return JsonText{out.dump()};
}

}  // namespace app
