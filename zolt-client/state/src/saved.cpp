/*
 * Writes the state as a JSON record and reads it back. `saved::write` streams a live State whole,
 * `write_members` hands it out value by value, and `Saved::to_json` writes a parsed record again.
 * These and the field table expand the same two member lists with the endpoints between them, so
 * names and order agree. A lenient member that could not be parsed carries its old text through
 * reading and writing until it gets a value other than the default.
 */
#include "zolt_client/base/log.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::inline state {
namespace {
constexpr log::Target kSavedTarget("state");

template <class T>
void member(jsonrec::Writer& w, std::string_view key, const T& v) {
  w.key(key);
  jsonrec::Codec<T>::write(w, v);
}

// A lenient member: its kept text while it still holds the default, else the record.
template <class T>
void lenient(jsonrec::Writer& w, std::string_view key, const T& v, std::optional<std::string_view> kept) {
  w.key(key);
  // Without this test, a save after a failed read would replace the unread text with an empty
  // default. Once the live value differs from `T{}`, the new value wins and the old text is no
  // longer written.
  if (kept && v == T{}) return w.raw(*kept);
  jsonrec::Codec<T>::write(w, v);
}

// A listed member of the live state, with what the state keeps beside it.
template <class T>
void put(jsonrec::Writer& w, std::string_view key, const T& v, saved::Nothing) {
  member(w, key, v);
}
// Chosen by the type of the kept slot: members with `saved::Nothing` beside them go to the plain
// overload, those with an optional text come here.
template <class T>
void put(jsonrec::Writer& w, std::string_view key, const T& v, const std::optional<KeyText>& kept) {
  lenient(w, key, v, kept ? std::optional<std::string_view>(kept->view()) : std::nullopt);
}
// The messages, list by list.
void put(jsonrec::Writer& w, std::string_view key, const Messages& v, saved::Nothing) {
  w.key(key);
  v.write_json(w);
}
// A listed member of the stored record.
template <class T>
void put(jsonrec::Writer& w, std::string_view key, const T& v) {
  member(w, key, v);
}
// More specialised than the overload above, so a `Kept<T>` lands here and its wrapper is never
// written as a member itself.
template <class T>
void put(jsonrec::Writer& w, std::string_view key, const jsonrec::Kept<T>& v) {
  lenient(w, key, v.value, v.unread ? std::optional<std::string_view>(*v.unread) : std::nullopt);
}

// The four members that open the record.
void head(jsonrec::Writer& w, std::string_view device_id, std::string_view auth_secret,
          std::string_view mls_key) {
  // Leaves the object open; the caller adds the other members and calls `end_object`. The version
  // written here is the one `restore_state` accepts.
  w.begin_object();
  w.key("v");
  w.unsigned_(1);
  w.key("device_id");
  w.string(device_id);
  w.key("auth_secret");
  w.string(auth_secret);
  w.key("mls_key");
  w.string(mls_key);
}

// The endpoints are not in the member lists, so each whole-record writer calls this between the
// first and the second list.
void endpoints(jsonrec::Writer& w, std::string_view api, const std::map<std::string, std::string>& homes) {
  w.key("endpoints_api");
  w.string(api);
  member(w, "endpoints_homes", homes);
}

// A listed member's value alone, with what the state keeps beside it.
template <class T>
void value(jsonrec::Writer& w, const T& v, saved::Nothing) {
  jsonrec::Codec<T>::write(w, v);
}
// `write_members` skips the messages by a run-time test, but its macro is still compiled for them
// and needs this overload.
void value(jsonrec::Writer& w, const Messages& v, saved::Nothing) {
  v.write_json(w);
}
template <class T>
void value(jsonrec::Writer& w, const T& v, const std::optional<KeyText>& kept) {
  // The same rule as in `lenient`, for a value written without its key.
  if (kept && v == T{}) return w.raw(kept->view());
  jsonrec::Codec<T>::write(w, v);
}

// Does nothing, so that the macro in `from_str` can run over strict and lenient members alike.
template <class T>
void warn_if_kept(std::string_view, const T&) {}
template <class T>
void warn_if_kept(std::string_view key, const jsonrec::Kept<T>& member) {
  if (!member.kept()) return;
  // The reader's message may quote the stored value, so only the member is named.
  log::warn(kSavedTarget, "stored `" + std::string(key) +
                              "` could not be read; its text is kept and written back unchanged");
}

}  // namespace

void saved::write(jsonrec::Writer& w, const State& st) {
  {
    // The block ends the life of the encoded secret as soon as the head is written.
    const KeyText secret = key_b64(st.auth_secret);
    // A state without an engine stores an empty string here.
    const std::string mls_key =
        st.mls ? zolt_proto::b64_encode(st.mls->signature_public_key()) : std::string();
    head(w, st.device_id, secret.view(), mls_key);
  }
#define ZOLT_PUT(name, rule) put(w, #name, st.name, st.kept.name);
  ZOLT_STATE_SAVED_FIRST(ZOLT_PUT)
  endpoints(w, st.config.api, st.config.homes);
  ZOLT_STATE_SAVED_REST(ZOLT_PUT)
#undef ZOLT_PUT
  w.end_object();
}

void saved::write_members(const State& st, const MemberSink& out) {
  auto one = [&](std::string_view key, auto&& write) {
    // Each value gets its own buffer, and the writer and sink are gone before `out` sees it. The
    // buffer dies when this call ends, so a receiver that wants the text longer must copy it or
    // take it over.
    crypto::SecretBytes text;
    {
      SecretSink sink(text);
      jsonrec::Writer w(sink, jsonrec::Form::stored);
      write(w);
    }
    out(key, text);
  };
  one("v", [](jsonrec::Writer& w) { w.unsigned_(1); });
  one("device_id", [&](jsonrec::Writer& w) { w.string(st.device_id); });
  one("auth_secret", [&](jsonrec::Writer& w) { w.string(key_b64(st.auth_secret).view()); });
  one("mls_key", [&](jsonrec::Writer& w) {
    w.string(st.mls ? zolt_proto::b64_encode(st.mls->signature_public_key()) : std::string());
  });
// The messages are left out: `out` gets no call for them, and a caller that needs them must store
// them by another way.
#define ZOLT_ONE(name, rule)                 \
  if (std::string_view(#name) != "messages") \
    one(#name, [&](jsonrec::Writer& w) { value(w, st.name, st.kept.name); });
  ZOLT_STATE_SAVED_FIRST(ZOLT_ONE)
  one("endpoints_api", [&](jsonrec::Writer& w) { w.string(st.config.api); });
  one("endpoints_homes", [&](jsonrec::Writer& w) {
    jsonrec::Codec<std::map<std::string, std::string>>::write(w, st.config.homes);
  });
  ZOLT_STATE_SAVED_REST(ZOLT_ONE)
#undef ZOLT_ONE
}

// Warnings come only after the whole record has parsed; a failure of the record itself returns at
// once with the reader's error.
jsonrec::Result<Saved> Saved::from_str(std::string_view json) {
  auto r = jsonrec::from_str<Saved>(json);
  if (!r) return r;
#define ZOLT_WARN(name, rule) warn_if_kept(#name, r->name);
  ZOLT_STATE_SAVED_FIRST(ZOLT_WARN)
  ZOLT_STATE_SAVED_REST(ZOLT_WARN)
#undef ZOLT_WARN
  return r;
}

jsonrec::Result<Saved> Saved::from_json(crypto::ByteView json) {
  return from_str(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

crypto::SecretBytes Saved::to_json() const {
  crypto::SecretBytes out;
  {
    // The sink refers to `out`, so the block ends it before `out` is returned.
    SecretSink sink(out);
    jsonrec::Writer w(sink, jsonrec::Form::stored);
    head(w, device_id, auth_secret.view(), mls_key);
#define ZOLT_PUT(name, rule) put(w, #name, name);
    ZOLT_STATE_SAVED_FIRST(ZOLT_PUT)
    endpoints(w, endpoints_api, endpoints_homes);
    ZOLT_STATE_SAVED_REST(ZOLT_PUT)
#undef ZOLT_PUT
    w.end_object();
  }
  return out;
}

}  // namespace zolt_client::inline state

// The record, compiled once here.
namespace zolt_client::inline state {
auto Saved::json_table() {
  using jsonrec::field;
  using S = Saved;
// The comma leads, so a list can follow the previous argument directly and even an empty list
// would leave valid code.
#define ZOLT_SAVED_FIELD(name, rule) , saved::field<saved::Rule::rule>(#name, &S::name)
  // The endpoints are marked `or_default`, so a record without them still loads; the four opening
  // fields carry no such mark.
  return jsonrec::record<S>(
      "Saved", field("v", &S::v), field("device_id", &S::device_id), field("auth_secret", &S::auth_secret),
      field("mls_key", &S::mls_key) ZOLT_STATE_SAVED_FIRST(ZOLT_SAVED_FIELD),
      field("endpoints_api", &S::endpoints_api).or_default(),
      field("endpoints_homes", &S::endpoints_homes).or_default() ZOLT_STATE_SAVED_REST(ZOLT_SAVED_FIELD));
#undef ZOLT_SAVED_FIELD
}
JSONREC_DEFINE_ENTRIES(Saved)
}  // namespace zolt_client::inline state
