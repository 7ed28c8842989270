// The Hénon map on one machine, stage by stage: mapping, solve, merge, basin
// table and the compressed HDF5 file (group and step, the default of
// tessara-map's --save), each with its wall time and the process's peak
// resident memory after it. Not a Google Benchmark: one run of each stage.
//
//   bench_stages [cells per dimension (default 10000)] [output directory (default: the temporary one)]
//
// 31623 cells per dimension give 10^9 cells and need about 12 GB.
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <tessara/analysis/results.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/core/memory.hpp>
#include <tessara/io/export.hpp>
#include <tessara/models/henon.hpp>
#include "bench_helpers.hpp"

int main(int argc, char** argv)
{
    using namespace tessara;
    const unsigned side = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 10000;
    const std::filesystem::path dir = argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
    const HenonMap henon;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {side, side});
    const double cells = static_cast<double>(grid.cellCount());
    std::printf("Henon %u x %u = %.0f cells, %d threads, %s\n", side, side, cells, omp_get_max_threads(),
                bench::loadLabel().c_str());
    std::printf("%-14s %9s %10s %14s\n", "stage", "seconds", "peak GB", "peak B/cell");
    double start = omp_get_wtime();
    const auto report = [&](const char* stage) {
        const double peak = peakResidentBytes();
        std::printf("%-14s %9.2f %10.2f %14.2f\n", stage, omp_get_wtime() - start, peak / 1e9, peak / cells);
        std::fflush(stdout);
        start = omp_get_wtime();
    };
    std::vector<std::uint32_t> image = mapCells(henon, grid);
    report("map");
    CellMapSolution solution = solveCellMap(image);
    std::vector<std::uint32_t>().swap(image);
    report("solve");
    const unsigned joined = mergeAdjacentGroups(grid, solution, 0);
    report("merge");
    const BasinTable table = basinTable(grid, solution);
    report("basin table");
    RunInfo info;
    info.model = "henon";
    info.method = "SCM";
    info.mergePasses = joined;
    const std::string path = (dir / ("tessara_stages_" + std::to_string(getpid()) + ".h5")).string();
    writeHdf5(path, grid, info, {}, solution);
    report("write");
    std::printf("groups %u, merge passes %u, sink fraction %.6f, attractors %zu, file %.3f GB\n",
                solution.groupCount(), joined, table.sink.basinFraction, table.attractors.size(),
                static_cast<double>(std::filesystem::file_size(path)) / 1e9);
    std::filesystem::remove(path);
    return 0;
}
