// Basin metrics against the mapping they follow: entropy and box counting of 10^7 Hénon cells, and the
// six leading eigenpairs of the brake's 10^6-cell transition matrix.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <vector>

#include <tessara/analysis/basin_metrics.hpp>
#include <tessara/analysis/markov.hpp>
#include <tessara/analysis/spectrum.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/models/brake.hpp>
#include <tessara/models/henon.hpp>

namespace {

using namespace tessara;

// Target: entropy and box-counting dimension in under 5 % of the mapping time of the same grid.
void BM_HenonEntropyAndBoxCounting(benchmark::State& state)
{
    const HenonMap henon;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {3163, 3163});  // 10^7 cells
    double mapping = 0.0, metrics = 0.0;
    for (auto _ : state) {
        double start = omp_get_wtime();
        const std::vector<std::uint32_t> image = mapCells(henon, grid);
        mapping = omp_get_wtime() - start;
        CellMapSolution s = solveCellMap(image);
        mergeAdjacentGroups(grid, s, 3);
        start = omp_get_wtime();
        const BasinEntropy e = basinEntropy(grid, s.group, 5);
        const BoxDimension d = boundaryBoxDimension(grid, s.group);
        metrics = omp_get_wtime() - start;
        benchmark::DoNotOptimize(e.entropy);
        state.counters["entropy"] = e.entropy;
        state.counters["boundary_entropy"] = e.boundaryEntropy;
        state.counters["box_dimension"] = d.dimension;
    }
    state.counters["map_s"] = mapping;
    state.counters["metrics_s"] = metrics;
    state.counters["metrics_share_of_mapping"] = metrics / mapping;
    state.counters["threads"] = omp_get_max_threads();
}
BENCHMARK(BM_HenonEntropyAndBoxCounting)->Iterations(1)->Unit(benchmark::kSecond);

// Report only: six eigenpairs of the brake 1000 x 1000, 4 x 4 samples per cell.
void BM_BrakeSpectrum(benchmark::State& state)
{
    const NonlinearBrake brake(1.0, 0.1, -5.0, 0.3, 1.0, 0.01, 0.1);
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {1000, 1000});
    const TransitionMatrix P = mapTransitions(brake, grid, 4);
    const MarkovAnalysis markov = analyzeMarkovChain(P);
    for (auto _ : state) {
        const double start = omp_get_wtime();
        const TransferSpectrum s = transferSpectrum(P, markov);
        state.counters["spectrum_s"] = omp_get_wtime() - start;
        state.counters["residual"] = s.residual;
        for (std::size_t k = 0; k < s.eigenvalues.size(); ++k)
            state.counters["abs_lambda" + std::to_string(k)] = std::abs(s.eigenvalues[k]);
    }
}
BENCHMARK(BM_BrakeSpectrum)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
