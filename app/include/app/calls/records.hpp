// What `call_start` and `call_accept` answer: the call, where to connect and the media keys.
#pragma once

#include <jsonrec/jsonrec.hpp>
#include <string>

#include "zolt_client/records/payload/calls.hpp"

namespace app::calls {

// The call record and the keys are written whole by their own writers. `token` and `keys` are
// secrets for the page alone; the record is never logged.
struct CallJoin {
  zolt_client::CallRecord call;
  std::string url;    // the conference server address
  std::string token;  // access token for the conference server
  std::string pid;    // this device's participant id
  zolt_client::CallKeys keys;

  friend bool operator==(const CallJoin&, const CallJoin&) = default;

  static auto json_table();
  JSONREC_RECORD(CallJoin)
};

}  // namespace app::calls
