/*
 * Wipes recovery words from memory and sets the JSON form of this area's results. RecoveryWords
 * passes its old strings through the wipe helpers before it is assigned over or destroyed. Most
 * types get their JSON from a table pairing keys with members; SearchAnswer is written by hand
 * because its outer form depends on its data.
 */
#include "app/lib/results.hpp"

#include "crypto/crypto.hpp"

namespace app {

// Covers only the size() bytes in use, so call it while the secret still has its full length, not
// after shortening the string.
void wipe_text(std::string& s) noexcept {
  // Must come before clear(), which sets the size to 0 and need not overwrite the characters.
  if (!s.empty()) crypto::wipe(s.data(), s.size());
  s.clear();
}

namespace {
void wipe_all(std::vector<std::string>& words) noexcept {
  for (auto& w : words) wipe_text(w);
  words.clear();
}
}  // namespace

// Without the self check, x = x would wipe the words and then copy an empty list. The old words
// are gone even if the copy throws.
RecoveryWords& RecoveryWords::operator=(const RecoveryWords& other) {
  if (this != &other) {
    wipe_all(words);
    words = other.words;
  }
  return *this;
}

// Takes over the other list's storage, so no second copy of the words is made.
RecoveryWords& RecoveryWords::operator=(RecoveryWords&& other) noexcept {
  if (this != &other) {
    wipe_all(words);
    words = std::move(other.words);
  }
  return *this;
}

// Freeing a string does not zero its memory, so the wipe runs before the vector is destroyed.
RecoveryWords::~RecoveryWords() {
  wipe_all(words);
}

// The records of this area, compiled once here.
auto SafetyCode::json_table() {
  using jsonrec::field;
  return jsonrec::record<SafetyCode>("SafetyCode", field("words", &SafetyCode::words),
                                     field("digits", &SafetyCode::digits));
}
// json_table has a deduced return type, so its body must stand above any code that calls it.
JSONREC_DEFINE(SafetyCode)
auto ActivityItem::json_table() {
  using jsonrec::field;
  using A = ActivityItem;
  return jsonrec::record<A>("ActivityItem", field("conversation", &A::conversation),
                            field("message", &A::message), field("kind", &A::kind), field("by", &A::by),
                            field("emoji", &A::emoji), field("ts", &A::ts), field("unread", &A::unread));
}
JSONREC_DEFINE(ActivityItem)
auto SearchHit::json_table() {
  using jsonrec::field;
  return jsonrec::record<SearchHit>("SearchHit", field("conversation", &SearchHit::conversation),
                                    field("message", &SearchHit::message));
}
JSONREC_DEFINE(SearchHit)
// The hits alone as the array they are, or with the line beside them.
void SearchAnswer::json_write(jsonrec::Writer& w, const SearchAnswer& v) {
  // With no hits and preparing unset the answer is []; with preparing set it is
  // {"hits":[],"preparing":"..."}, so a reader must accept both.
  if (!v.preparing) return jsonrec::Codec<std::vector<SearchHit>>::write(w, v.hits);
  w.begin_object();
  json_write_members(w, v);
  w.end_object();
}
// Writes no braces: the caller must have opened the object and must close it.
void SearchAnswer::json_write_members(jsonrec::Writer& w, const SearchAnswer& v) {
  w.key("hits");
  jsonrec::Codec<std::vector<SearchHit>>::write(w, v.hits);
  if (v.preparing) {
    w.key("preparing");
    w.string(*v.preparing);
  }
}
// Written only, for the page.
jsonrec::Result<void> SearchAnswer::json_read(jsonrec::Source&, SearchAnswer&) {
  return std::unexpected(jsonrec::Error{"a search answer is not read"});
}
std::string SearchAnswer::json_expected() {
  return "a search answer";
}
nlohmann::json SearchAnswer::json_shape(jsonrec::Shapes&) {
  return "any";
}
auto Waiting::json_table() {
  using jsonrec::field;
  return jsonrec::record<Waiting>("Waiting", field("waiting", &Waiting::waiting));
}
JSONREC_DEFINE(Waiting)

auto LinkPoll::json_table() {
  using jsonrec::field;
  return jsonrec::record<LinkPoll>("LinkPoll", field("device", &LinkPoll::device),
                                   field("code", &LinkPoll::code));
}
JSONREC_DEFINE(LinkPoll)
auto LinkOfferView::json_table() {
  using jsonrec::field;
  return jsonrec::record<LinkOfferView>("LinkOfferView", field("qr", &LinkOfferView::qr),
                                        field("expires", &LinkOfferView::expires));
}
JSONREC_DEFINE(LinkOfferView)
auto LinkFinish::json_table() {
  using jsonrec::alt;
  // The "state" key names the alternative held, so a Waiting gives "state":"waiting" beside its
  // own "waiting" field.
  return jsonrec::internally_tagged<LinkFinish>("LinkFinish", "state", &LinkFinish::value,
                                                alt<Waiting>("waiting"), alt<Done>("done"),
                                                alt<Expired>("expired"));
}
JSONREC_DEFINE(LinkFinish)
auto BackupStatus::json_table() {
  using jsonrec::field;
  using B = BackupStatus;
  return jsonrec::record<B>("BackupStatus", field("enabled", &B::enabled),
                            field("phrase_on_device", &B::phrase_on_device),
                            field("last_backup", &B::last_backup), field("bytes", &B::bytes));
}
JSONREC_DEFINE(BackupStatus)
auto RecoveryWords::json_table() {
  using jsonrec::field;
  return jsonrec::record<RecoveryWords>("RecoveryWords", field("words", &RecoveryWords::words));
}
JSONREC_DEFINE(RecoveryWords)
auto RestoreSummary::json_table() {
  using jsonrec::field;
  using R = RestoreSummary;
  return jsonrec::record<R>("RestoreSummary", field("conversations", &R::conversations),
                            field("messages", &R::messages), field("rejoin_requested", &R::rejoin_requested),
                            field("backup_created", &R::backup_created));
}
JSONREC_DEFINE(RestoreSummary)
}  // namespace app
