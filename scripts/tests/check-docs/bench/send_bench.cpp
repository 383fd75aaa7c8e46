// Prints a median time beside the batch size; registers one benchmark.
constexpr int kBatch = 20;

static void BM_SendText(benchmark::State& state) {}
BENCHMARK(BM_SendText);

int report(double ms) {
  std::printf("sending %d texts, each: median %.1f ms\n", kBatch, ms);
}
