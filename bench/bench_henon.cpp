// 10^8 cells on one machine: the Hénon map on a 10,000 x 10,000 grid mapped on
// all cores, solved and merged, with the peak memory of the whole process; then
// the basin table and the HDF5 file of all 10^8 cells.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <tessara/analysis/results.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/core/memory.hpp>
#include <tessara/io/export.hpp>
#include <tessara/models/henon.hpp>
#include "bench_helpers.hpp"

namespace {

using namespace tessara;


// Times mapping, solving and merging one after another, then the basin table and file export as
// one step. The cell images stay alive throughout, because both the solve and the HDF5 file read
// them. The merge works on the solution in place, so the table, the file and the group count
// describe the merged groups.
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
        const unsigned joined = mergeAdjacentGroups(grid, s, 3);
        merging = omp_get_wtime() - start;
        // Read before the export starts: a process's peak never falls, so a later reading would
        // include the table and file. At 10^8 cells, each GB of peak is about 10 bytes per cell.
        state.counters["peak_GB"] = peakResidentBytes() / 1e9;
        state.counters["peak_bytes_per_cell"] = peakResidentBytes() / static_cast<double>(grid.cellCount());

        start = omp_get_wtime();
        const BasinTable table = basinTable(grid, s);
        RunInfo info;
        info.model = "henon";
        info.method = "SCM";
        info.mergePasses = joined;
        // The process id keeps two benchmarks running at once from writing the same file.
        const std::string path =
            (std::filesystem::temp_directory_path() / ("tessara_bench_" + std::to_string(getpid()) + ".h5")).string();
        writeHdf5(path, grid, info, image, s);
        state.counters["table_and_hdf5_s"] = omp_get_wtime() - start;
        // The size has to be taken before the file is removed.
        state.counters["file_GB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e9;
        std::remove(path.c_str());
        state.counters["groups"] = s.groupCount();
        state.counters["sink_fraction"] = table.sink.basinFraction;
    }
    // These hold the last iteration's times, not sums; with the single iteration registered below
    // they are the whole measurement.
    state.counters["map_s"] = mapping;
    state.counters["solve_s"] = solving;
    state.counters["merge_s"] = merging;
    state.counters["peak_with_export_GB"] = peakResidentBytes() / 1e9;
    state.counters["threads"] = omp_get_max_threads();
}
BENCHMARK(BM_Henon10k)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
