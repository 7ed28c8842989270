// Markov-chain analysis (tessara/analysis/markov.hpp):
// - the complete analysis of the brake GCM at 400 x 400 and 1000 x 1000 cells (4 x 4 samples)
//   against that grid's init on all cores, and its peak heap against the grid's transition data;
// - the cost per cell on grids whose transient components are small (it should not grow);
// - the time and the solver for chains with one large transient component.
//
// The peak heap is measured exactly: this program replaces malloc and its relatives by
// counting wrappers around glibc's, which count only while a measurement runs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tessara/analysis/markov.hpp>
#include <tessara/core/output.hpp>
#include <tessara/legacy/cell.hpp>
#include <tessara/legacy/gcm.hpp>
#include <tessara/legacy/markov_cells.hpp>
#include <tessara/models/brake.hpp>

// ---- The heap meter ----

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace heap {

std::atomic<bool> metering{false};
std::atomic<long long> current{0};
std::atomic<long long> peak{0};

inline void allocated(void* p)
{
    if (p == nullptr || !metering.load(std::memory_order_relaxed))
        return;
    const long long now =
        current.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed) +
        static_cast<long long>(malloc_usable_size(p));
    long long seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

inline void released(void* p)
{
    if (p != nullptr && metering.load(std::memory_order_relaxed))
        current.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
}

// The largest growth of the heap, in bytes, while action runs. Memory freed
// during the action that was allocated before it counts as a decrease.
template <class Action>
double peakGrowth(const Action& action)
{
    current = 0;
    peak = 0;
    metering = true;
    action();
    metering = false;
    return static_cast<double>(peak.load());
}

}  // namespace heap

extern "C" {
void* malloc(std::size_t size)
{
    void* p = __libc_malloc(size);
    heap::allocated(p);
    return p;
}
void* calloc(std::size_t count, std::size_t size)
{
    void* p = __libc_calloc(count, size);
    heap::allocated(p);
    return p;
}
void* realloc(void* old, std::size_t size)
{
    heap::released(old);
    void* p = __libc_realloc(old, size);
    heap::allocated(p != nullptr ? p : (size == 0 ? nullptr : old));
    return p;
}
void free(void* p)
{
    heap::released(p);
    __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size)
{
    void* p = __libc_memalign(alignment, size);
    heap::allocated(p);
    return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    return memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* p = memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(std::size_t size)
{
    return memalign(4096, size);
}
void* pvalloc(std::size_t size)
{
    return memalign(4096, (size + 4095) / 4096 * 4096);
}
}

namespace {

using tessara::MarkovAnalysis;
using tessara::TransitionMatrix;

std::string loadLabel()
{
    std::ifstream loadavg("/proc/loadavg");
    double oneMinute = 0.0;
    loadavg >> oneMinute;
    return "load " + std::to_string(oneMinute).substr(0, 4) + " on " + std::to_string(omp_get_num_procs()) +
           " cores";
}

double matrixBytes(const TransitionMatrix& P)
{
    return static_cast<double>(P.rowStart.size() * sizeof(P.rowStart[0]) + P.column.size() * sizeof(P.column[0]) +
                               P.probability.size() * sizeof(P.probability[0]));
}

// The grid's own transition data: each cell's imageCells and imageProbabilities,
// their heap blocks and the two vector objects in the record.
double gridTransitionBytes(const tessara::CellStateSpace& space)
{
    double bytes = 0.0;
    for (const tessara::Cell& cell : space.cells)
        bytes += static_cast<double>(malloc_usable_size(const_cast<unsigned long long*>(cell.gcm.imageCells.data())) +
                                     malloc_usable_size(const_cast<double*>(cell.gcm.imageProbabilities.data())) +
                                     2 * sizeof(std::vector<double>));
    return bytes;
}

std::string describe(const MarkovAnalysis& a)
{
    std::string text = std::to_string(a.persistentGroups().size()) + " persistent, " +
                       std::to_string(a.quasiPersistentGroups().size()) + " quasi-persistent";
    if (!a.quasiPersistentGroups().empty())
        text += " (" + std::to_string(a.quasiPersistentGroups()[0].cells.size()) + " cells)";
    text += "; largest transient component " + std::to_string(a.largestTransientComponent()) + " cells: " +
            a.largestComponentSolver() + (a.ok() ? "" : "; SOLVE FAILED");
    return text;
}

// ---- The brake GCM of the issue ----

tessara::NonlinearBrake brake(1.0, 0.1, -5.0, 0.3, 1.0, 0.01, 0.1);

struct Initialised {
    std::unique_ptr<tessara::GCM> gcm;
    double initSeconds = 0.0;
    double initCpuSeconds = 0.0;  // all threads
};

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}
std::map<unsigned int, Initialised> brakeGrids;  // by cells per dimension, kept from BM_BrakeGcmInit

std::unique_ptr<tessara::GCM> newBrakeGcm(unsigned int cells)
{
    return std::make_unique<tessara::GCM>(&brake, arma::Col<double>{0.0, 0.0}, arma::Col<double>{4.0, 4.0},
                                          arma::Col<unsigned int>{cells, cells}, 4);
}

const Initialised& brakeGrid(unsigned int cells)
{
    Initialised& grid = brakeGrids[cells];
    if (!grid.gcm) {
        const tessara::ScopedMessageStream quiet(nullptr);
        omp_set_num_threads(omp_get_num_procs());
        grid.gcm = newBrakeGcm(cells);
        const double start = omp_get_wtime(), cpu = processCpuSeconds();
        grid.gcm->init();
        grid.initSeconds = omp_get_wtime() - start;
        grid.initCpuSeconds = processCpuSeconds() - cpu;
    }
    return grid;
}

// The reference: the grid's init on all cores. The last grid is kept for the analysis.
void BM_BrakeGcmInit(benchmark::State& state)
{
    const unsigned int cells = static_cast<unsigned int>(state.range(0));
    omp_set_num_threads(omp_get_num_procs());
    const tessara::ScopedMessageStream quiet(nullptr);
    double seconds = 0.0, cpuSeconds = 0.0;
    for (auto _ : state) {
        brakeGrids.erase(cells);
        std::unique_ptr<tessara::GCM> gcm = newBrakeGcm(cells);
        const double start = omp_get_wtime(), cpu = processCpuSeconds();
        gcm->init();
        seconds = omp_get_wtime() - start;
        cpuSeconds = processCpuSeconds() - cpu;
        state.SetIterationTime(seconds);
        brakeGrids[cells] = {std::move(gcm), seconds, cpuSeconds};
    }
    // On a busy machine the wall time depends on the other load; the CPU time
    // of all threads over the core count is what an idle machine would take.
    state.counters["cpu_s_all_threads"] = cpuSeconds;
    state.counters["cpu_s_over_cores"] = cpuSeconds / omp_get_num_procs();
    state.counters["threads"] = omp_get_num_procs();
    state.counters["cells"] = static_cast<double>(cells) * cells;
    state.SetLabel(loadLabel());
}

// The complete analysis of the initialised grid (the transition matrix read
// from the records included), and its peak heap: from the grid against the
// grid's transition data, from the transition matrix against the matrix.
void BM_BrakeMarkov(benchmark::State& state)
{
    const unsigned int cells = static_cast<unsigned int>(state.range(0));
    const Initialised& grid = brakeGrid(cells);
    const tessara::CellStateSpace& space = grid.gcm->cellStateSpace;
    const tessara::ScopedMessageStream quiet(nullptr);
    double seconds = 0.0;
    std::string description;
    for (auto _ : state) {
        const double start = omp_get_wtime();
        const MarkovAnalysis a = tessara::analyzeMarkovChain(space);
        seconds = omp_get_wtime() - start;
        state.SetIterationTime(seconds);
        description = describe(a);
    }
    const double fromGrid = heap::peakGrowth([&] { benchmark::DoNotOptimize(tessara::analyzeMarkovChain(space)); });
    const TransitionMatrix P = tessara::transitionMatrix(space);
    const double fromMatrix = heap::peakGrowth([&] { benchmark::DoNotOptimize(tessara::analyzeMarkovChain(P)); });
    const double data = gridTransitionBytes(space);
    state.counters["init_s"] = grid.initSeconds;
    state.counters["analysis_over_init"] = seconds / grid.initSeconds;
    state.counters["analysis_over_init_cpu_per_core"] = seconds / (grid.initCpuSeconds / omp_get_num_procs());
    state.counters["grid_data_MB"] = data / 1e6;
    state.counters["matrix_MB"] = matrixBytes(P) / 1e6;
    state.counters["peak_MB"] = fromGrid / 1e6;
    state.counters["peak_over_grid_data"] = fromGrid / data;
    state.counters["peak_from_matrix_MB"] = fromMatrix / 1e6;
    state.counters["peak_from_matrix_over_matrix"] = fromMatrix / matrixBytes(P);
    state.SetLabel(description);
}

// The same grid's exact analysis (no quasi-persistent groups): one SuperLU solve
// of the large leaky component, which the checks reject.
void BM_BrakeMarkovExact(benchmark::State& state)
{
    const unsigned int cells = static_cast<unsigned int>(state.range(0));
    const TransitionMatrix P = tessara::transitionMatrix(brakeGrid(cells).gcm->cellStateSpace);
    tessara::MarkovOptions exact;
    exact.quasiPersistentThreshold = std::numeric_limits<double>::infinity();
    const tessara::ScopedMessageStream quiet(nullptr);
    std::string description;
    for (auto _ : state) {
        const MarkovAnalysis a = tessara::analyzeMarkovChain(P, exact);
        description = describe(a);
    }
    const double peak = heap::peakGrowth([&] { benchmark::DoNotOptimize(tessara::analyzeMarkovChain(P, exact)); });
    state.counters["peak_over_matrix"] = peak / matrixBytes(P);
    state.SetLabel(description);
}

// ---- Small transient components: cost per cell ----

// Funnels of 256 cells, each draining into its own persistent group (a 2-cycle
// at its start), through transient components of 1 to 6 cells (a cycle inside
// the component, the rest of the mass to earlier cells of the funnel); 5 % of
// the mass leaves for the sink or the next funnel's group, so that cells have up
// to three groups. Deterministic for a given size.
TransitionMatrix funnels(unsigned long long n)
{
    std::mt19937_64 random(20261222);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    TransitionMatrix P;
    P.rowStart.reserve(n + 1);
    P.column.reserve(4 * n);
    P.probability.reserve(4 * n);
    P.rowStart.push_back(0);
    const auto row = [&](std::initializer_list<std::pair<std::uint32_t, double>> entries) {
        for (const auto& [c, p] : entries) {
            P.column.push_back(c);
            P.probability.push_back(p);
        }
        P.rowStart.push_back(P.column.size());
    };
    row({{0, 1.0}});
    const unsigned long long width = 256;
    unsigned long long i = 1;
    while (i < n) {
        const unsigned long long start = i;
        const unsigned long long end = std::min(n, start + width);
        const unsigned long long nextGroup = end + 1 < n ? end : 0;
        if (i + 1 < end) {
            row({{i + 1, 1.0}});
            row({{i, 1.0}});
            i += 2;
        } else {
            row({{i, 1.0}});
            ++i;
        }
        while (i < end) {
            const unsigned long long size = std::min<unsigned long long>(1 + random() % 6, end - i);
            for (unsigned long long k = 0; k < size; ++k) {
                const unsigned long long cell = i + k;
                const unsigned long long a = start + random() % (i - start);
                const unsigned long long b = start + random() % (i - start);
                const unsigned long long away = uniform(random) < 0.5 ? 0 : nextGroup;
                if (size == 1)
                    row({{cell, 0.3}, {a, 0.35}, {b, 0.3}, {away, 0.05}});
                else
                    row({{i + (k + 1) % size, 0.5}, {a, 0.25}, {b, 0.2}, {away, 0.05}});
            }
            i += size;
        }
    }
    return P;
}

void BM_SmallComponents(benchmark::State& state)
{
    const unsigned long long n = static_cast<unsigned long long>(state.range(0));
    const TransitionMatrix P = funnels(n);
    const tessara::ScopedMessageStream quiet(nullptr);
    std::string description;
    for (auto _ : state) {
        const MarkovAnalysis a = tessara::analyzeMarkovChain(P);
        description = describe(a);
        benchmark::DoNotOptimize(&a);
    }
    state.SetComplexityN(state.range(0));
    state.counters["ns_per_cell"] =
        benchmark::Counter(static_cast<double>(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
    state.counters["peak_over_matrix"] =
        heap::peakGrowth([&] { benchmark::DoNotOptimize(tessara::analyzeMarkovChain(P)); }) / matrixBytes(P);
    state.SetLabel(description);
}

// A real GCM grid with small transient components: x -> R x / 2 with R a
// rotation by 1 radian, every cell spiralling into the cells at the origin.
class Spiral : public tessara::System {
public:
    Spiral() { dim = 2; }
    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        const double c = 0.5 * std::cos(1.0), s = 0.5 * std::sin(1.0);
        return {c * x(0) - s * x(1), s * x(0) + c * x(1)};
    }
};
Spiral spiral;

void BM_SpiralGrid(benchmark::State& state)
{
    const unsigned int cells = static_cast<unsigned int>(state.range(0));
    omp_set_num_threads(omp_get_num_procs());
    tessara::CellStateSpace space(&spiral, {0.0, 0.0}, {4.0, 4.0}, {cells, cells});
    const tessara::ScopedMessageStream quiet(nullptr);
    space.initializeCells(tessara::CellMode::GCM, 4);
    const TransitionMatrix P = tessara::transitionMatrix(space);
    std::string description;
    for (auto _ : state) {
        const MarkovAnalysis a = tessara::analyzeMarkovChain(P);
        description = describe(a);
    }
    state.SetComplexityN(static_cast<long long>(space.totalCells));
    state.counters["ns_per_cell"] = benchmark::Counter(static_cast<double>(space.totalCells) * 1e-9,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
    state.SetLabel(description);
}

// ---- One large transient component ----

// A random walk on a k x k grid, to each of the four neighbours with 1/4; a step
// off the grid ends in the sink. One transient component of k^2 cells, expected
// exit times up to about 0.3 k^2 steps (from the centre): solved by SuperLU.
TransitionMatrix randomWalk(unsigned long long k)
{
    TransitionMatrix P;
    P.rowStart.push_back(0);
    P.column.push_back(0);
    P.probability.push_back(1.0);
    P.rowStart.push_back(1);
    for (unsigned long long y = 0; y < k; ++y) {
        for (unsigned long long x = 0; x < k; ++x) {
            const unsigned long long neighbours[4] = {x > 0 ? 1 + y * k + x - 1 : 0,
                                                      x + 1 < k ? 1 + y * k + x + 1 : 0,
                                                      y > 0 ? 1 + (y - 1) * k + x : 0,
                                                      y + 1 < k ? 1 + (y + 1) * k + x : 0};
            double toSink = 0.0;
            for (unsigned long long c : neighbours) {
                if (c == 0) {
                    toSink += 0.25;
                } else {
                    P.column.push_back(static_cast<std::uint32_t>(c));
                    P.probability.push_back(0.25);
                }
            }
            if (toSink > 0.0) {
                P.column.push_back(0);
                P.probability.push_back(toSink);
            }
            P.rowStart.push_back(P.column.size());
        }
    }
    return P;
}

void BM_LargeComponentRandomWalk(benchmark::State& state)
{
    const TransitionMatrix P = randomWalk(static_cast<unsigned long long>(state.range(0)));
    const tessara::ScopedMessageStream quiet(nullptr);
    std::string description;
    double longest = 0.0;
    for (auto _ : state) {
        const MarkovAnalysis a = tessara::analyzeMarkovChain(P);
        description = describe(a);
        for (unsigned long long c = 0; c < a.cellCount(); ++c)
            longest = std::max(longest, a.expectedAbsorptionTime(c));
    }
    state.counters["cells"] = static_cast<double>(P.rowStart.size() - 1);
    state.counters["longest_exit_steps"] = longest;
    state.counters["peak_over_matrix"] =
        heap::peakGrowth([&] { benchmark::DoNotOptimize(tessara::analyzeMarkovChain(P)); }) / matrixBytes(P);
    state.SetLabel(description);
}

// The brake at 160 x 160: one transient component of about 11,000 cells whose
// escape (4e-5 per step) is fast enough for an exact solve, by SuperLU.
void BM_LargeComponentBrake160(benchmark::State& state)
{
    BM_BrakeMarkov(state);
}

}  // namespace

BENCHMARK(BM_BrakeGcmInit)->Arg(400)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BrakeMarkov)->Arg(400)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BrakeMarkovExact)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SmallComponents)
    ->RangeMultiplier(4)
    ->Range(1 << 14, 1 << 22)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpiralGrid)->Arg(125)->Arg(250)->Arg(500)->Arg(1000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeComponentRandomWalk)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeComponentBrake160)->Arg(160)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
