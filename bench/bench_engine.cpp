// The compact engine against the SCM classes on the brake at 1000 x 1000: mapping,
// solve and merge on all cores, solve and merge alone, the bytes per cell, and
// the basin table with the HDF5 export measured against the mapping time.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <tessara/analysis/results.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/core/output.hpp>
#include <tessara/io/export.hpp>
#include <tessara/legacy/scm.hpp>
#include <tessara/models/brake.hpp>
#include "bench_helpers.hpp"

namespace {

using namespace tessara;

NonlinearBrake brake(1.0, 0.1, 2.0, 0.3, 1.0, 0.01, 0.1);
const unsigned side = 1000;
const unsigned mergePasses = 3;
const Grid grid({0.0, 0.0}, {4.0, 4.0}, {side, side});

// Mean seconds of the engine's mapping on all cores and of the SCM classes'
// solve and merge, for the ratios of later benchmarks.
double engineMappingSeconds = 0.0;
double scmSolveMergeSeconds = 0.0;

SCM brakeAnalysis()
{
    return SCM(&brake, {0.0, 0.0}, {4.0, 4.0}, {side, side});
}

using bench::loadLabel;
using bench::residentBytes;

// Times are only worth comparing if both layouts give the same result: cell
// for cell, image, group and step after the same merge passes.
void requireAgreement()
{
    const ScopedMessageStream quiet(nullptr);
    SCM scm = brakeAnalysis();
    scm.init();
    scm.solve();
    scm.mergeAdjacentPGs(mergePasses);
    const std::vector<std::uint32_t> image = mapCells(brake, grid);
    CellMapSolution s = solveCellMap(image);
    mergeAdjacentGroups(grid, s, mergePasses);
    bool same = s.groupCount() == scm.numberOfPGs && image.size() == scm.totalCells;
    for (std::size_t k = 0; same && k < image.size(); ++k) {
        const Cell& c = scm.cellStateSpace.cells[k];
        same = c.image == image[k] && c.group == s.group[k] && c.stepNumber == s.step[k];
    }
    if (!same) {
        std::cerr << "bench_engine: the engine and the SCM classes disagree on the brake grid\n";
        std::exit(1);
    }
}

// Every array the engine holds for a solved and merged map: the growth of the
// resident memory, measured by main before anything else has run (later, the
// allocator hands out pages that earlier runs left resident), and the bytes
// of the arrays themselves.
double residentBytesPerCell = 0.0;
double arrayBytesPerCell = 0.0;

void measureBytesPerCell()
{
    const double before = residentBytes();
    const std::vector<std::uint32_t> image = mapCells(brake, grid);
    CellMapSolution s = solveCellMap(image);
    mergeAdjacentGroups(grid, s, mergePasses);
    const double cells = static_cast<double>(grid.cellCount());
    residentBytesPerCell = (residentBytes() - before) / cells;
    arrayBytesPerCell =
        static_cast<double>(4 * (image.capacity() + s.group.capacity() + s.step.capacity())) / cells;
}

void BM_EngineBytesPerCell(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(residentBytesPerCell);
    state.counters["resident_bytes_per_cell"] = residentBytesPerCell;
    state.counters["array_bytes_per_cell"] = arrayBytesPerCell;
}
BENCHMARK(BM_EngineBytesPerCell)->Iterations(1);

void BM_ScmMapSolveMerge(benchmark::State& state)
{
    const ScopedMessageStream quiet(nullptr);
    for (auto _ : state) {
        SCM scm = brakeAnalysis();
        scm.init();
        scm.solve();
        scm.mergeAdjacentPGs(mergePasses);
        benchmark::DoNotOptimize(scm.numberOfPGs);
    }
    state.SetLabel(loadLabel());
}
BENCHMARK(BM_ScmMapSolveMerge)->Iterations(3)->Unit(benchmark::kSecond);

void BM_EngineMapSolveMerge(benchmark::State& state)
{
    for (auto _ : state) {
        const std::vector<std::uint32_t> image = mapCells(brake, grid);
        CellMapSolution s = solveCellMap(image);
        mergeAdjacentGroups(grid, s, mergePasses);
        benchmark::DoNotOptimize(s.group.data());
    }
    state.SetLabel(loadLabel());
}
BENCHMARK(BM_EngineMapSolveMerge)->Iterations(3)->Unit(benchmark::kSecond);

void BM_EngineMapping(benchmark::State& state)
{
    double total = 0.0;
    int runs = 0;
    for (auto _ : state) {
        const double start = omp_get_wtime();
        benchmark::DoNotOptimize(mapCells(brake, grid).data());
        const double seconds = omp_get_wtime() - start;
        state.SetIterationTime(seconds);
        total += seconds;
        ++runs;
    }
    engineMappingSeconds = total / runs;
    state.SetLabel(loadLabel());
}
BENCHMARK(BM_EngineMapping)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ScmSolveMerge(benchmark::State& state)
{
    const ScopedMessageStream quiet(nullptr);
    SCM scm = brakeAnalysis();
    scm.init();
    double total = 0.0;
    int runs = 0;
    for (auto _ : state) {
        bench::resetSolution(scm);
        const double start = omp_get_wtime();
        scm.solve();
        scm.mergeAdjacentPGs(mergePasses);
        const double seconds = omp_get_wtime() - start;
        state.SetIterationTime(seconds);
        total += seconds;
        ++runs;
    }
    scmSolveMergeSeconds = total / runs;
    state.counters["groups"] = static_cast<double>(scm.numberOfPGs);
}
BENCHMARK(BM_ScmSolveMerge)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EngineSolveMerge(benchmark::State& state)
{
    const std::vector<std::uint32_t> image = mapCells(brake, grid);
    double total = 0.0;
    int runs = 0;
    std::uint32_t groups = 0;
    for (auto _ : state) {
        const double start = omp_get_wtime();
        CellMapSolution s = solveCellMap(image);
        mergeAdjacentGroups(grid, s, mergePasses);
        const double seconds = omp_get_wtime() - start;
        state.SetIterationTime(seconds);
        total += seconds;
        ++runs;
        groups = s.groupCount();
    }
    state.counters["groups"] = groups;
    if (scmSolveMergeSeconds > 0.0)
        state.counters["fraction_of_scm"] = total / runs / scmSolveMergeSeconds;
}
BENCHMARK(BM_EngineSolveMerge)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The basin table and the HDF5 file (group, step and image) of the 10^6 cells,
// each time under a new name: replacing a file makes some file systems (ext4)
// write the old one's successor out at once, which times the disk, not the export.
void BM_BasinTableAndHdf5(benchmark::State& state)
{
    const std::vector<std::uint32_t> image = mapCells(brake, grid);
    CellMapSolution s = solveCellMap(image);
    RunInfo info;
    info.model = "brake";
    info.method = "SCM";
    info.mergePasses = mergeAdjacentGroups(grid, s, mergePasses);
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string stem = "tessara_bench_" + std::to_string(getpid()) + "_";
    double total = 0.0;
    std::uintmax_t bytes = 0;
    int run = 0;
    for (auto _ : state) {
        const std::string path = (dir / (stem + std::to_string(run++) + ".h5")).string();
        const double start = omp_get_wtime();
        const BasinTable table = basinTable(grid, s);
        writeHdf5(path, grid, info, image, s);
        const double seconds = omp_get_wtime() - start;
        state.SetIterationTime(seconds);
        total += seconds;
        benchmark::DoNotOptimize(table.attractors.data());
        bytes = std::filesystem::file_size(path);
        std::remove(path.c_str());
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
    if (engineMappingSeconds > 0.0)
        state.counters["fraction_of_mapping"] = total / run / engineMappingSeconds;
}
BENCHMARK(BM_BasinTableAndHdf5)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    measureBytesPerCell();
    requireAgreement();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
