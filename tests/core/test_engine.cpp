// The compact engine: grid validation, mapping, the solve and the merge, and
// cell-for-cell agreement with the SCM and GCM classes on every model.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessara/core/engine.hpp>
#include <tessara/core/grid.hpp>
#include <tessara/core/memory.hpp>
#include <tessara/core/output.hpp>
#include <tessara/legacy/gcm.hpp>
#include <tessara/legacy/scm.hpp>
#include <tessara/models/brake.hpp>
#include <tessara/models/microchaos.hpp>
#include <tessara/models/pendulum.hpp>
#include <tessara/models/registry.hpp>
#include "fixtures.hpp"

namespace tessara {
namespace {

using U32 = std::vector<std::uint32_t>;

// Resident bytes now, as /proc/self/statm counts them.
double residentNow()
{
    std::ifstream statm("/proc/self/statm");
    double size = 0.0, resident = 0.0;
    statm >> size >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The peak covers what was resident, grows with touched pages, and falls back
// to the present size where the high-water mark is reset, as --stages does.
TEST(PeakResidentBytes, FollowsTouchedMemoryAndItsReset)
{
    const double mib = 1048576.0;
    const double before = peakResidentBytes();
    EXPECT_GE(before, residentNow() - mib);
    {
        const std::vector<char> touched(std::size_t{128} << 20, 1);
        EXPECT_GE(peakResidentBytes(), residentNow() - mib);
        EXPECT_GE(peakResidentBytes(), 128.0 * mib);
    }
    if (!(std::ofstream("/proc/self/clear_refs") << "5"))
        GTEST_SKIP() << "/proc/self/clear_refs cannot be written here";
    // What is resident now, whatever the allocator kept of the freed vector.
    EXPECT_LE(peakResidentBytes(), residentNow() + 4.0 * mib);
}

Grid gridOf(const arma::Col<double>& center, const arma::Col<double>& width, const arma::Col<unsigned int>& cells)
{
    return Grid(std::vector<double>(center.begin(), center.end()), std::vector<double>(width.begin(), width.end()),
                U32(cells.begin(), cells.end()));
}

std::string thrownMessage(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// ---------------------------------------------------------------- grid

TEST(Grid, SameGeometryAsTheCellStateSpace)
{
    test::HenonSystem henon;
    const arma::Col<double> center{0.1, -0.2};
    const arma::Col<double> width{3.0, 0.7};
    const arma::Col<unsigned int> cells{37u, 23u};
    SCM scm(&henon, center, width, cells);
    {
        ScopedMessageStream quiet(nullptr);
        scm.init();
    }
    const CellStateSpace& space = scm.cellStateSpace;
    const Grid grid = gridOf(center, width, cells);
    ASSERT_EQ(grid.cellCount() + 1ull, space.totalCells);
    EXPECT_EQ(grid.strides(), U32(space.strides.begin(), space.strides.end()));
    for (std::uint32_t k = 0; k <= grid.cellCount(); ++k) {
        double c[2];
        grid.cellCenter(k, c);
        EXPECT_TRUE(test::same(arma::Col<double>{c[0], c[1]}, space.cells[k].center)) << k;
        EXPECT_EQ(grid.indexFromState(c), space.indexFromState(space.cells[k].center)) << k;
        if (k > 0) {
            std::uint32_t coord[2];
            grid.cellCoord(k, coord);
            EXPECT_EQ(grid.indexFromCoord(coord), k);
            const arma::Col<unsigned int> expected = space.cellCoordFromIndex(k);
            EXPECT_EQ(coord[0], expected(0));
            EXPECT_EQ(coord[1], expected(1));
        }
    }
    // Faces and states off the grid, as CellStateSpace's sink test takes them.
    const double faces[][2] = {{grid.lowerFace(0), 0.0},  {grid.upperFace(0), 0.0},
                               {0.0, grid.upperFace(1)},  {std::nextafter(grid.lowerFace(0), -1.0), 0.0},
                               {NAN, 0.0},                {0.0, INFINITY},
                               {1.5499999999999999, 0.1}, {-1.4, 0.15}};
    for (const auto& f : faces)
        EXPECT_EQ(grid.indexFromState(f), space.indexFromState({f[0], f[1]})) << f[0] << "," << f[1];
    const std::vector<double> xs = grid.axisCenters(0);
    ASSERT_EQ(xs.size(), 37u);
    for (std::uint32_t i = 0; i < 37; ++i)
        EXPECT_EQ(xs[i], space.cells[1 + i].center(0));
    EXPECT_THROW(grid.cellCenter(grid.cellCount() + 1, nullptr), std::out_of_range);
    EXPECT_THROW(grid.cellCoord(0, nullptr), std::out_of_range);
}

// ---------------------------------------------------------------- solve

// The batched step is the single step row by row, for a map and a flow, and a
// step that returns the wrong number of values is an error, not a short row.
TEST(System, StepManyIsStepRowByRow)
{
    for (const char* name : {"henon", "duffing"}) {
        const std::unique_ptr<System> model = makeModel(name);
        const std::vector<double> states = {0.1, -0.2, 0.7, 0.3, -1.1, 0.05};
        std::vector<double> images(states.size());
        model->stepMany(3, states.data(), images.data());
        for (std::size_t i = 0; i < 3; ++i) {
            const arma::Col<double> y = model->step(arma::Col<double>{states[2 * i], states[2 * i + 1]});
            EXPECT_EQ(images[2 * i], y[0]) << name;
            EXPECT_EQ(images[2 * i + 1], y[1]) << name;
        }
    }
    struct Short : System {
        Short() { dim = 2; }
        arma::Col<double> step(const arma::Col<double>&) const override { return arma::Col<double>(1); }
    };
    double image[2];
    const double state[2] = {0.0, 0.0};
    EXPECT_THROW(Short().stepMany(1, state, image), std::runtime_error);
}

TEST(EngineSolve, NumbersGroupsInDiscoveryOrderAndCountsSteps)
{
    // A chain into a 2-cycle: a -> b -> c -> d -> c, e -> a, f -> f.
    const U32 image{0, 2, 3, 4, 3, 1, 6};
    const CellMapSolution s = solveCellMap(image);
    EXPECT_EQ(s.group, (U32{0, 1, 1, 1, 1, 1, 2}));
    EXPECT_EQ(s.step, (U32{0, 2, 1, 0, 0, 3, 0}));
    EXPECT_EQ(s.periodicity, (U32{1, 2, 1}));
    EXPECT_EQ(s.periodicCells, (std::vector<U32>{{0}, {4, 3}, {6}}));
    EXPECT_EQ(s.cyclePeriod, (U32{1, 2, 1}));
    EXPECT_EQ(s.cycleGroup, (U32{0, 1, 2}));
    EXPECT_EQ(s.groupCount(), 3u);
}

TEST(EngineSolve, LongChainNeedsNoTrace)
{
    // Every cell maps to its predecessor: one chain of a million steps into the sink.
    U32 image(1000001);
    for (std::uint32_t k = 1; k < image.size(); ++k)
        image[k] = k - 1;
    const CellMapSolution s = solveCellMap(image);
    EXPECT_EQ(s.groupCount(), 1u);
    for (std::uint32_t k = 0; k < image.size(); ++k)
        ASSERT_EQ(s.step[k], k);
    // Every cell maps to its successor and the last onto the first grid cell: one long cycle.
    for (std::uint32_t k = 1; k + 1 < image.size(); ++k)
        image[k] = k + 1;
    image.back() = 1;
    const CellMapSolution cycle = solveCellMap(image);
    ASSERT_EQ(cycle.groupCount(), 2u);
    EXPECT_EQ(cycle.periodicity[1], 1000000u);
    EXPECT_EQ(cycle.periodicCells[1].front(), 1000000u);
    EXPECT_EQ(cycle.periodicCells[1].back(), 1u);
}

TEST(EngineSolve, RefusesAMapThatIsNotOne)
{
    EXPECT_THROW(solveCellMap({}), std::invalid_argument);
    EXPECT_NE(thrownMessage([] { solveCellMap({1, 0}); }).find("sink"), std::string::npos);
    EXPECT_NE(thrownMessage([] { solveCellMap({0, 1, 3}); }).find("cell 2 maps to 3"), std::string::npos);
}

// ---------------------------------------------------------------- agreement with the SCM and GCM classes

// Engine results against the SCM classes' records: images, groups, steps,
// periods and the numbering of the groups, after solve and after every merge pass.
void expectAgreement(System& model, const arma::Col<double>& center, const arma::Col<double>& width,
                     const arma::Col<unsigned int>& cells, unsigned passes)
{
    const Grid grid = gridOf(center, width, cells);
    SCM scm(&model, center, width, cells);
    {
        ScopedMessageStream quiet(nullptr);
        scm.init();
        scm.solve();
    }
    const int all = omp_get_max_threads();
    for (unsigned threads : {1u, 3u, static_cast<unsigned>(all)}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        MapOptions options;
        options.threads = threads;
        const U32 image = mapCells(model, grid, options);
        ASSERT_EQ(image.size(), scm.totalCells);
        for (std::size_t k = 0; k < image.size(); ++k)
            ASSERT_EQ(image[k], scm.cellStateSpace.cells[k].image) << k;
        CellMapSolution s = solveCellMap(image);
        SCM merged = scm;
        for (unsigned pass = 0; pass <= passes; ++pass) {
            SCOPED_TRACE("pass " + std::to_string(pass));
            if (pass > 0) {
                mergeAdjacentGroups(grid, s, 1);
                ScopedMessageStream quiet(nullptr);
                merged.mergeAdjacentPGs(1);
            }
            ASSERT_EQ(s.groupCount(), merged.numberOfPGs);
            EXPECT_EQ(U32(merged.periodicity.begin(), merged.periodicity.end()), s.periodicity);
            for (std::size_t g = 0; g < s.groupCount(); ++g)
                ASSERT_EQ(U32(merged.periodicGroups[g].begin(), merged.periodicGroups[g].end()), s.periodicCells[g])
                    << g;
            for (std::size_t k = 0; k < image.size(); ++k) {
                ASSERT_EQ(s.group[k], merged.cellStateSpace.cells[k].group) << k;
                ASSERT_EQ(s.step[k], merged.cellStateSpace.cells[k].stepNumber) << k;
            }
        }
    }
}

TEST(EngineAgreement, BrakeGrids)
{
    NonlinearBrake brake(1.0, 0.1, 2.0, 0.3, 1.0, 0.01, 0.1);
    expectAgreement(brake, {0.0, 0.0}, {4.0, 4.0}, {61u, 47u}, 3);
    expectAgreement(brake, {0.0, 0.0}, {4.0, 4.0}, {40u, 40u}, 3);
    NonlinearBrake unquantised(1.0, 0.1, 2.0, 0.3, 1.0, 0.0, 0.1);
    expectAgreement(unquantised, {0.5, -0.25}, {3.0, 5.0}, {80u, 64u}, 3);
}

TEST(EngineAgreement, MicroChaosStaticAndDynamic)
{
    MicroChaosMapStatic staticMap(3.0, 2.0, 1.0, 0.1, 1);
    expectAgreement(staticMap, {0.0, 0.0}, {2.0, 4.0}, {120u, 120u}, 3);
    MicroChaosMapDynamic dynamicMap(-0.75, 1.0, 1.0, -0.3, 3);
    expectAgreement(dynamicMap, {0.0, 0.0}, {7.0, 4.0}, {120u, 120u}, 3);
}

TEST(EngineAgreement, Pendulum)
{
    InvPend2D pendulum(3.0, 2.0, 1.0, 0.1, 0.3, 1);
    ScopedMessageStream quiet(nullptr);  // the model's diagnostics
    expectAgreement(pendulum, {0.0, 0.0}, {2.0, 4.0}, {120u, 120u}, 3);
}

TEST(EngineAgreement, HenonAndFixtureMaps)
{
    test::HenonSystem henon;
    expectAgreement(henon, {0.0, 0.0}, {3.0, 1.0}, {120u, 80u}, 3);
    expectAgreement(henon, {0.0, 0.0}, {4.0, 4.0}, {200u, 200u}, 5);
    test::CellMapSystem chain(5, 3);
    chain.next = {{1, 1}, {5, 5}, {7, 9}, {9, 7}, {8, 5}};
    expectAgreement(chain, chain.center(), chain.width(), chain.cells(), 3);
}

// Every model of the registry with its defaults, over its default box at a
// coarse resolution.
class EngineRegistryAgreement : public testing::TestWithParam<std::string> {};

TEST_P(EngineRegistryAgreement, DefaultBox)
{
    const ModelInfo& info = modelInfo(GetParam());
    const std::unique_ptr<System> model = makeModel(info.name);
    ScopedMessageStream quiet(nullptr);  // model diagnostics
    expectAgreement(*model, arma::Col<double>(info.center), arma::Col<double>(info.width), {30u, 24u}, 3);
}

std::vector<std::string> registeredModels()
{
    std::vector<std::string> names;
    for (const ModelInfo& m : modelRegistry())
        names.push_back(m.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(EveryModel, EngineRegistryAgreement, testing::ValuesIn(registeredModels()),
                         [](const testing::TestParamInfo<std::string>& p) {
                             std::string name = p.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(EngineMerge, PassesStopWhenNothingJoins)
{
    test::CellMapSystem model(5, 3);
    model.next = {{1, 1}, {5, 5}, {7, 9}, {9, 7}, {8, 5}};
    const Grid grid = gridOf(model.center(), model.width(), model.cells());
    CellMapSolution s = solveCellMap(mapCells(model, grid));
    EXPECT_EQ(s.periodicCells, (std::vector<U32>{{0}, {1}, {5}, {9, 7}}));
    EXPECT_EQ(mergeAdjacentGroups(grid, s, 0), 2u);
    EXPECT_EQ(s.periodicCells, (std::vector<U32>{{0}, {1, 9, 7, 5}}));
    EXPECT_EQ(s.periodicity, (U32{1, 4}));
    EXPECT_EQ(s.cyclePeriod, (U32{1, 1, 1, 2}));
    EXPECT_EQ(s.cycleGroup, (U32{0, 1, 1, 1}));
    EXPECT_EQ(mergeAdjacentGroups(grid, s, 3), 0u);
    CellMapSolution wrong = s;
    wrong.group.pop_back();
    EXPECT_THROW(mergeAdjacentGroups(grid, wrong, 1), std::invalid_argument);
}

// The merge checks what it reads: the periodic cells always, the groups of
// their neighbours, and every cell's group once a pass is to relabel; a bad
// input changes nothing. Cells 1 and 2 of an 8 x 3 grid are fixed neighbours,
// cell 24 is far from both.
TEST(EngineMerge, RefusesCellsAndGroupsPastTheLast)
{
    U32 image(25, 0);
    image[1] = 1;
    image[2] = 2;
    const Grid grid({0.0, 0.0}, {8.0, 3.0}, {8, 3});
    const CellMapSolution solved = solveCellMap(image);
    ASSERT_EQ(solved.groupCount(), 3u);
    const struct {
        const char* what;
        std::function<void(CellMapSolution&)> spoil;
        const char* message;
    } cases[] = {
        {"periodic cell", [](CellMapSolution& s) { s.periodicCells[1] = {25}; }, "periodic cell 25 is past"},
        {"neighbour's group", [](CellMapSolution& s) { s.group[9] = 7; }, "group 7 is past the 3 groups"},
        {"far cell's group", [](CellMapSolution& s) { s.group[24] = 3; }, "group 3 is past the 3 groups"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CellMapSolution s = solved;
        c.spoil(s);
        const CellMapSolution spoilt = s;
        try {
            mergeAdjacentGroups(grid, s, 0, 3);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(s.group, spoilt.group);
        EXPECT_EQ(s.periodicCells, spoilt.periodicCells);
        EXPECT_EQ(s.cycleGroup, spoilt.cycleGroup);
    }
    // A pass that joins nothing does not read the far cell.
    CellMapSolution s = solved;
    EXPECT_EQ(mergeAdjacentGroups(grid, s, 0), 1u);
    s.group[24] = 3;
    EXPECT_EQ(mergeAdjacentGroups(grid, s, 0), 0u);
}

// Fixed cells at both ends of a row of 5 (and one in the middle of a second
// row): neighbours only when the axis wraps round, and never across the other axis.
TEST(EngineMerge, PeriodicAxesJoinTheFirstAndLastCells)
{
    // Cells 1..5 in the first row, 6..10 in the second: 1 and 5 fixed, 8 fixed, the others flow to them.
    const U32 image = {0, 1, 1, 8, 5, 5, 1, 8, 8, 8, 5};
    const Grid grid({0.0, 0.0}, {5.0, 2.0}, {5, 2});
    const std::vector<std::vector<bool>> flags = {{}, {false, false}, {false, true}, {true, false}};
    const std::vector<std::uint32_t> expectedGroups = {4, 4, 4, 3};
    for (std::size_t k = 0; k < flags.size(); ++k) {
        CellMapSolution s = solveCellMap(image);
        mergeAdjacentGroups(grid, s, 0, 0, flags[k]);
        EXPECT_EQ(s.groupCount(), expectedGroups[k]) << k;
        if (k == 3)
            EXPECT_EQ(s.group[1], s.group[5]);
        else
            EXPECT_NE(s.group[1], s.group[5]);
    }
    CellMapSolution s = solveCellMap(image);
    EXPECT_THROW(mergeAdjacentGroups(grid, s, 0, 0, {true}), std::invalid_argument);
}

// ---------------------------------------------------------------- mapping

TEST(EngineMapping, RangesAndBatches)
{
    test::HenonSystem henon;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {90, 70});
    const U32 all = mapCells(henon, grid);
    const U32 block = mapCellRange(henon, grid, 1000, 2345);
    ASSERT_EQ(block.size(), 1345u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), all.begin() + 1000));
    EXPECT_EQ(mapCellRange(henon, grid, 0, 3), U32(all.begin(), all.begin() + 3));
    EXPECT_TRUE(mapCellRange(henon, grid, 5, 5).empty());
    EXPECT_THROW(mapCellRange(henon, grid, 6, 5), std::invalid_argument);
    EXPECT_THROW(mapCellRange(henon, grid, 0, grid.cellCount() + 2), std::invalid_argument);

    std::size_t calls = 0;
    const BatchMap batch = [&](std::size_t count, const double* x, double* y) {
        ++calls;
        for (std::size_t t = 0; t < count; ++t) {
            const arma::Col<double> image = henon.step(arma::Col<double>{x[2 * t], x[2 * t + 1]});
            y[2 * t] = image(0);
            y[2 * t + 1] = image(1);
        }
    };
    EXPECT_EQ(mapCells(batch, grid, 1000), all);
    EXPECT_EQ(calls, 7u);
    const BatchMap nonFinite = [](std::size_t count, const double*, double* y) {
        for (std::size_t t = 0; t < count; ++t) {
            y[2 * t] = t % 2 ? NAN : 0.0;
            y[2 * t + 1] = t % 2 ? 0.0 : INFINITY;
        }
    };
    const U32 sink = mapCells(nonFinite, grid, 64);
    EXPECT_TRUE(std::all_of(sink.begin(), sink.end(), [](std::uint32_t k) { return k == 0; }));
    EXPECT_THROW(mapCells(batch, grid, 0), std::invalid_argument);

}

TEST(EngineMapping, ProgressAndCancel)
{
    test::HenonSystem henon;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {400, 400});
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::uint64_t last = 0;
    MapOptions options;
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        EXPECT_LE(done, total);
        last = done;
        inside.fetch_sub(1);
        return true;
    };
    mapCells(henon, grid, options);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(last, grid.cellCount());

    // A mapping stopped at its first report throws once every worker has stopped.
    NonlinearBrake brake(1.0, 0.1, 2.0, 0.3, 1.0, 0.01, 0.1);
    const Grid big({0.0, 0.0}, {4.0, 4.0}, {1000, 1000});
    std::atomic<int> reports{0};
    options.progress = [&](std::uint64_t, std::uint64_t) {
        ++reports;
        return false;
    };
    EXPECT_THROW(mapCells(brake, big, options), Cancelled);
    EXPECT_EQ(reports, 1);
    EXPECT_THROW(mapTransitions(brake, big, 2, options), Cancelled);
    EXPECT_THROW(mapCells([](std::size_t, const double*, double*) {}, big, 1000, options), Cancelled);

    // A step that would not end by itself ends when the mapping is stopped:
    // stepCancelled() asks the progress callback. Outside a mapping, and in
    // one that goes on, it is false.
    struct Endless : System {
        Endless() { dim = 2; }
        arma::Col<double> step(const arma::Col<double>& x) const override
        {
            while (!stepCancelled()) {
            }
            return x;
        }
    };
    EXPECT_FALSE(stepCancelled());
    reports = 0;
    const Grid small({0.0, 0.0}, {4.0, 4.0}, {20, 20});
    EXPECT_THROW(mapCells(Endless(), small, options), Cancelled);
    EXPECT_THROW(mapTransitions(Endless(), small, 2, options), Cancelled);
    EXPECT_EQ(reports, 2);
    struct Asking : System {
        Asking() { dim = 2; }
        arma::Col<double> step(const arma::Col<double>& x) const override
        {
            return stepCancelled() ? arma::Col<double>{NAN, NAN} : x;
        }
    };
    options.progress = [](std::uint64_t, std::uint64_t) { return true; };
    const std::vector<std::uint32_t> image = mapCells(Asking(), small, options);
    for (std::uint32_t k = 0; k < image.size(); ++k)
        ASSERT_EQ(image[k], k);

    // An exception in the model reaches the caller.
    struct Failing : System {
        Failing() { dim = 2; }
        arma::Col<double> step(const arma::Col<double>& x) const override
        {
            if (x(0) > 1.0)
                throw std::runtime_error("model failed");
            return x;
        }
    } failing;
    EXPECT_EQ(thrownMessage([&] { mapCells(failing, grid); }), "model failed");
    EXPECT_EQ(thrownMessage([&] { mapTransitions(failing, grid, 2); }), "model failed");
}

// ---------------------------------------------------------------- transitions

// The engine's transition rows against the GCM records: the same images in the
// same order and bit-identical probabilities; the dominant images as the records' images.
void expectSameTransitions(System& model, const arma::Col<double>& center, const arma::Col<double>& width,
                           const arma::Col<unsigned int>& cells, unsigned n)
{
    GCM gcm(&model, center, width, cells, n);
    {
        ScopedMessageStream quiet(nullptr);
        gcm.init();
    }
    const Grid grid = gridOf(center, width, cells);
    for (unsigned threads : {1u, 3u, 0u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        MapOptions options;
        options.threads = threads;
        const TransitionMatrix m = mapTransitions(model, grid, n, options);
        ASSERT_EQ(m.rowStart.size(), gcm.totalCells + 1);
        for (std::size_t k = 0; k < gcm.totalCells; ++k) {
            const GcmProperties& p = gcm.cellStateSpace.cells[k].gcm;
            const std::vector<unsigned long long> columns(m.column.begin() + static_cast<long>(m.rowStart[k]),
                                                          m.column.begin() + static_cast<long>(m.rowStart[k + 1]));
            const std::vector<double> probabilities(
                m.probability.begin() + static_cast<long>(m.rowStart[k]),
                m.probability.begin() + static_cast<long>(m.rowStart[k + 1]));
            ASSERT_EQ(columns, p.imageCells) << k;
            ASSERT_EQ(probabilities, p.imageProbabilities) << k;
        }
        const U32 dominant = dominantImages(m);
        for (std::size_t k = 0; k < gcm.totalCells; ++k)
            ASSERT_EQ(dominant[k], gcm.cellStateSpace.cells[k].image) << k;
        TransitionMatrix letGo = m;  // the images made in place of its columns
        EXPECT_EQ(dominantImages(std::move(letGo)), dominant);
        const TransitionMatrix block = mapTransitionRange(model, grid, n, 17, 120, options);
        ASSERT_EQ(block.rowStart.size(), 104u);
        EXPECT_EQ(block.rowStart[0], 0u);
        EXPECT_TRUE(std::equal(block.column.begin(), block.column.end(),
                               m.column.begin() + static_cast<long>(m.rowStart[17])));
    }
    const BatchMap batch = [&](std::size_t count, const double* x, double* y) {
        for (std::size_t t = 0; t < count; ++t) {
            const arma::Col<double> image = model.step(arma::Col<double>{x[2 * t], x[2 * t + 1]});
            y[2 * t] = image(0);
            y[2 * t + 1] = image(1);
        }
    };
    const TransitionMatrix serial = mapTransitions(model, grid, n);
    const TransitionMatrix batched = mapTransitions(batch, grid, n, 1000);
    EXPECT_EQ(batched.rowStart, serial.rowStart);
    EXPECT_EQ(batched.column, serial.column);
    EXPECT_EQ(batched.probability, serial.probability);
}

// The rows' mean length estimated from cells spread over the grid: every
// cell gives the matrix's own mean exactly, a thousand come within a tenth.
TEST(EngineTransitions, SampledRowLengthsEstimateTheMatrix)
{
    test::HenonSystem henon;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {90u, 70u});
    for (const std::uint32_t samples : {1u, 3u}) {
        const TransitionMatrix m = mapTransitions(henon, grid, samples);
        const double mean = static_cast<double>(m.column.size() - 1) / static_cast<double>(grid.cellCount());
        EXPECT_DOUBLE_EQ(sampledTransitionsPerRow(henon, grid, samples, grid.cellCount()), mean) << samples;
        EXPECT_NEAR(sampledTransitionsPerRow(henon, grid, samples, 1000), mean, 0.1 * mean) << samples;
    }
}

TEST(EngineTransitions, SameAsTheGcmCells)
{
    test::HenonSystem henon;
    expectSameTransitions(henon, {0.0, 0.0}, {4.0, 4.0}, {40u, 30u}, 3);
    NonlinearBrake brake(1.0, 0.1, 2.0, 0.3, 1.0, 0.01, 0.1);
    expectSameTransitions(brake, {0.0, 0.0}, {4.0, 4.0}, {20u, 16u}, 3);
    MicroChaosMapDynamic dynamicMap(-0.75, 1.0, 1.0, -0.3, 3);
    expectSameTransitions(dynamicMap, {0.0, 0.0}, {7.0, 4.0}, {20u, 16u}, 4);
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {4, 4});
    EXPECT_THROW(mapTransitions(henon, grid, 0), std::invalid_argument);
    EXPECT_THROW(mapTransitions(henon, grid, 70000), std::invalid_argument);
}

// ---------------------------------------------------------------- memory limit

// Runs action in a child process that may map 1 GB more than it has mapped
// already (the threads' stacks and allocation arenas count), so that no
// machine can hold the arrays; the exit code tells how it ended:
// 0 OutOfMemory naming cells and bytes, 1 another exception, 2 no exception.
int inLimitedChild(const std::function<void()>& action, std::string& message)
{
    std::ifstream statm("/proc/self/statm");
    rlim_t mappedPages = 0;
    statm >> mappedPages;
    const rlim_t bytes = mappedPages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_AS, &limit);
        int code = 2;
        std::string text;
        try {
            action();
        } catch (const OutOfMemory& e) {
            text = e.what();
            code = 0;
        } catch (const std::exception& e) {
            text = e.what();
            code = 1;
        }
        if (write(pipeEnds[1], text.data(), text.size()) < 0)
            code = 3;
        _exit(code);
    }
    close(pipeEnds[1]);
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0)
        message.append(buffer, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------- bad input

// Every input the engine cannot use, with the words its message must contain.
// The arrays that cannot fit are asked for in a child process with 1 GB to spare.
TEST(EngineBadInput, EachGivesAnExceptionNamingTheProblem)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto grid = [](std::vector<double> center, std::vector<double> width, U32 cells) {
        return [=] { Grid(center, width, cells); };
    };
    struct Cube : System {
        Cube() { dim = 3; }
        arma::Col<double> step(const arma::Col<double>& x) const override { return x; }
    } cube;
    test::HenonSystem henon;
    const Grid plane({0.0, 0.0}, {4.0, 4.0}, {9, 7});
    const Grid huge({0.0, 0.0}, {4.0, 4.0}, {65535, 65535});
    enum Kind { invalid, memory };
    const struct {
        const char* what;
        std::function<void()> action;
        Kind kind;
        std::vector<const char*> subjects;
    } cases[] = {
        {"no dimension", grid({}, {}, {}), invalid, {"no dimension"}},
        {"short width", grid({0.0, 0.0}, {1.0}, {2, 2}), invalid, {"entries"}},
        {"zero width", grid({0.0, 0.0}, {1.0, 0.0}, {2, 2}), invalid, {"width of dimension 1 is 0"}},
        {"negative width", grid({0.0, 0.0}, {-1.0, 1.0}, {2, 2}), invalid, {"width of dimension 0 is -1"}},
        {"NaN width", grid({0.0, 0.0}, {1.0, nan}, {2, 2}), invalid, {"width of dimension 1 is not finite"}},
        {"infinite width", grid({0.0, 0.0}, {inf, 1.0}, {2, 2}), invalid, {"width of dimension 0 is not finite"}},
        {"infinite centre", grid({0.0, -inf}, {1.0, 1.0}, {2, 2}), invalid, {"centre of dimension 1 is not finite"}},
        {"zero cells", grid({0.0, 0.0}, {1.0, 1.0}, {2, 0}), invalid, {"dimension 1 has zero cells"}},
        {"2^32 cells", grid({0.0, 0.0}, {1.0, 1.0}, {65536, 65536}), invalid, {"more than 4294967294 cells"}},
        {"2^32 - 1 cells", grid({0.0}, {1.0}, {4294967295u}), invalid, {"more than 4294967294 cells"}},
        {"overflowing product", grid({0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {4294967295u, 4294967295u, 2}), invalid,
         {"more than"}},
        {"underflowing cell size", grid({0.0}, {1e-320}, {1000000}), invalid, {"no representable cell size"}},
        {"system dimension, mapping", [&] { mapCells(cube, plane); }, invalid, {"dimension 3 but the grid has 2"}},
        {"system dimension, transitions", [&] { mapTransitions(cube, plane, 2); }, invalid,
         {"dimension 3 but the grid has 2"}},
        {"system dimension, range", [&] { mapCellRange(cube, plane, 0, 1); }, invalid,
         {"dimension 3 but the grid has 2"}},
        {"images that cannot fit", [&] { mapCells(henon, huge); }, memory,
         {"the images", "4294836226 cells", "17179344904 bytes"}},
        {"transitions that cannot fit", [&] { mapTransitions(henon, huge, 2); }, memory, {"cells", "bytes"}},
        {"groups and steps that cannot fit",
         [] {
             // An image array of 200 million cells fits the limit; its groups and steps do not.
             std::vector<std::uint32_t> image(200000000, 0);
             solveCellMap(image);
         },
         memory, {"the groups", "200000000 cells"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string message;
        if (c.kind == invalid) {
            EXPECT_THROW(c.action(), std::invalid_argument);
            message = thrownMessage(c.action);
        } else {
#if defined(__SANITIZE_ADDRESS__)
            continue;  // the sanitizer's shadow memory does not fit a limited address space
#endif
            EXPECT_EQ(inLimitedChild(c.action, message), 0) << message;
        }
        for (const char* subject : c.subjects)
            EXPECT_NE(message.find(subject), std::string::npos) << message;
    }
    EXPECT_EQ(Grid({0.0}, {1.0}, {4294967294u}).cellCount(), 4294967294u);
}

}  // namespace
}  // namespace tessara
