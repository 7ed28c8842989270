// Baseline of bench/bench_python.py: a built-in model's cell mapping and its basin table from C++ alone.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

#include <tessara/analysis/markov.hpp>
#include <tessara/analysis/results.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/core/output.hpp>
#include <tessara/models/registry.hpp>

namespace {

// What tessara.scm returns: map, solve, merge until a pass joins nothing, the basin table.
tessara::CellMapSolution scm(const tessara::System& model, const tessara::Grid& grid)
{
    const std::vector<std::uint32_t> image = tessara::mapCells(model, grid);
    tessara::CellMapSolution solution = tessara::solveCellMap(image);
    tessara::mergeAdjacentGroups(grid, solution, 0);
    const tessara::BasinTable table = tessara::basinTable(grid, solution);
    return solution;
}

// What tessara.gcm returns: transitions, the dominant map solved and merged, the Markov analysis, the table.
tessara::CellMapSolution gcm(const tessara::System& model, const tessara::Grid& grid, std::uint32_t samples)
{
    const tessara::TransitionMatrix transitions = tessara::mapTransitions(model, grid, samples);
    tessara::CellMapSolution solution = tessara::solveCellMap(tessara::dominantImages(transitions));
    tessara::mergeAdjacentGroups(grid, solution, 0);
    const tessara::MarkovAnalysis markov = tessara::analyzeMarkovChain(transitions);
    const tessara::BasinTable table = tessara::basinTable(grid, solution, markov);
    return solution;
}

}  // namespace

// Usage: bench_python_baseline MODEL CELLS REPEATS [SAMPLES]. Prints the best
// time over the repeats in seconds, the number of groups and a checksum of the
// group and step arrays (sum over cells k of k * group + step, modulo 2^64), on
// the model's default box with CELLS cells per dimension on all cores. With
// SAMPLES, a generalized cell mapping with that many samples per dimension.
int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::cerr << "Usage: bench_python_baseline MODEL CELLS REPEATS [SAMPLES]\n";
        return 1;
    }
    const std::string name = argv[1];
    const auto cells = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const int repeats = std::max(1, std::atoi(argv[3]));
    const auto samples = argc == 5 ? static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 0u;
    const tessara::ModelInfo& info = tessara::modelInfo(name);
    const auto model = tessara::makeModel(name);
    const tessara::Grid grid(info.center, info.width, std::vector<std::uint32_t>(info.center.size(), cells));
    const tessara::ScopedMessageStream quiet(nullptr);

    double best = std::numeric_limits<double>::infinity();
    tessara::CellMapSolution solution;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        solution = samples > 0 ? gcm(*model, grid, samples) : scm(*model, grid);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    std::uint64_t checksum = 0;
    for (std::size_t k = 0; k < solution.group.size(); ++k)
        checksum += k * solution.group[k] + solution.step[k];
    std::cout << best << ' ' << solution.groupCount() << ' ' << checksum << '\n';
    return 0;
}
