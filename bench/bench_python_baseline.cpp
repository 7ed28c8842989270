// Baseline of bench/bench_python.py: a built-in model's simple cell mapping (map, solve, merge) from C++ alone.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

#include <tessara/engine.hpp>
#include <tessara/models.hpp>

// Usage: bench_python_baseline MODEL CELLS REPEATS. Prints the best time of
// map + solve + merge (until a pass joins nothing) over the repeats, in
// seconds, and the number of groups, on the model's default box with CELLS
// cells per dimension on all cores.
int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "Usage: bench_python_baseline MODEL CELLS REPEATS\n";
        return 1;
    }
    const std::string name = argv[1];
    const auto cells = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const int repeats = std::max(1, std::atoi(argv[3]));
    const tessara::ModelInfo& info = tessara::modelInfo(name);
    const auto model = tessara::makeModel(name);
    const tessara::Grid grid(info.center, info.width, std::vector<std::uint32_t>(info.center.size(), cells));

    double best = std::numeric_limits<double>::infinity();
    std::uint32_t groups = 0;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const std::vector<std::uint32_t> image = tessara::mapCells(*model, grid);
        tessara::CellMapSolution solution = tessara::solveCellMap(image);
        tessara::mergeAdjacentGroups(grid, solution, 0);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
        groups = solution.groupCount();
    }
    std::cout << best << ' ' << groups << '\n';
    return 0;
}
