// One whole brake analysis run on a 1000 x 1000 grid: where the time goes, and the peak memory.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <tessara/brake.hpp>
#include <tessara/output.hpp>
#include <tessara/scm.hpp>

namespace {

using tessara::ColoringMethod;
using tessara::NonlinearBrake;
using tessara::SCM;

// Peak resident memory of the process, in bytes.
double peakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) * 1024.0;
    return 0.0;
}

// The bundled example's brake and box, as the study's first run sees them.
void BM_BrakeRun(benchmark::State& state)
{
    NonlinearBrake brake(1.0, 0.1, -10.0, 0.3, 1.0, 0.5, 0.1);
    const unsigned int side = 1000;
    const std::string image = "bench_run.jpg";
    const tessara::ScopedMessageStream quiet(nullptr);  // no reports in the benchmark output
    for (auto _ : state) {
        const double start = omp_get_wtime();
        SCM scm(&brake, {0.5, -0.5}, {5.0, 5.0}, {side, side});
        scm.init();
        const double mapped = omp_get_wtime();
        scm.solve();
        const double solved = omp_get_wtime();
        scm.mergeAdjacentPGs(3);
        const double merged = omp_get_wtime();
        scm.generateJpeg(image, 0, 1, ColoringMethod::ByStep, 1.0, 1.0);
        const double written = omp_get_wtime();

        const double total = written - start;
        state.counters["mapping_s"] = mapped - start;
        state.counters["solve_s"] = solved - mapped;
        state.counters["merge_s"] = merged - solved;
        state.counters["image_s"] = written - merged;
        state.counters["not_mapping_pct"] = 100.0 * (total - (mapped - start)) / total;
        state.counters["cell_records_MB"] = static_cast<double>(scm.totalCells * sizeof(tessara::Cell)) / 1e6;
        state.counters["peak_rss_MB"] = peakResidentBytes() / 1e6;
        state.SetIterationTime(total);
    }
    std::remove(image.c_str());
    state.SetLabel(std::to_string(omp_get_max_threads()) + " threads");
}
BENCHMARK(BM_BrakeRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
