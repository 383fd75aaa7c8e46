#pragma once
// Declarations of the base layer's types, for headers that only name them.

namespace zolt_client::inline base {

class MlsConversation;
class MlsAccess;

}  // namespace zolt_client::inline base
