/*
 * Fixes two outbox constants at compile time: 2000 and 256.
 */
namespace zolt_client::messaging::outbox {

inline constexpr std::uint64_t kRetryMs = 2'000;
inline constexpr std::size_t kMaxWaiting = std::size_t{1} << 8;

}  // namespace zolt_client::messaging::outbox
