// Setting key terms: one term of N repeated words tokenized in both spellings
// and added to the biaser trie, as the transcriber does it, with the synthetic
// model's byte-pair tokenizer. The cost must grow linearly with N (the
// reported complexity); a 1 MB term is about 175 000 words.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/context-biaser.h"
#include "core/sotto-streaming-model.h"

namespace {

void BM_SetOneLongKeyterm(benchmark::State& bench) {
  SottoStreamingModel model(false, std::vector<std::string>{}, std::string());
  const std::string dir = std::string(QV_TEST_MODELS_DIR) + "/streaming";
  if (model.load(dir.c_str(), dir + "/tokenizer.bin", 2) != 0) {
    bench.SkipWithError("model folder did not load");
    return;
  }
  std::string term = "hello";
  for (int64_t i = 1; i < bench.range(0); ++i) term += " hello";
  ContextBiaser biaser;
  for (auto _ : bench) {
    biaser.clear();
    for (const std::string& variant : ContextBiaser::variants_for_term(term)) {
      biaser.add_token_sequence(model.text_to_tokens(variant));
    }
    benchmark::DoNotOptimize(biaser.nodes.data());
  }
  bench.SetComplexityN(bench.range(0));
  bench.counters["nodes"] = static_cast<double>(biaser.nodes.size());
}
BENCHMARK(BM_SetOneLongKeyterm)
    ->Arg(2000)
    ->Arg(8000)
    ->Arg(32000)
    ->Arg(175000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
