// 10^8 Hénon cells: the solve and merge on one thread against all cores (the
// results checked identical first), and the mapping against a lean loop that
// only computes the images into an array, side by side in one run.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <vector>

#include <tessara/core/engine.hpp>
#include <tessara/models/henon.hpp>
#include "bench_helpers.hpp"

namespace {

using namespace tessara;

const HenonMap henon;
const std::uint32_t side = 10000;
const Grid grid({0.0, 0.0}, {4.0, 4.0}, {side, side});
constexpr unsigned mergePasses = 3;

const std::vector<std::uint32_t>& henonImages()
{
    static const std::vector<std::uint32_t> image = mapCells(henon, grid);
    return image;
}

// The lean limit: the Hénon map inlined, the cell index formed as the grid
// forms it, and the image stored; nothing else.
void leanImages(std::vector<std::uint32_t>& image)
{
    static const std::vector<double> xs = grid.axisCenters(0);
    static const std::vector<double> ys = grid.axisCenters(1);
    const double a = henon.a;
    const double b = henon.b;
    const std::int64_t rows = side;
    image[0] = 0;
#pragma omp parallel for schedule(static)
    for (std::int64_t r = 0; r < rows; ++r) {
        std::uint32_t* out = image.data() + 1 + static_cast<std::size_t>(r) * side;
        const double y = ys[static_cast<std::size_t>(r)];
        for (std::uint32_t c = 0; c < side; ++c) {
            const double x = xs[c];
            const double next[2] = {(1.0 - (a * x) * x) + y, b * x};
            out[c] = grid.indexFromState(next);
        }
    }
}

void requireSameSolve()
{
    const std::vector<std::uint32_t>& image = henonImages();
    CellMapSolution one = solveCellMap(image, 1);
    mergeAdjacentGroups(grid, one, mergePasses, 1);
    CellMapSolution all = solveCellMap(image);
    mergeAdjacentGroups(grid, all, mergePasses);
    if (one.group != all.group || one.step != all.step || one.periodicCells != all.periodicCells ||
        one.periodicity != all.periodicity) {
        std::cerr << "bench_scale: the solve on one thread and on all cores disagree\n";
        std::exit(1);
    }
}

void BM_SolveMerge(benchmark::State& state)
{
    const unsigned threads = static_cast<unsigned>(state.range(0));
    const std::vector<std::uint32_t>& image = henonImages();
    double solving = 0.0;
    double merging = 0.0;
    for (auto _ : state) {
        double start = omp_get_wtime();
        CellMapSolution s = solveCellMap(image, threads);
        solving += omp_get_wtime() - start;
        start = omp_get_wtime();
        mergeAdjacentGroups(grid, s, mergePasses, threads);
        merging += omp_get_wtime() - start;
        benchmark::DoNotOptimize(s.group.data());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["solve_s"] = solving / n;
    state.counters["merge_s"] = merging / n;
    state.counters["threads"] = threads != 0 ? threads : static_cast<unsigned>(omp_get_max_threads());
    state.SetLabel(bench::loadLabel());
}
BENCHMARK(BM_SolveMerge)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime();

void BM_MapEngine(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<std::uint32_t> image = mapCells(henon, grid);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetLabel(bench::loadLabel());
}
BENCHMARK(BM_MapEngine)->Unit(benchmark::kSecond)->UseRealTime();

void BM_MapLean(benchmark::State& state)
{
    std::vector<std::uint32_t> image(static_cast<std::size_t>(grid.cellCount()) + 1);
    leanImages(image);
    if (image != henonImages()) {
        std::cerr << "bench_scale: the lean loop's images differ from the engine's\n";
        std::exit(1);
    }
    for (auto _ : state) {
        leanImages(image);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetLabel(bench::loadLabel());
}
BENCHMARK(BM_MapLean)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    requireSameSolve();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
