// Results as data: the Hénon map's basins with the compact engine, printed as a
// basin table and exported as HDF5 and JSON for NumPy, Julia or MATLAB.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <tessara/analysis/results.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/io/export.hpp>
#include <tessara/models/henon.hpp>

using namespace tessara;

// Maps each cell of an n by n box around the origin to its image cell, solves the resulting cell
// map for groups, merges touching ones, and reports the basins. The steps run in a fixed order:
// the table is built after merging, so its ids and periods describe the merged groups. The HDF5
// file gets the image and solution in full, the JSON file just the table.
int main(int argc, char** argv)
{
    unsigned long cells = 1000;
    if (argc > 1) {
        char* end = nullptr;
        cells = std::strtoul(argv[1], &end, 10);
        // The upper bound keeps cell indices within 32 bits: 60000 squared is 3.6e9, below 2^32.
        // Text without digits yields 0 and is refused here too.
        if (*end != '\0' || cells == 0 || cells > 60000) {
            std::cout << "Usage: henon_basins [cells per dimension, 1 to 60000, default 1000]\n";
            return 1;
        }
    }

    const HenonMap henon(1.4, 0.3);
    const std::uint32_t n = static_cast<std::uint32_t>(cells);
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {n, n});
    const std::vector<std::uint32_t> image = mapCells(henon, grid);  // all cores
    CellMapSolution solution = solveCellMap(image);
    const unsigned joined = mergeAdjacentGroups(grid, solution, 3);
    const BasinTable table = basinTable(grid, solution);

    // An attractor merged from several cycles lists each one's period.
    std::printf("  id  periods       periodic cells  basin fraction\n");
    for (const AttractorRow& a : table.attractors) {
        std::string periods;
        for (std::uint32_t p : a.periods)
            periods += (periods.empty() ? "" : "+") + std::to_string(p);
        // Periods {1, 3} print as "1+3".
        std::printf("%4u  %-12s  %14llu  %14.6f\n", a.id, periods.c_str(),
                    static_cast<unsigned long long>(a.periodicCells), a.basinFraction);
    }
    std::printf("sink  %-12s  %14s  %14.6f\n", "-", "-", table.sink.basinFraction);

    RunInfo info;
    info.model = "henon";
    info.parameters = {{"a", henon.a}, {"b", henon.b}};
    info.method = "SCM";
    // Records the value the merge returned, not the 3 passed to it.
    info.mergePasses = joined;
    info.variables = {"x", "y"};
    try {
        writeHdf5("henon_basins.h5", grid, info, image, solution);
        writeJson("henon_basins.json", grid, info, table);
    } catch (const ExportError& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    std::cout << "Written henon_basins.h5 and henon_basins.json\n";
    return 0;
}
