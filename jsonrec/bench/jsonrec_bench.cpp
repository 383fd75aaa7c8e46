// Throughput of writing and reading records on the text road and of parsing generic values.
#include <benchmark/benchmark.h>

#include <string>

#include "../tests/example_records.hpp"

namespace {

using namespace jsonrec_test;

// A record with many short strings and one long one: 100 recipients and a 4096-byte payload, plus
// the optional commit.
SendBody sample_body() {
  SendBody b;
  for (int i = 0; i < 100; ++i)
    b.to.push_back("user" + std::to_string(i) + "@home.example/device-" + std::to_string(i));
  b.payload = std::string(4096, 'A');
  b.commit = GroupEpoch{"Z3JvdXAtaWQ=", 123456789};
  return b;
}

void BM_WriteSendBody(benchmark::State& state) {
  auto body = sample_body();
  // The string is new in each pass and starts with room for 128 bytes, far less than the payload
  // needs, so the timing includes its growth.
  for (auto _ : state) {
    std::string out;
    out.reserve(128);
    jsonrec::serialize(body, out);
    benchmark::DoNotOptimize(out);
    // Adds this pass's output to the running total, as the size is known only after writing.
    state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(out.size()));
  }
}
BENCHMARK(BM_WriteSendBody);

void BM_ReadSendBody(benchmark::State& state) {
  // Written once before the loop, so only reading is timed.
  auto text = jsonrec::to_string(sample_body());
  for (auto _ : state) {
    auto r = jsonrec::from_str<SendBody>(text);
    benchmark::DoNotOptimize(r);
  }
  // The input size is fixed, so one multiplication after the loop gives the total.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSendBody);

void BM_ReadTaggedPayload(benchmark::State& state) {
  auto text =
      jsonrec::to_string(Payload{Text{1, "0123456789abcdef", std::string(1000, 'x'), {"a", "b", "c"}}});
  for (auto _ : state) {
    auto r = jsonrec::from_str<Payload>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTaggedPayload);

// Parses an array of 1000 small objects into a generic value, with no record type involved.
void BM_ParseGenericValue(benchmark::State& state) {
  std::string text = "[";
  for (int i = 0; i < 1000; ++i) {
    if (i) text += ',';
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"member \u00e9 )" + std::to_string(i) +
            R"(","tags":["a","b"],"score":1.5,"ok":true,"none":null})";
  }
  text += "]";
  for (auto _ : state) {
    auto r = jsonrec::parse_value(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseGenericValue);

}  // namespace
