// The attractor stage and the basin methods against the simple mapping they
// follow: the brake, Hénon and Duffing models, timed in stages on all cores.
// Counters: the seconds of the simple mapping (map, solve, merge), of the
// attractor identification, of the cell-map and of the orbit basins, and the
// ratios the stage and the orbit method add, in wall time and (steadier on a
// loaded machine) in the process's CPU time. BM_GcmGroups: the Markov
// analysis of a GCM and the identification of its groups by true orbits.
// BM_Identification: the simple mapping and the identification alone,
// repeated, for the share the identification adds at the grids it is judged on.
// BM_IdentificationRepeated: the identification of one solution 50 times on a
// given number of threads (0: all), its best and median time: steadier than
// one run on a loaded machine, and on one thread its serial work.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <tessara/analysis/attractors.hpp>
#include <tessara/analysis/basins.hpp>
#include <tessara/analysis/markov.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/core/output.hpp>
#include <tessara/models/registry.hpp>

namespace {

using namespace tessara;

struct Case {
    const char* model;
    double center[2];
    double width[2];
};

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

const Case cases[] = {
    {"brake", {0.5, -0.5}, {5.0, 5.0}},
    {"henon", {0.0, 0.0}, {4.0, 4.0}},
    {"duffing", {0.0, 0.0}, {4.4, 4.4}},
};

// Map, solve and merge, the simple-mapping run the attractor stage is measured against.
CellMapSolution timedSimpleMapping(const System& model, const Grid& grid, double& seconds, double& cpuTime)
{
    const double start = omp_get_wtime();
    const double cpu = cpuSeconds();
    CellMapSolution solution = solveCellMap(mapCells(model, grid));
    mergeAdjacentGroups(grid, solution, 0);
    seconds = omp_get_wtime() - start;
    cpuTime = cpuSeconds() - cpu;
    return solution;
}

void BM_Attractors(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    const auto n = static_cast<std::uint32_t>(state.range(1));
    const std::unique_ptr<System> model = makeModel(c.model);
    const Grid grid({c.center[0], c.center[1]}, {c.width[0], c.width[1]}, {n, n});
    double scm = 0.0, identify = 0.0, cellMap = 0.0, orbit = 0.0, scmCpu = 0.0, orbitCpu = 0.0;
    for (auto _ : state) {
        const CellMapSolution solution = timedSimpleMapping(*model, grid, scm, scmCpu);
        double start = omp_get_wtime();
        const AttractorAnalysis attractors = identifyAttractors(*model, grid, solution);
        identify = omp_get_wtime() - start;
        start = omp_get_wtime();
        benchmark::DoNotOptimize(cellMapBasins(grid, solution, attractors));
        cellMap = omp_get_wtime() - start;
        start = omp_get_wtime();
        const double cpu = cpuSeconds();
        benchmark::DoNotOptimize(orbitBasins(*model, grid, solution, attractors));
        orbit = omp_get_wtime() - start;
        orbitCpu = cpuSeconds() - cpu;
    }
    state.SetLabel(std::string(c.model) + " " + std::to_string(n) + "^2");
    state.counters["scm_s"] = scm;
    state.counters["identify_s"] = identify;
    state.counters["cellmap_basins_s"] = cellMap;
    state.counters["orbit_basins_s"] = orbit;
    state.counters["identify_over_scm"] = identify / scm;
    state.counters["orbit_over_scm"] = orbit / scm;
    state.counters["orbit_over_scm_cpu"] = orbitCpu / scmCpu;
}

void BM_Identification(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    const auto n = static_cast<std::uint32_t>(state.range(1));
    const std::unique_ptr<System> model = makeModel(c.model);
    const Grid grid({c.center[0], c.center[1]}, {c.width[0], c.width[1]}, {n, n});
    double scm = 0.0, identify = 0.0, scmCpu = 0.0, identifyCpu = 0.0;
    for (auto _ : state) {
        const CellMapSolution solution = timedSimpleMapping(*model, grid, scm, scmCpu);
        const double start = omp_get_wtime();
        const double cpu = cpuSeconds();
        benchmark::DoNotOptimize(identifyAttractors(*model, grid, solution));
        identify = omp_get_wtime() - start;
        identifyCpu = cpuSeconds() - cpu;
    }
    state.SetLabel(std::string(c.model) + " " + std::to_string(n) + "^2");
    state.counters["scm_s"] = scm;
    state.counters["identify_s"] = identify;
    state.counters["identify_over_scm"] = identify / scm;
    state.counters["identify_over_scm_cpu"] = identifyCpu / scmCpu;
}

void BM_IdentificationRepeated(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    const auto n = static_cast<std::uint32_t>(state.range(1));
    const std::unique_ptr<System> model = makeModel(c.model);
    const Grid grid({c.center[0], c.center[1]}, {c.width[0], c.width[1]}, {n, n});
    CellMapSolution solution = solveCellMap(mapCells(*model, grid));
    mergeAdjacentGroups(grid, solution, 0);
    AttractorSettings settings;
    settings.threads = static_cast<unsigned>(state.range(2));
    std::vector<double> seconds;
    for (auto _ : state)
        for (int k = 0; k < 50; ++k) {
            const double start = omp_get_wtime();
            benchmark::DoNotOptimize(identifyAttractors(*model, grid, solution, settings));
            seconds.push_back(omp_get_wtime() - start);
        }
    std::sort(seconds.begin(), seconds.end());
    state.SetLabel(std::string(c.model) + " " + std::to_string(n) + "^2, " +
                   (settings.threads == 0 ? std::string("all") : std::to_string(settings.threads)) + " threads");
    state.counters["best_s"] = seconds.front();
    state.counters["median_s"] = seconds[seconds.size() / 2];
}

void BM_GcmGroups(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    const auto n = static_cast<std::uint32_t>(state.range(1));
    const std::unique_ptr<System> model = makeModel(c.model);
    const Grid grid({c.center[0], c.center[1]}, {c.width[0], c.width[1]}, {n, n});
    const ScopedMessageStream quiet(nullptr);
    MarkovOptions options;
    options.quasiPersistentThreshold = 20.0;
    double mapping = 0.0, markov = 0.0, identify = 0.0;
    for (auto _ : state) {
        double start = omp_get_wtime();
        const TransitionMatrix P = mapTransitions(*model, grid, 3);
        mapping = omp_get_wtime() - start;
        start = omp_get_wtime();
        const MarkovAnalysis analysis = analyzeMarkovChain(P, options);
        markov = omp_get_wtime() - start;
        start = omp_get_wtime();
        benchmark::DoNotOptimize(identifyMarkovGroups(*model, grid, analysis));
        identify = omp_get_wtime() - start;
    }
    state.SetLabel(std::string(c.model) + " " + std::to_string(n) + "^2, 3 x 3 samples");
    state.counters["map_s"] = mapping;
    state.counters["markov_s"] = markov;
    state.counters["identify_s"] = identify;
    state.counters["identify_over_map_and_markov"] = identify / (mapping + markov);
}

}  // namespace

BENCHMARK(BM_GcmGroups)
    ->Args({1, 200})
    ->Args({1, 1000})
    ->Args({2, 200})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK(BM_Attractors)
    ->Args({0, 400})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Args({2, 400})
    ->Args({2, 1000})
    ->Args({2, 2000})
    ->Args({1, 4000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK(BM_Identification)
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Args({2, 1000})
    ->Args({1, 4000})
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK(BM_IdentificationRepeated)
    ->Args({1, 1000, 1})
    ->Args({1, 1000, 0})
    ->Args({1, 4000, 1})
    ->Args({1, 4000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
