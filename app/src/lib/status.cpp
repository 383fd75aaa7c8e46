/*
 * Sets the JSON keys for the status and keep-aside answers and for the storage and notification
 * events. The quoted keys are separate from the member names, so renaming a member leaves the JSON
 * unchanged.
 */
#include "app/lib/status.hpp"

// The records of this area, compiled once here.
namespace app {
auto StatusInfo::json_table() {
  using jsonrec::field;
  using S = StatusInfo;
  // commands::status fills account, device, fingerprint and older_copy only when there is a
  // session; insecure_storage and api are set either way.
  return jsonrec::record<S>("StatusInfo", field("signed_in", &S::signed_in), field("account", &S::account),
                            field("device", &S::device), field("fingerprint", &S::fingerprint),
                            field("insecure_storage", &S::insecure_storage), field("version", &S::version),
                            field("api", &S::api), field("older_copy", &S::older_copy));
}
JSONREC_DEFINE(StatusInfo)
auto KeptAside::json_table() {
  using jsonrec::field;
  // Set only when a state was really moved; otherwise folder keeps its default.
  return jsonrec::record<KeptAside>("KeptAside", field("folder", &KeptAside::folder));
}
JSONREC_DEFINE(KeptAside)
auto StorageEvent::json_table() {
  using jsonrec::field;
  using E = StorageEvent;
  // Filled from the Failure made when the database reports damage.
  return jsonrec::record<E>("StorageEvent", field("code", &E::code), field("text", &E::text));
}
JSONREC_DEFINE(StorageEvent)
auto NotifiedEvent::json_table() {
  using jsonrec::field;
  using N = NotifiedEvent;
  return jsonrec::record<N>("NotifiedEvent", field("conversation", &N::conversation), field("id", &N::id),
                            field("loud", &N::loud), field("reason", &N::reason), field("shown", &N::shown),
                            field("detail", &N::detail));
}
JSONREC_DEFINE(NotifiedEvent)
}  // namespace app
