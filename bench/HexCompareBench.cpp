// Sorting the recordings of a camera card by their hexadecimal counters, against a plain
// text sort of the same names: the price of the file-name ordering.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "Utils/HexCompare.h"

using namespace korvel;

namespace {

std::vector<std::string> cardNames(size_t count) {
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) names.push_back(fmt::format("MVI_{:04X}.MOV", i));
    std::mt19937 random(7);
    std::shuffle(names.begin(), names.end(), random);
    return names;
}

void BM_SortByHexCounter(benchmark::State& state) {
    const auto names = cardNames(size_t(state.range(0)));
    for (auto _ : state) {
        auto copy = names;
        std::sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) {
            return HexCompare::compareHexFilename(a, b) == OrderedAscending;
        });
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortByHexCounter)->Arg(100)->Arg(2000);

void BM_SortAsText(benchmark::State& state) {
    const auto names = cardNames(size_t(state.range(0)));
    for (auto _ : state) {
        auto copy = names;
        std::sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortAsText)->Arg(100)->Arg(2000);

}  // namespace
