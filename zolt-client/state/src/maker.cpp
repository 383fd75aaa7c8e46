/*
 * Keeps one account name per conversation in the client record `maker/`, reached through
 * state.mls, with functions to write, read and erase it.
 */
#include "zolt_client/state/maker.hpp"

#include "zolt_client/base/client_record.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline state {
namespace {

constexpr log::Target kMakerTarget("state");
// Keyed by the conversation id.
constexpr ClientRecord<std::string> kMakerRecord("maker/", kMakerTarget, "the maker of a conversation");

}  // namespace

void note_maker(State& state, std::string_view conversation, const std::string& account) {
  // An empty account is not written, so a maker noted earlier stays as it was.
  if (!account.empty()) kMakerRecord.write(state.mls.get(), account, conversation);
}

std::optional<std::string> maker_of(const State& state, std::string_view conversation) {
  return kMakerRecord.read(state.mls.get(), conversation);
}

void forget_maker(State& state, std::string_view conversation) {
  kMakerRecord.erase(state.mls.get(), conversation);
}

}  // namespace zolt_client::inline state
