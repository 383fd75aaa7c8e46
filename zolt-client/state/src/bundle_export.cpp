/*
 * Turns the client state into a bundle holding contacts, conversations, messages, rich data and
 * pending reminders or scheduled items. export_bundle builds it as an object, while bundle_json
 * has write_bundle stream the same members straight to JSON without a Bundle in between. The two
 * must stay in step: a member added to one belongs in the other.
 */
#include "zolt_client/state/bundle_export.hpp"

#include "zolt_client/records/rich/bundle_rich.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline state::link {

Bundle export_bundle(const State& state, std::size_t messages) {
  Bundle bundle;
  bundle.contacts = state.contacts;
  bundle.conversations = state.conversations;
  // `messages` limits each conversation separately, not the bundle as a whole.
  for (const auto& id : state.messages.lists()) bundle.messages[id] = state.messages.newest(id, messages);
  bundle.rich = BundleRich::build(state.rich, state.ws.prefs);
  const LaterState& later = state.teams.later;
  if (!later.reminders.empty() || !later.scheduled.empty()) bundle.later = later;
  return bundle;
}

void write_bundle(jsonrec::Writer& w, const State& state, std::size_t messages) {
  // The members of Bundle in its order; `later` left out when absent.
  w.begin_object();
  w.key("v");
  // Taken from a default Bundle, so the streamed version number follows the struct's.
  w.unsigned_(Bundle{}.v);
  w.key("contacts");
  jsonrec::Codec<decltype(state.contacts)>::write(w, state.contacts);
  w.key("conversations");
  jsonrec::Codec<ConversationInfo::Map>::write(w, state.conversations);
  w.key("messages");
  state.messages.write_json(w, messages);
  w.key("rich");
  jsonrec::Codec<BundleRich>::write(w, BundleRich::build(state.rich, state.ws.prefs));
  const LaterState& later = state.teams.later;
  // Same condition as in export_bundle: either list being non-empty is enough to write both.
  if (!later.reminders.empty() || !later.scheduled.empty()) {
    w.key("later");
    jsonrec::Codec<LaterState>::write(w, later);
  }
  w.end_object();
}

crypto::SecretBytes bundle_json(const State& state, std::size_t messages) {
  crypto::SecretBytes out;
  SecretSink sink(out);
  jsonrec::Writer w(sink, jsonrec::Form::stored);
  write_bundle(w, state, messages);
  return out;
}

}  // namespace zolt_client::inline state::link
