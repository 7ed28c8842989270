// Simple cell mapping of the brake on a 1000 x 1000 grid: mapping with one and all threads,
// solving and merging, and the resident memory of the cell records.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <iostream>
#include <string>

#include <tessara/core/output.hpp>
#include <tessara/legacy/scm.hpp>
#include <tessara/models/brake.hpp>
#include "bench_helpers.hpp"

namespace {

using tessara::NonlinearBrake;
using tessara::SCM;

NonlinearBrake brake(1.0, 0.1, 2.0, 0.3, 1.0, 0.01, 0.1);
const unsigned int side = 1000;
// Set by the one-thread run of BM_BrakeMapping and read by its later run; while it is 0.0, as when
// the first run is filtered out, no speedup is reported.
double serialMappingSeconds = 0.0;

SCM brakeAnalysis()
{
    return SCM(&brake, {0.0, 0.0}, {4.0, 4.0}, {side, side});
}

using tessara::bench::loadLabel;
using tessara::bench::residentBytes;

// Runs first, in a fresh process, so that no freed memory of another benchmark is reused.
void BM_ResidentMemoryPerCell(benchmark::State& state)
{
    const tessara::ScopedMessageStream quiet(nullptr);
    for (auto _ : state) {
        const double before = residentBytes();
        // Built between the two readings and still alive at the second, so its construction and
        // init both count towards the growth.
        SCM scm = brakeAnalysis();
        scm.init();
        const double after = residentBytes();
        state.counters["bytes_per_cell"] = (after - before) / static_cast<double>(scm.totalCells);
        state.counters["sizeof_Cell"] = sizeof(tessara::Cell);
    }
}
BENCHMARK(BM_ResidentMemoryPerCell)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BrakeMapping(benchmark::State& state)
{
    const tessara::ScopedMessageStream quiet(nullptr);
    const int threads = static_cast<int>(state.range(0));
    // Read before the change, because omp_set_num_threads alters what omp_get_max_threads returns;
    // it is put back after the loop so that later benchmarks get the default again.
    const int defaultThreads = omp_get_max_threads();
    omp_set_num_threads(threads);
    double seconds = 0.0;
    for (auto _ : state) {
        SCM scm = brakeAnalysis();
        // The clock starts after the construction, so init alone is timed; UseManualTime makes the
        // framework take this time instead of its own.
        const double start = omp_get_wtime();
        scm.init();
        seconds = omp_get_wtime() - start;
        state.SetIterationTime(seconds);
    }
    omp_set_num_threads(defaultThreads);
    // Relies on Arg(1) being registered first: 8 s on one thread and then 2 s on all give a
    // speedup of 4.
    if (threads == 1)
        serialMappingSeconds = seconds;
    else if (serialMappingSeconds > 0.0)
        state.counters["speedup"] = serialMappingSeconds / seconds;
    state.counters["threads"] = threads;
    state.SetLabel(loadLabel());
}
BENCHMARK(BM_BrakeMapping)
    ->Arg(1)
    ->Arg(omp_get_max_threads())
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_SolveAndMerge(benchmark::State& state)
{
    const tessara::ScopedMessageStream quiet(nullptr);
    SCM scm = brakeAnalysis();
    scm.init();
    for (auto _ : state) {
        state.PauseTiming();
        // Runs with the clock paused; the mapping is made once before the loop and each iteration
        // solves it anew.
        tessara::bench::resetSolution(scm);
        state.ResumeTiming();
        scm.solve();
        scm.mergeAdjacentPGs(3);
    }
    state.counters["groups"] = static_cast<double>(scm.numberOfPGs);
    state.SetLabel(loadLabel());
}
BENCHMARK(BM_SolveAndMerge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
