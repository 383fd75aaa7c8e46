#pragma once
// What this layer declares for the modules of other folders, under their module paths
// (`team::`, `later::` ...): the declarations stay in this folder's namespace.

#include "zolt_client/records/kt/records.hpp"
#include "zolt_client/records/sealed/state.hpp"
#include "zolt_client/records/team/dir_entry.hpp"
#include "zolt_client/records/team/team_state.hpp"

namespace zolt_client::kt {
using zolt_client::records::checked_entry;
using zolt_client::records::KtState;
}  // namespace zolt_client::kt

namespace zolt_client::sealed {
using zolt_client::records::CurrentCap;
using zolt_client::records::SealedState;
}  // namespace zolt_client::sealed

namespace zolt_client::team {
using zolt_client::records::DirEntry;
using zolt_client::records::is_hex_id;
using zolt_client::records::Pending;
}  // namespace zolt_client::team
