/*
 * Declares prepare, whose Prepared result deliver takes along with a client.
 */
namespace zolt_client::sealed {

struct Prepared {};
Prepared prepare(const Kept& kept);
[[nodiscard]] std::expected<void, Error> deliver(const Client& client, const Prepared& prepared);

}  // namespace zolt_client::sealed
