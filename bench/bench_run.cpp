// The brake sweep on a 1000 x 1000 grid: where the time of a run goes, its peak memory, and the
// whole sweep against a lean plain-double program on one thread and on all threads.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <tessara/core/memory.hpp>
#include <tessara/core/output.hpp>
#include <tessara/legacy/scm.hpp>
#include <tessara/legacy/study.hpp>
#include <tessara/models/brake.hpp>
#include "bench_helpers.hpp"
#include "lean_sweep.hpp"

namespace {

using tessara::ColoringMethod;
using tessara::NonlinearBrake;
using tessara::SCM;

const unsigned int side = 1000;
// The bundled study's brake and box; the sweep is its first two runs (VARY RES).
const double resolutions[] = {0.5, 1.0};

NonlinearBrake studyBrake()
{
    return NonlinearBrake(1.0, 0.1, -10.0, 0.3, 1.0, 0.5, 0.1);
}

using tessara::peakResidentBytes;

std::string loadLabel()
{
    std::ifstream loadavg("/proc/loadavg");
    double oneMinute = 0.0;
    loadavg >> oneMinute;
    return "load " + std::to_string(oneMinute) + " on " + std::to_string(omp_get_num_procs()) + " cores";
}

std::string tessaraImage(std::size_t run)
{
    return "brake_" + std::to_string(run) + ".jpg";
}

std::string leanImage(std::size_t run)
{
    return "lean_" + std::to_string(run) + ".jpg";
}

// The study's own runs, records and images; seconds taken.
double tessaraSweep()
{
    const tessara::ScopedMessageStream quiet(nullptr);
    NonlinearBrake brake = studyBrake();
    std::ofstream record("lastrun.txt");
    const double start = omp_get_wtime();
    for (std::size_t run = 0; run < std::size(resolutions); ++run) {
        brake.Res = resolutions[run];
        tessara::runAnalysis(&brake, {0.5, -0.5}, {5.0, 5.0}, {side, side}, run, record);
    }
    return omp_get_wtime() - start;
}

double leanSweep()
{
    const NonlinearBrake model = studyBrake();
    bench::PlainBrake brake{model.alpha, model.beta, model.g, model.D, model.MU0, model.Vbelt, model.Res, model.dT};
    const bench::LeanGrid grid{0.5, -0.5, 5.0, 5.0, side, side};
    const double start = omp_get_wtime();
    for (std::size_t run = 0; run < std::size(resolutions); ++run) {
        brake.Res = resolutions[run];
        if (!bench::leanRun(brake, grid, leanImage(run)))
            std::printf("The lean program could not write %s\n", leanImage(run).c_str());
    }
    return omp_get_wtime() - start;
}

std::vector<char> fileBytes(const std::string& name)
{
    std::ifstream file(name, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Both programs must have written the same images, or the timing compares different work.
bool sameImages()
{
    for (std::size_t run = 0; run < std::size(resolutions); ++run) {
        const std::vector<char> ours = fileBytes(tessaraImage(run));
        if (ours.empty() || ours != fileBytes(leanImage(run))) {
            std::printf("The images of run %zu differ between tessara and the lean program\n", run);
            return false;
        }
    }
    return true;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// One run on all threads, phase by phase, and the peak memory, which is that of
// one run: the start-up check before it holds one analysis at a time too.
void BM_BrakeRun(benchmark::State& state)
{
    NonlinearBrake brake = studyBrake();
    const std::string image = "bench_run.jpg";
    const tessara::ScopedMessageStream quiet(nullptr);  // no reports in the benchmark output
    for (auto _ : state) {
        const double start = omp_get_wtime();
        double written = 0.0;
        {
            SCM scm(&brake, {0.5, -0.5}, {5.0, 5.0}, {side, side});
            scm.init();
            const double mapped = omp_get_wtime();
            scm.solve();
            const double solved = omp_get_wtime();
            scm.mergeAdjacentPGs(3);
            const double merged = omp_get_wtime();
            scm.generateJpeg(image, 0, 1, ColoringMethod::ByStep, 1.0, 1.0);
            written = omp_get_wtime();
            state.counters["mapping_s"] = mapped - start;
            state.counters["solve_s"] = solved - mapped;
            state.counters["merge_s"] = merged - solved;
            state.counters["image_s"] = written - merged;
            state.counters["cell_records_MB"] = static_cast<double>(scm.totalCells * sizeof(tessara::Cell)) / 1e6;
        }
        const double released = omp_get_wtime();
        state.counters["release_s"] = released - written;
        state.counters["peak_rss_MB"] = peakResidentBytes() / 1e6;
        state.SetIterationTime(released - start);
    }
    std::remove(image.c_str());
    state.SetLabel(std::to_string(omp_get_max_threads()) + " threads");
}
BENCHMARK(BM_BrakeRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Median seconds of the whole sweep for tessara and for the lean program, the
// two taking turns so that a change in the machine's load hits both alike.
struct Comparison {
    double tessara = 0.0;
    double lean = 0.0;
};
Comparison comparisons[2];  // one thread, all threads

void BM_SweepAgainstLean(benchmark::State& state)
{
    const int threads = state.range(0) == 0 ? omp_get_num_procs() : static_cast<int>(state.range(0));
    const int defaultThreads = omp_get_max_threads();
    omp_set_num_threads(threads);
    const int turns = 3;
    for (auto _ : state) {
        std::vector<double> ours, lean;
        for (int turn = 0; turn < turns; ++turn) {
            if (turn % 2 == 0) {
                ours.push_back(tessaraSweep());
                lean.push_back(leanSweep());
            } else {
                lean.push_back(leanSweep());
                ours.push_back(tessaraSweep());
            }
            if (!sameImages()) {
                state.SkipWithError("images differ");
                break;
            }
        }
        Comparison& c = comparisons[state.range(0) == 0 ? 1 : 0];
        c = {median(ours), median(lean)};
        state.SetIterationTime(c.tessara);
        state.counters["tessara_s"] = c.tessara;
        state.counters["lean_s"] = c.lean;
        state.counters["ratio"] = c.tessara / c.lean;
    }
    omp_set_num_threads(defaultThreads);
    state.SetLabel(std::to_string(threads) + " threads, medians of " + std::to_string(turns) + ", " + loadLabel());
}
BENCHMARK(BM_SweepAgainstLean)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    // Every image goes to a scratch folder.
    std::string folder = (std::filesystem::temp_directory_path() / "bench_run_XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr || chdir(folder.c_str()) != 0) {
        std::printf("Cannot make a scratch folder\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    tessaraSweep();
    leanSweep();
    bool agree = sameImages();
    if (agree) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        // The lean program's speed-up shows what the machine, busy or not,
        // offers to a sweep that scales without overheads.
        const Comparison& one = comparisons[0];
        const Comparison& all = comparisons[1];
        if (one.lean > 0.0 && all.lean > 0.0 && all.tessara > 0.0)
            std::printf("tessara / lean sweep: %.3f on 1 thread, %.3f on %d threads; "
                        "speed-up on all threads: tessara %.2f, lean %.2f\n",
                        one.tessara / one.lean, all.tessara / all.lean, omp_get_num_procs(),
                        one.tessara / all.tessara, one.lean / all.lean);
    }
    std::filesystem::remove_all(folder);
    return agree ? 0 : 1;
}
