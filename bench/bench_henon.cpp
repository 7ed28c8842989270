// 10^8 cells on one machine: the Hénon map on a 10,000 x 10,000 grid mapped on
// all cores, solved and merged, with the peak memory of the whole process.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <string>

#include <tessara/engine.hpp>
#include <tessara/henon.hpp>
#include <tessara/results.hpp>
#include "bench_helpers.hpp"

namespace {

using namespace tessara;

using bench::peakResidentBytes;

void BM_Henon10k(benchmark::State& state)
{
    const HenonMap henon;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {10000, 10000});
    double mapping = 0.0;
    double solving = 0.0;
    double merging = 0.0;
    for (auto _ : state) {
        double start = omp_get_wtime();
        const std::vector<std::uint32_t> image = mapCells(henon, grid);
        mapping = omp_get_wtime() - start;
        start = omp_get_wtime();
        CellMapSolution s = solveCellMap(image);
        solving = omp_get_wtime() - start;
        start = omp_get_wtime();
        mergeAdjacentGroups(grid, s, 3);
        merging = omp_get_wtime() - start;
        const BasinTable table = basinTable(grid, s);
        state.counters["groups"] = s.groupCount();
        state.counters["sink_fraction"] = table.sink.basinFraction;
    }
    state.counters["map_s"] = mapping;
    state.counters["solve_s"] = solving;
    state.counters["merge_s"] = merging;
    state.counters["peak_GB"] = peakResidentBytes() / 1e9;
    state.counters["peak_bytes_per_cell"] = peakResidentBytes() / static_cast<double>(grid.cellCount());
    state.counters["threads"] = omp_get_max_threads();
}
BENCHMARK(BM_Henon10k)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
