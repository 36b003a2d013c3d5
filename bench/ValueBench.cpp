// Building values from service replies: a reply object with many keys must take time in
// proportion to its size (each key is found through the index, not by a scan).
#include <benchmark/benchmark.h>

#include <string>

#include "Platform/Value.h"

using namespace korvel;

namespace {

std::string objectWithKeys(int64_t n) {
    std::string text = "{";
    for (int64_t i = 0; i < n; ++i) {
        if (i) text += ',';
        text += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

void BM_ParseObjectWithManyKeys(benchmark::State& state) {
    const std::string text = objectWithKeys(state.range(0));
    for (auto _ : state) {
        auto v = Value::parseJson(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseObjectWithManyKeys)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
