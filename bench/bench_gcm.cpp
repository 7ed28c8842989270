// Generalized cell mapping of the brake: cell initialisation and solution against grid size and threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <tessara/core/output.hpp>
#include <tessara/legacy/gcm.hpp>
#include <tessara/models/brake.hpp>

namespace {

// Times the cell initialisation, the solution, and both together for a square grid on this one
// shared brake. Each benchmark sets the thread count, builds its grid through brakeGcm and
// silences the messages while it works; init has to come before solve.
tessara::NonlinearBrake brake(1.0, 0.1, -5.0, 0.3, 1.0, 0.01, 0.1);

tessara::GCM brakeGcm(unsigned int cells)
{
    return tessara::GCM(&brake, {0.0, 0.0}, {4.0, 4.0}, {cells, cells}, 4);
}

// Arguments: cells per dimension, threads (0: all).
void setThreads(const benchmark::State& state)
{
    // Set at the start of each benchmark because the OpenMP setting would otherwise carry over
    // from the one before.
    omp_set_num_threads(state.range(1) == 0 ? omp_get_num_procs() : static_cast<int>(state.range(1)));
}

void BM_GcmInit(benchmark::State& state)
{
    setThreads(state);
    for (auto _ : state) {
        // Built inside the loop, so constructing and destroying the object are part of the
        // measured time.
        tessara::GCM gcm = brakeGcm(static_cast<unsigned int>(state.range(0)));
        const tessara::ScopedMessageStream quiet(nullptr);
        gcm.init();
        benchmark::DoNotOptimize(gcm.cellStateSpace.cells.data());
    }
    state.counters["cells"] = static_cast<double>(state.range(0) * state.range(0));
}

void BM_GcmSolve(benchmark::State& state)
{
    setThreads(state);
    tessara::GCM initialised = brakeGcm(static_cast<unsigned int>(state.range(0)));
    {
        const tessara::ScopedMessageStream quiet(nullptr);
        initialised.init();
    }
    unsigned long long persistentGroups = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration solves a fresh copy of the initialised state, made while the clock is
        // stopped so that copying is not counted.
        tessara::GCM gcm = initialised;
        state.ResumeTiming();
        const tessara::ScopedMessageStream quiet(nullptr);
        benchmark::DoNotOptimize(gcm.solve());
        persistentGroups = gcm.numberOfPersistentGroups;
    }
    state.counters["persistentGroups"] = static_cast<double>(persistentGroups);
}

void BM_GcmInitSolve(benchmark::State& state)
{
    setThreads(state);
    for (auto _ : state) {
        tessara::GCM gcm = brakeGcm(static_cast<unsigned int>(state.range(0)));
        const tessara::ScopedMessageStream quiet(nullptr);
        gcm.init();
        benchmark::DoNotOptimize(gcm.solve());
    }
}

}  // namespace

// Four runs: 200 and 400 cells per dimension (40000 and 160000 cells), each on one thread and on
// all. Real time is used because the CPU time reported by default covers the main thread alone.
BENCHMARK(BM_GcmInit)->ArgsProduct({{200, 400}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GcmSolve)->ArgsProduct({{200, 400}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GcmInitSolve)->ArgsProduct({{200, 400}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
