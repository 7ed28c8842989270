// One brake grid mapped across the ranks of an MPI job: the mapping, rank 0's gather and its solve, timed apart.
//
// Run under the launcher, e.g. with 3 ranks of 5 threads on one machine:
//   mpirun -np 3 --bind-to none bench_mpi gcm 400 4 5 5
// Arguments: scm|gcm, cells per dimension, samples per dimension (gcm), threads
// per rank, repeats. Rank 0 first checks its gathered result against the
// single-process mapping bit for bit, then prints one line per repeat and the
// best and median of each phase.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mpi.h>

#include <tessara/analysis/markov.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/core/output.hpp>
#include <tessara/distributed/distributed.hpp>
#include <tessara/models/brake.hpp>

namespace {

using namespace tessara;
using Clock = std::chrono::steady_clock;

// Seconds on the machine's monotonic clock, which all ranks of one machine share.
double now()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

bool sameMatrix(const TransitionMatrix& a, const TransitionMatrix& b)
{
    return a.rowStart == b.rowStart && a.column == b.column && a.probability.size() == b.probability.size() &&
           (a.probability.empty() ||
            std::memcmp(a.probability.data(), b.probability.data(), a.probability.size() * sizeof(double)) == 0);
}

struct Phases {
    double mapping = 0;  // until the slowest rank has mapped its block
    double gather = 0;   // from then until rank 0 holds the whole result
    double solve = 0;    // rank 0: solve, merge and Markov analysis
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    int rank = 0;
    int ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    if (argc != 6) {
        if (rank == 0)
            std::fprintf(stderr, "usage: bench_mpi scm|gcm CELLS SAMPLES THREADS REPEATS\n");
        MPI_Finalize();
        return 2;
    }
    const bool gcm = std::string(argv[1]) == "gcm";
    const auto cells = static_cast<std::uint32_t>(std::stoul(argv[2]));
    const auto samples = static_cast<std::uint32_t>(std::stoul(argv[3]));
    const int repeats = std::stoi(argv[5]);

    const ScopedMessageStream quiet(nullptr);  // the analyses' reports stay out of the figures
    const NonlinearBrake brake(1.0, 0.1, -10.0, 0.3, 1.0, 0.5, 0.1);
    const Grid grid({0.5, -0.5}, {5.0, 5.0}, {cells, cells});
    MapOptions options;
    options.threads = static_cast<unsigned>(std::stoul(argv[4]));
    double mapped = 0;  // when this rank's block was done: the mapping's last progress report
    options.progress = [&mapped](std::uint64_t done, std::uint64_t total) {
        if (done == total)
            mapped = now();
        return true;
    };

    // Rank 0's analysis of what it gathered, as tessara-map runs it: the solve
    // and merge of the (dominant) cell map and, for GCM, the Markov analysis.
    // Returns the group count, so that nothing is optimised away.
    const auto solve = [&](const std::vector<std::uint32_t>& image, const TransitionMatrix& matrix) {
        CellMapSolution solution = solveCellMap(image);
        mergeAdjacentGroups(grid, solution, 0);
        if (gcm)
            return static_cast<std::uint32_t>(analyzeMarkovChain(matrix).persistentGroups().size());
        return solution.groupCount();
    };

    std::vector<Phases> times;
    bool agrees = true;
    for (int r = 0; r <= repeats; ++r) {
        MPI_Barrier(MPI_COMM_WORLD);
        const double start = now();
        std::vector<std::uint32_t> image;
        TransitionMatrix matrix;
        if (gcm)
            matrix = mapTransitionsDistributed(brake, grid, samples, options, MPI_COMM_WORLD);
        else
            image = mapCellsDistributed(brake, grid, options, MPI_COMM_WORLD);
        const double gathered = now();
        std::vector<double> done(static_cast<std::size_t>(ranks));
        MPI_Gather(&mapped, 1, MPI_DOUBLE, done.data(), 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
        if (rank != 0)
            continue;
        const double slowest = *std::max_element(done.begin(), done.end());
        std::string blocks;  // each rank's time for its block: the balance of the split
        for (const double d : done)
            blocks += (blocks.empty() ? "" : " ") + std::to_string(d - start).substr(0, 5);
        if (gcm)
            image = dominantImages(matrix);
        const std::uint32_t groups = solve(image, matrix);
        const double solved = now();
        if (r == 0) {
            // Not timed: the single-process mapping on rank 0 alone, as the check.
            MapOptions all;
            agrees = gcm ? sameMatrix(matrix, mapTransitions(brake, grid, samples, all))
                         : image == mapCells(brake, grid, all);
            const std::string method =
                gcm ? ", " + std::to_string(samples) + " x " + std::to_string(samples) + " samples (" +
                          std::to_string(static_cast<double>(matrix.rowStart.back()) / (double(cells) * cells))
                              .substr(0, 4) +
                          " transitions per cell)"
                    : "";
            std::printf("%s %u x %u cells%s, %d ranks x %u threads: %u %sgroups, %s the single-process mapping\n",
                        gcm ? "GCM" : "SCM", cells, cells, method.c_str(), ranks, options.threads, groups,
                        gcm ? "persistent " : "", agrees ? "same as" : "DIFFERENT FROM");
            continue;
        }
        times.push_back({slowest - start, gathered - slowest, solved - gathered});
        const Phases& t = times.back();
        std::printf("  repeat %d: mapping %.3f s (blocks %s s), gather %.3f s, solve %.3f s\n", r, t.mapping,
                    blocks.c_str(), t.gather, t.solve);
    }
    if (rank == 0 && !times.empty()) {
        std::vector<double> mapping, gather, solveTimes, overhead;
        for (const Phases& t : times) {
            mapping.push_back(t.mapping);
            gather.push_back(t.gather);
            solveTimes.push_back(t.solve);
            overhead.push_back((t.gather + t.solve) / t.mapping);
        }
        std::printf("best   mapping %.3f s, gather %.3f s, solve %.3f s, (gather + solve) / mapping %.1f %%\n",
                    *std::min_element(mapping.begin(), mapping.end()), *std::min_element(gather.begin(), gather.end()),
                    *std::min_element(solveTimes.begin(), solveTimes.end()),
                    100 * *std::min_element(overhead.begin(), overhead.end()));
        std::printf("median mapping %.3f s, gather %.3f s, solve %.3f s, (gather + solve) / mapping %.1f %%\n",
                    median(mapping), median(gather), median(solveTimes), 100 * median(overhead));
    }
    MPI_Finalize();
    return agrees ? 0 : 1;
}
