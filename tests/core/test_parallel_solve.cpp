// The parallel simple-mapping solve and merge against a literal serial
// transcription of the walk and of the merge pass, cell for cell and group for
// group, on model grids and on maps built to stress the parallel passes, with
// 1, 3 and all threads.
#include <gtest/gtest.h>
#include <malloc.h>
#include <omp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <tessara/core/engine.hpp>
#include <tessara/core/grid.hpp>
#include <tessara/core/output.hpp>
#include <tessara/legacy/scm.hpp>
#include <tessara/models/brake.hpp>
#include <tessara/models/registry.hpp>

namespace tessara {
namespace {

using U32 = std::vector<std::uint32_t>;

// The serial walk: cells in increasing order, each trace followed until a
// finished cell or a cell on the trace, a closed cycle a new group.
struct Reference {
    U32 group;
    U32 step;
    U32 periodicity;
    std::vector<U32> periodicCells;
};

constexpr std::uint32_t open = 0xFFFFFFFFu;
constexpr std::uint32_t tracing = 0xFFFFFFFEu;

void serialSolve(const U32& image, Reference& r, std::uint32_t firstGroup)
{
    std::uint32_t next = firstGroup;
    for (std::uint32_t i = 0; i < image.size(); ++i) {
        if (r.group[i] != open)
            continue;
        U32 trace;
        std::uint32_t c = i;
        while (r.group[c] == open) {
            r.group[c] = tracing;
            trace.push_back(c);
            c = image[c];
        }
        if (r.group[c] == tracing) {
            std::size_t start = 0;
            while (trace[start] != c)
                ++start;
            const std::uint32_t g = next++;
            U32 members;
            for (std::size_t t = trace.size(); t-- > start;)
                members.push_back(trace[t]);
            r.periodicity.push_back(static_cast<std::uint32_t>(members.size()));
            r.periodicCells.push_back(members);
            for (std::size_t t = 0; t < trace.size(); ++t) {
                r.group[trace[t]] = g;
                r.step[trace[t]] = t < start ? static_cast<std::uint32_t>(start - t) : 0;
            }
        } else {
            for (std::size_t t = 0; t < trace.size(); ++t) {
                r.group[trace[t]] = r.group[c];
                r.step[trace[t]] = r.step[c] + static_cast<std::uint32_t>(trace.size() - t);
            }
        }
    }
}

Reference serialSolve(const U32& image)
{
    Reference r{U32(image.size(), open), U32(image.size(), 0), {}, {}};
    serialSolve(image, r, 0);
    return r;
}

// One merge pass as first written: groups in increasing order hand their
// label to touching periodic cells of larger groups, then a dense renumbering.
bool serialMergePass(const Grid& grid, Reference& r)
{
    const std::size_t K = r.periodicity.size();
    U32 label(K);
    for (std::size_t j = 0; j < K; ++j)
        label[j] = static_cast<std::uint32_t>(j);
    const std::size_t dim = grid.dim();
    std::vector<std::uint32_t> coord(dim);
    std::vector<std::uint32_t> other(dim);
    bool changed = false;
    for (std::size_t j = 1; j < K; ++j)
        for (std::uint32_t member : r.periodicCells[j]) {
            if (member == 0)
                continue;
            grid.cellCoord(member, coord.data());
            std::vector<int> offset(dim, -1);
            for (;;) {
                bool centre = true;
                bool inside = true;
                for (std::size_t k = 0; k < dim; ++k) {
                    centre = centre && offset[k] == 0;
                    const long long v = static_cast<long long>(coord[k]) + offset[k];
                    inside = inside && v >= 0 && v < static_cast<long long>(grid.cellsPerDim()[k]);
                    other[k] = static_cast<std::uint32_t>(v);
                }
                if (!centre && inside) {
                    const std::uint32_t n = grid.indexFromCoord(other.data());
                    if (r.step[n] == 0 && r.group[n] > j && label[j] < label[r.group[n]]) {
                        label[r.group[n]] = label[j];
                        changed = true;
                    }
                }
                std::size_t k = 0;
                while (k < dim && offset[k] == 1)
                    offset[k++] = -1;
                if (k == dim)
                    break;
                ++offset[k];
            }
        }
    if (!changed)
        return false;
    std::vector<bool> used(K, false);
    for (std::uint32_t l : label)
        used[l] = true;
    U32 dense(K, open);
    std::uint32_t groups = 0;
    for (std::size_t v = 0; v < K; ++v)
        if (used[v])
            dense[v] = groups++;
    std::vector<U32> cells(groups);
    U32 periods(groups, 0);
    for (std::size_t j = 0; j < K; ++j) {
        const std::uint32_t g = dense[label[j]];
        cells[g].insert(cells[g].end(), r.periodicCells[j].begin(), r.periodicCells[j].end());
        periods[g] += r.periodicity[j];
    }
    for (std::uint32_t& g : r.group)
        g = dense[label[g]];
    r.periodicCells = cells;
    r.periodicity = periods;
    return true;
}

void expectSame(const Reference& r, const CellMapSolution& s)
{
    ASSERT_EQ(s.periodicity, r.periodicity);
    ASSERT_EQ(s.periodicCells.size(), r.periodicCells.size());
    for (std::size_t g = 0; g < r.periodicCells.size(); ++g)
        ASSERT_EQ(s.periodicCells[g], r.periodicCells[g]) << "group " << g;
    for (std::size_t k = 0; k < r.group.size(); ++k) {
        ASSERT_EQ(s.group[k], r.group[k]) << "cell " << k;
        ASSERT_EQ(s.step[k], r.step[k]) << "cell " << k;
    }
}

std::vector<unsigned> threadCounts()
{
    return {1u, 3u, static_cast<unsigned>(omp_get_max_threads())};
}

// Solve and every merge pass until nothing joins, on each thread count.
void expectSerialResults(const Grid& grid, const U32& image)
{
    Reference reference = serialSolve(image);
    std::vector<Reference> passes{reference};
    while (serialMergePass(grid, reference))
        passes.push_back(reference);
    for (unsigned threads : threadCounts()) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        CellMapSolution s = solveCellMap(image, threads);
        expectSame(passes[0], s);
        for (std::size_t p = 1; p < passes.size(); ++p) {
            SCOPED_TRACE("pass " + std::to_string(p));
            ASSERT_EQ(mergeAdjacentGroups(grid, s, 1, threads), 1u);
            expectSame(passes[p], s);
        }
        EXPECT_EQ(mergeAdjacentGroups(grid, s, 1, threads), 0u);
    }
}

Grid modelGrid(const std::string& model, std::uint32_t cellsPerDim)
{
    const ModelInfo& info = modelInfo(model);
    return Grid(info.center, info.width, U32(info.center.size(), cellsPerDim));
}

TEST(ParallelSolve, ModelGridsMatchTheSerialWalk)
{
    struct Case {
        std::string model;
        std::uint32_t cells;
    };
    for (const Case& c : {Case{"henon", 700}, Case{"brake", 300}, Case{"duffing", 70},
                          Case{"microchaos-static", 400}, Case{"microchaos-dynamic", 400}}) {
        SCOPED_TRACE(c.model);
        const Grid grid = modelGrid(c.model, c.cells);
        const U32 image = mapCells(*makeModel(c.model), grid);
        expectSerialResults(grid, image);
    }
}

TEST(ParallelSolve, QuantisedBrakeWithManyGroupsToMerge)
{
    NonlinearBrake brake(1.0, 0.1, 2.0, 0.3, 1.0, 0.01, 0.1);
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {301u, 257u});
    expectSerialResults(grid, mapCells(brake, grid));
}

// Maps whose structure the model grids rarely show: many threads' traces
// running into one long chain, cycles whose cells rise in index (every cell of
// the cycle larger than the one before), cycles spread over every thread's
// block, every cell its own cycle, and random maps.
TEST(ParallelSolve, StressMapsMatchTheSerialWalk)
{
    const std::uint32_t large = 4300001;
    const std::uint32_t small = 200001;
    std::mt19937 random(12345);
    std::vector<std::pair<std::string, U32>> maps;
    U32 image(large);
    for (std::uint32_t k = 1; k < large; ++k)
        image[k] = k - 1;
    maps.emplace_back("one chain into the sink", image);
    for (std::uint32_t k = 1; k + 1 < large; ++k)
        image[k] = k + 1;
    image[large - 1] = 1;
    maps.emplace_back("one rising cycle over every cell", image);
    for (std::uint32_t k = 1; k < large; ++k)
        image[k] = static_cast<std::uint32_t>((static_cast<std::uint64_t>(k) * 4194319u) % (large - 1)) + 1;
    maps.emplace_back("a permutation striding over the blocks", image);
    // Every thread's first walks reach the one cycle, at the top of the cells,
    // before anyone has written it, and go on reaching it while it is written.
    const std::uint32_t period = 100000;
    std::mt19937 upwards(678);
    for (std::uint32_t k = 1; k < large - period; ++k)
        image[k] = k + 1 + static_cast<std::uint32_t>(upwards() % (large - 1 - k));
    for (std::uint32_t k = large - period; k + 1 < large; ++k)
        image[k] = k + 1;
    image[large - 1] = large - period;
    maps.emplace_back("random trees into one long cycle", image);
    image.assign(small, 0);
    for (std::uint32_t k = 1; k < small; ++k)
        image[k] = k % 1000 == 0 ? k - 999 : k + 1;
    image[small - 1] = small - 1000;
    maps.emplace_back("rising cycles of 1000", image);
    for (std::uint32_t k = 0; k < small; ++k)
        image[k] = k;
    maps.emplace_back("every cell a fixed point", image);
    for (std::uint32_t k = 1; k < small; ++k)
        image[k] = static_cast<std::uint32_t>(random() % small);
    maps.emplace_back("random", image);
    // Random over a small range: long trees into few short cycles.
    for (std::uint32_t k = 1; k < small; ++k)
        image[k] = k < 100 ? static_cast<std::uint32_t>(random() % 100) : static_cast<std::uint32_t>(random() % k);
    maps.emplace_back("random trees into a small core", image);

    for (const auto& [name, map] : maps) {
        SCOPED_TRACE(name);
        const Reference reference = serialSolve(map);
        for (unsigned threads : threadCounts()) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            expectSame(reference, solveCellMap(map, threads));
        }
    }
}

// The SCM classes solve records some of which are finished already: their
// groups and steps stand, traces into them join them, and new groups are
// numbered on from numberOfPGs.
TEST(ParallelSolve, RecordsFinishedBeforeTheSolveKeepTheirGroups)
{
    NonlinearBrake brake(1.0, 0.1, 2.0, 0.3, 1.0, 0.01, 0.1);
    const arma::Col<double> center{0.0, 0.0};
    const arma::Col<double> width{4.0, 4.0};
    const arma::Col<unsigned int> cells{90u, 70u};
    SCM base(&brake, center, width, cells);
    ScopedMessageStream quiet(nullptr);
    base.init();
    std::mt19937 random(7);
    const std::size_t n = base.totalCells;
    U32 image(n);
    Reference reference{U32(n, open), U32(n, 0), {}, {}};
    for (std::size_t k = 0; k < n; ++k) {
        image[k] = static_cast<std::uint32_t>(base.cellStateSpace.cells[k].image);
        if (k % 13 == 5) {
            Cell& cell = base.cellStateSpace.cells[k];
            cell.status = 2;
            cell.group = 1000 + random() % 4;
            cell.stepNumber = random() % 9;
            reference.group[k] = static_cast<std::uint32_t>(cell.group);
            reference.step[k] = static_cast<std::uint32_t>(cell.stepNumber);
        }
    }
    base.numberOfPGs = 3;
    base.periodicity = {1, 1, 1};
    base.periodicGroups = {{0}, {}, {}};
    serialSolve(image, reference, 3);
    for (unsigned threads : threadCounts()) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        SCM scm = base;
        omp_set_num_threads(static_cast<int>(threads));
        ASSERT_TRUE(scm.solve());
        ASSERT_EQ(scm.numberOfPGs, 3 + reference.periodicity.size());
        for (std::size_t g = 0; g < reference.periodicity.size(); ++g) {
            EXPECT_EQ(scm.periodicity[3 + g], reference.periodicity[g]);
            EXPECT_EQ(U32(scm.periodicGroups[3 + g].begin(), scm.periodicGroups[3 + g].end()),
                      reference.periodicCells[g]);
        }
        for (std::size_t k = 0; k < n; ++k) {
            ASSERT_EQ(scm.cellStateSpace.cells[k].group, reference.group[k]) << k;
            ASSERT_EQ(scm.cellStateSpace.cells[k].stepNumber, reference.step[k]) << k;
        }
    }
    omp_set_num_threads(static_cast<int>(threadCounts().back()));
}

// The solve and the merge in a child that is this program started afresh (an
// OpenMP program cannot go on in parallel after a fork), its address space
// limited once its threads exist: `room` bytes besides what it has mapped.
// The child's exit code: 0 OutOfMemory in the solve or the merge, 1 another
// exception, 2 none, -1 if a signal ended it.
int inFreshChild(const char* role, std::uint64_t room)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=ParallelSolve.RunningOutOfMemoryOnAnyThreadIsReported";
    const std::string roleSetting = std::string("TESSARA_TEST_SOLVE_ROLE=") + role;
    const std::string roomSetting = "TESSARA_TEST_SOLVE_ROOM=" + std::to_string(room);
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> env = {const_cast<char*>(roleSetting.c_str()), const_cast<char*>(roomSetting.c_str()),
                              nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0)
        return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;  // a signal: the program was ended
    return WEXITSTATUS(status);
}

// A map of two-cells cycles only, a group for every two cells: its groups'
// lists, 14 bytes per cell and more, do not fit where the groups and steps do.
U32 pairsOfCells(std::uint32_t cells)
{
    U32 image(cells);
    for (std::uint32_t k = 1; k + 1 < cells; k += 2) {
        image[k] = k + 1;
        image[k + 1] = k;
    }
    return image;
}

void runChild(const std::string& role, std::uint64_t room)
{
    constexpr unsigned threads = 3;
    const std::uint32_t side = 1024;
    const Grid grid({0.0, 0.0}, {1.0, 1.0}, {side, side});
    const U32 image = pairsOfCells(grid.cellCount() + 1);
    CellMapSolution solution;
    if (role == "merge")
        solution = solveCellMap(image, threads);
    // The threads made before the limit, their allocations from one arena
    // that needs no space of its own.
    mallopt(M_ARENA_MAX, 1);
#pragma omp parallel num_threads(threads)
    omp_get_thread_num();
    std::ifstream statm("/proc/self/statm");
    rlim_t mappedPages = 0;
    statm >> mappedPages;
    const rlim_t bytes = mappedPages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
    try {
        if (role == "solve")
            solveCellMap(image, threads);
        else
            mergeAdjacentGroups(grid, solution, 1, threads);
    } catch (const OutOfMemory& e) {
        // Out of memory in the solve or the merge, not in making its arrays.
        std::_Exit(std::string(e.what()).find("periodic groups") != std::string::npos ? 0 : 1);
    } catch (const std::exception&) {
        std::_Exit(1);
    }
    std::_Exit(2);
}

// A thread of the solve or of the merge that cannot allocate ends it with
// OutOfMemory, on whatever thread and in whichever pass, never the program.
// The rooms leave space for the solve's groups and steps (8 MB) and run out,
// as measured, in the walks (14 MB), between the parallel passes (28 MB) and
// in the groups' lists (44 MB); the merge's in its lists of touching groups.
TEST(ParallelSolve, RunningOutOfMemoryOnAnyThreadIsReported)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit a limited address space";
#endif
    if (const char* role = std::getenv("TESSARA_TEST_SOLVE_ROLE"))
        runChild(role, std::strtoull(std::getenv("TESSARA_TEST_SOLVE_ROOM"), nullptr, 10));
    const struct {
        const char* role;
        std::uint64_t room;
    } cases[] = {{"solve", 14u << 20}, {"solve", 28u << 20}, {"solve", 44u << 20}, {"merge", 12u << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.role) + " in " + std::to_string(c.room >> 20) + " MB");
        EXPECT_EQ(inFreshChild(c.role, c.room), 0);
    }
}

}  // namespace
}  // namespace tessara
