#include "zolt_client/payload/events.hpp"

namespace zolt_client {

std::string events_json(const std::vector<ClientEvent>& events) {
  return jsonrec::to_string(events);
}

}  // namespace zolt_client

// The record, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(ClientEvent)
}  // namespace zolt_client
