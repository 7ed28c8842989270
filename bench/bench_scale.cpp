// 10^8 Hénon cells: the solve and merge on one thread and on all cores, the
// solve on one thread against the serial solve as first written, and the
// mapping against a lean loop that only computes the images into an array.
// The solve and merge are timed up to the finished solution; freeing it (its
// 800 MB of pages, work of the kernel alone) is timed on its own.
// A second table shows the memory system's ceiling and how each case scales
// from one thread to all cores: a plain read and a plain write of 800 MB
// (the size of the solution's two arrays), the first touch of 800 MB of fresh
// pages (the solve's allocation), independent random reads of 4-byte words
// over those 800 MB (each step of a walk is one), the lean loop, and the solve
// with merge.
// The results are checked identical first; then every case runs once per
// round, the rounds interleaved so that a change of the machine's load falls
// on all cases alike, and a table gives each case's best and median wall
// time and the processor time of all its threads (on a busy machine the
// threads wait for cores; their processor time still shows the work done).
//
//   bench_scale [rounds (default 5)] [cells per dimension (default 10000)]
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tessara/core/engine.hpp>
#include <tessara/models/henon.hpp>
#include "bench_helpers.hpp"
#include "serial_solve.hpp"

namespace {

using namespace tessara;

constexpr unsigned mergePasses = 3;

// The lean limit: the Hénon map inlined, the cell index formed as the grid
// forms it, and the image stored into an array made once; nothing else.
void leanImages(const HenonMap& henon, const Grid& grid, std::vector<std::uint32_t>& image, int threads = 0)
{
    static const std::vector<double> xs = grid.axisCenters(0);
    static const std::vector<double> ys = grid.axisCenters(1);
    const std::uint32_t columns = grid.cellsPerDim()[0];
    const std::int64_t rows = grid.cellsPerDim()[1];
    const double a = henon.a;
    const double b = henon.b;
    image[0] = 0;
#pragma omp parallel for num_threads(threads != 0 ? threads : omp_get_max_threads()) schedule(static)
    for (std::int64_t r = 0; r < rows; ++r) {
        std::uint32_t* out = image.data() + 1 + static_cast<std::size_t>(r) * columns;
        const double y = ys[static_cast<std::size_t>(r)];
        for (std::uint32_t c = 0; c < columns; ++c) {
            const double x = xs[c];
            const double next[2] = {(1.0 - (a * x) * x) + y, b * x};
            out[c] = grid.indexFromState(next);
        }
    }
}

// The memory system's ceiling on `threads` threads over `words` 8-byte words
// of fresh memory: the first touch of its pages, a plain write, a plain read
// and `words` independent random reads of 4-byte words. The compiler
// vectorises the plain loops; the random positions come from a hash of the
// counter, so that no array of them is read.
struct Ceiling {
    double touch = 0.0;
    double write = 0.0;
    double read = 0.0;
    double random = 0.0;
};

Ceiling memoryCeiling(std::uint64_t words, int threads)
{
    const std::unique_ptr<std::uint64_t[]> memory(new std::uint64_t[words]);  // left unset: fresh pages
    std::uint64_t* data = memory.get();
    const std::int64_t n = static_cast<std::int64_t>(words);
    const std::int64_t page = 4096 / sizeof(std::uint64_t);
    Ceiling c;
    double start = omp_get_wtime();
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::int64_t k = 0; k < n; k += page)
        data[k] = 0;
    c.touch = omp_get_wtime() - start;
    start = omp_get_wtime();
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::int64_t k = 0; k < n; ++k)
        data[k] = static_cast<std::uint64_t>(k);
    c.write = omp_get_wtime() - start;
    std::uint64_t sum = 0;
    start = omp_get_wtime();
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : sum)
    for (std::int64_t k = 0; k < n; ++k)
        sum += data[k];
    c.read = omp_get_wtime() - start;
    const std::uint32_t* half = reinterpret_cast<const std::uint32_t*>(data);
    const std::uint64_t halves = 2 * words;
    start = omp_get_wtime();
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : sum)
    for (std::int64_t k = 0; k < n; ++k) {
        std::uint64_t h = static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
        sum += half[h % halves];
    }
    c.random = omp_get_wtime() - start;
    if (sum == 1)  // keeps the loops
        std::printf(" ");
    return c;
}

void fail(const char* what)
{
    std::fprintf(stderr, "bench_scale: %s\n", what);
    std::exit(1);
}

struct Case {
    std::string name;
    std::function<void()> run;  // one timed run
    std::vector<double> seconds;
    std::vector<double> processor;  // seconds of all threads, user and system
    std::function<void()> release = {};  // after the run, timed apart: frees what it made
    std::vector<double> releaseSeconds = {};
};

double processorSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double best(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::uint32_t side =
        argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 10000;
    const HenonMap henon;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {side, side});
    const unsigned cores = static_cast<unsigned>(omp_get_max_threads());
    const std::string loadBefore = bench::loadLabel();

    // Checks before any timing: the mapping against the lean loop, the solve
    // on one thread against the serial walk, all cores against one thread.
    // No more than two solutions live at a time (1.6 GB with the images).
    const std::vector<std::uint32_t> image = mapCells(henon, grid);
    {
        std::vector<std::uint32_t> lean(image.size());
        leanImages(henon, grid, lean);
        if (lean != image)
            fail("the lean loop's images differ from the engine's");
    }
    {
        CellMapSolution one = solveCellMap(image, 1);
        {
            const bench::SerialSolution serial = bench::serialSolve(image).value();
            if (one.group != serial.group || one.step != serial.step ||
                one.periodicity != serial.periodicity || one.periodicCells != serial.periodicCells)
                fail("the solve and the first serial solve disagree");
        }
        mergeAdjacentGroups(grid, one, mergePasses, 1);
        CellMapSolution all = solveCellMap(image);
        mergeAdjacentGroups(grid, all, mergePasses);
        if (one.group != all.group || one.step != all.step || one.periodicCells != all.periodicCells ||
            one.periodicity != all.periodicity)
            fail("the solve and merge on one thread and on all cores disagree");
    }
    std::vector<std::uint32_t> lean(image.size());

    std::vector<Case> cases;
    CellMapSolution solution;  // kept past the timed run, freed apart
    const auto solveMerge = [&](unsigned threads) {
        solution = solveCellMap(image, threads);
        mergeAdjacentGroups(grid, solution, mergePasses, threads);
    };
    const auto freeSolution = [&] { solution = CellMapSolution(); };
    std::optional<bench::SerialSolution> serial;  // the same for the serial solve's result
    cases.push_back({"first serial solve", [&] { serial = bench::serialSolve(image); }, {}, {},
                     [&] { serial.reset(); }});
    cases.push_back({"solve, 1 thread", [&] { solution = solveCellMap(image, 1); }, {}, {}, freeSolution});
    cases.push_back({"solve+merge, 1 thread", [&] { solveMerge(1); }, {}, {}, freeSolution});
    cases.push_back({"solve+merge, all cores", [&] { solveMerge(0); }, {}, {}, freeSolution});
    cases.push_back({"mapping, all cores", [&] { mapCells(henon, grid); }, {}, {}});
    cases.push_back({"lean loop, all cores", [&] { leanImages(henon, grid, lean); }, {}, {}});
    const std::size_t mainCases = cases.size();
    std::vector<int> teams = {1, 2, 4, 8};
    if (cores > 8)
        teams.push_back(static_cast<int>(cores));
    const std::uint64_t ceilingWords = image.size();  // 8 bytes per cell: the two arrays of a solution
    std::vector<std::vector<Ceiling>> ceilings(teams.size());
    for (std::size_t k = 0; k < teams.size(); ++k) {
        const int t = teams[k];
        const std::string threads = std::to_string(t);
        cases.push_back({"memory, " + threads, [&, k, t] { ceilings[k].push_back(memoryCeiling(ceilingWords, t)); },
                         {}, {}});
        cases.push_back({"lean loop, " + threads, [&, t] { leanImages(henon, grid, lean, t); }, {}, {}});
        cases.push_back({"solve+merge, " + threads, [&, t] { solveMerge(static_cast<unsigned>(t)); }, {}, {},
                         freeSolution});
    }
    for (int r = 0; r < rounds; ++r)
        for (Case& c : cases) {
            double start = omp_get_wtime();
            const double startProcessor = processorSeconds();
            c.run();
            c.seconds.push_back(omp_get_wtime() - start);
            c.processor.push_back(processorSeconds() - startProcessor);
            if (c.release) {
                start = omp_get_wtime();
                c.release();
                c.releaseSeconds.push_back(omp_get_wtime() - start);
            }
        }

    std::printf("Henon %u x %u = %u cells, %u cores, %d rounds; %s before, %s after\n", side, side,
                grid.cellCount(), cores, rounds, loadBefore.c_str(), bench::loadLabel().c_str());
    std::printf("%-24s %9s %9s %12s %12s %9s %9s\n", "case", "best s", "median s", "best cpu s", "median cpu s",
                "free best", "median");
    for (std::size_t k = 0; k < mainCases; ++k) {
        const Case& c = cases[k];
        std::printf("%-24s %9.3f %9.3f %12.3f %12.3f", c.name.c_str(), best(c.seconds), median(c.seconds),
                    best(c.processor), median(c.processor));
        if (!c.releaseSeconds.empty())
            std::printf(" %9.3f %9.3f", best(c.releaseSeconds), median(c.releaseSeconds));
        std::printf("\n");
    }
    const auto ratio = [&](std::size_t p, std::size_t q, const char* what) {
        std::printf("%-46s %6.2f (best) %6.2f (median)\n", what,
                    best(cases[p].seconds) / best(cases[q].seconds),
                    median(cases[p].seconds) / median(cases[q].seconds));
    };
    ratio(2, 3, "speed-up of solve+merge, all cores over one");
    std::printf("%-46s %6.2f\n", "  (0.6 x cores)", 0.6 * cores);
    ratio(1, 0, "solve on one thread / first serial solve");
    ratio(4, 5, "mapping / lean loop");

    // The ceiling: the memory system's rates from the best of the rounds
    // (GB/s of the 800 MB, millions of random reads per second), then the
    // lean loop and the solve with merge against themselves on one thread.
    std::printf("\nscaling with threads: the memory system's best rates, then best s and the speed-up over 1 "
                "thread from the best and the median\n");
    std::printf("%-8s %9s %9s %9s %11s  %-16s %-16s\n", "threads", "touch GB/s", "write GB/s", "read GB/s",
                "random M/s", "lean loop", "solve+merge");
    const double ceilingGB = static_cast<double>(ceilingWords) * sizeof(std::uint64_t) * 1e-9;
    const auto fastest = [](const std::vector<Ceiling>& runs, double Ceiling::*part) {
        double t = runs.front().*part;
        for (const Ceiling& c : runs)
            t = std::min(t, c.*part);
        return t;
    };
    for (std::size_t k = 0; k < teams.size(); ++k) {
        const std::vector<Ceiling>& runs = ceilings[k];
        std::printf("%-8d %9.1f %9.1f %9.1f %11.0f ", teams[k], ceilingGB / fastest(runs, &Ceiling::touch),
                    ceilingGB / fastest(runs, &Ceiling::write), ceilingGB / fastest(runs, &Ceiling::read),
                    static_cast<double>(ceilingWords) * 1e-6 / fastest(runs, &Ceiling::random));
        for (std::size_t j = 1; j < 3; ++j) {
            const Case& one = cases[mainCases + j];
            const Case& c = cases[mainCases + 3 * k + j];
            std::printf(" %5.3f %4.1f %4.1f", best(c.seconds), best(one.seconds) / best(c.seconds),
                        median(one.seconds) / median(c.seconds));
        }
        std::printf("\n");
    }
    return 0;
}
