// Cell grid geometry, neighbours, sample states, and the creation and mapping of all cells.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <tessara/legacy/cell.hpp>
#include "fixtures.hpp"
#include "helpers.hpp"

namespace tessara {
namespace {

// A space whose strides are set as initializeCells sets them, without cells.
CellStateSpace geometry(System* system, arma::Col<double> center, arma::Col<double> width,
                        arma::Col<unsigned int> cells)
{
    // The space is built by its constructor alone, so the geometry functions can be tested without
    // running a mapping.
    CellStateSpace space(system, center, width, cells);
    space.strides = arma::Col<unsigned int>(space.dim);
    // The first coordinate runs fastest. For 3 by 2 cells the strides are 1 and 3, so coordinate
    // (2, 1) has the index 1 + 2 * 1 + 1 * 3 = 6; the added 1 leaves index 0 to the sink.
    space.strides(0) = 1;
    for (unsigned long long k = 1; k < space.dim; ++k)
        space.strides(k) = space.cellsPerDim(k - 1) * space.strides(k - 1);
    return space;
}

// Runs initializeCells with the console captured; returns what it printed.
std::string initialize(CellStateSpace& space, CellMode mode, unsigned long long n, bool& result)
{
    // The capture has to exist before initializeCells runs and until its text is read. The success
    // flag leaves through the reference because the return value carries the text.
    const test::CapturedMessages messages;
    result = space.initializeCells(mode, n);
    return messages.text();
}

// Builds a space and maps it in one go. A failed initialisation is recorded with EXPECT, since a
// fatal ASSERT cannot be used in a function that returns a value; the caller then still receives
// the space.
CellStateSpace initialized(System* system, arma::Col<double> center, arma::Col<double> width,
                           arma::Col<unsigned int> cells, CellMode mode, unsigned long long n)
{
    CellStateSpace space(system, center, width, cells);
    bool result = false;
    initialize(space, mode, n, result);
    EXPECT_TRUE(result);
    return space;
}

// A fresh record must be blank apart from index, centre and width, because the mapping and the
// solvers fill the rest later and zero or empty is read as "no result yet".
TEST(CellRecord, StartsWithZeroResultsAndEmptyLists)
{
    const Cell cell(7, {1.0, 2.0}, {0.5, 0.25});
    EXPECT_EQ(cell.index, 7u);
    EXPECT_TRUE(test::same(cell.center, arma::Col<double>{1.0, 2.0}));
    EXPECT_TRUE(test::same(cell.width, arma::Col<double>{0.5, 0.25}));
    EXPECT_EQ(cell.image, 0u);
    EXPECT_EQ(cell.group, 0u);
    EXPECT_EQ(cell.stepNumber, 0u);
    EXPECT_EQ(cell.status, 0);
    EXPECT_TRUE(cell.neighbours.empty());
    const GcmProperties& gcm = cell.gcm;
    EXPECT_TRUE(gcm.imageCells.empty() && gcm.imageProbabilities.empty() && gcm.preImageCells.empty());
    EXPECT_TRUE(gcm.absorbingPGs.empty() && gcm.absorptionProbabilities.empty() &&
                gcm.absorptionTimes.empty());
    EXPECT_FALSE(gcm.absorbing);
    EXPECT_EQ(gcm.pgNumber, 0u);
    EXPECT_EQ(gcm.expectedAbsorptionTime, 0.0);
}

TEST(CellGeometry, NumbersA3By2Grid)
{
    test::TableSystem model;
    const CellStateSpace space = geometry(&model, {0.0, 0.0}, {3.0, 2.0}, {3u, 2u});
    // Six grid cells plus the sink at index 0.
    EXPECT_EQ(space.totalCells, 7u);
    // A coordinate equal to the cell count is already outside and gives the sink. 4294967295 is
    // what -1 becomes as an unsigned int, so a step to the left of column 0 must end in the sink
    // too and not wrap to a valid index.
    const struct {
        unsigned int c0, c1;
        unsigned long long index;
    } cases[] = {{0, 0, 1}, {2, 0, 3}, {0, 1, 4}, {2, 1, 6}, {3, 0, 0}, {0, 2, 0}, {4294967295u, 0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(space.indexFromCellCoord({c.c0, c.c1}), c.index) << c.c0 << "," << c.c1;
    // Index to coordinate and back, and index to centre and back, must both return the start. The
    // loop begins at 1 because the sink has no place in the grid.
    for (unsigned long long k = 1; k < space.totalCells; ++k) {
        EXPECT_EQ(space.indexFromCellCoord(space.cellCoordFromIndex(k)), k);
        EXPECT_EQ(space.indexFromState(space.stateFromIndex(k)), k);
    }
}

TEST(CellGeometry, FacesOfA2By2Box)
{
    test::TableSystem model;
    const CellStateSpace space = geometry(&model, {0.0, 0.0}, {2.0, 2.0}, {2u, 2u});
    // The box is [-1, 1) in both directions: the lower faces belong to it, the upper faces do not.
    // (0.5, 0.5) lies in cell (1, 1), which is 1 + 1 + 2 = 4. NaN compares false with everything,
    // so a range test must be formed so that NaN fails it.
    const struct {
        double x, y;
        unsigned long long index;
    } cases[] = {{-1.0, -1.0, 1}, {1.0, 0.0, 0}, {1.0000001, 0.0, 0}, {0.5, 0.5, 4},
                 {NAN, 0.0, 0},   {0.0, NAN, 0}, {INFINITY, 0.0, 0},  {0.0, -INFINITY, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(space.indexFromState({c.x, c.y}), c.index) << c.x << "," << c.y;
    // Index 0 has no cell centre of its own and yields the centre of the whole space. Cell 1
    // yields -1 + 0.5 = -0.5 in each direction.
    EXPECT_TRUE(arma::approx_equal(space.stateFromIndex(0), arma::Col<double>{0.0, 0.0}, "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(space.stateFromIndex(1), arma::Col<double>{-0.5, -0.5}, "absdiff", 0.0));
}

TEST(CellGeometry, GetCellAtFallsBackToTheSinkOutsideTheGrid)
{
    test::CellMapSystem model(3, 2);
    const CellStateSpace space =
        initialized(&model, model.center(), model.width(), model.cells(), CellMode::SCM, 2);
    // A coordinate with more entries than the space has dimensions also leads to the sink, even
    // where its leading entries would name a real cell.
    const struct {
        arma::Col<unsigned int> coord;
        unsigned long long index;
    } cases[] = {{{0u, 0u}, 1}, {{2u, 1u}, 6},          {{1u, 1u}, 5},    {{3u, 0u}, 0},
                 {{0u, 2u}, 0}, {{4294967295u, 0u}, 0}, {{0u, 0u, 0u}, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(space.getCellAt(c.coord).index, c.index) << c.coord.t();
    // A coordinate that is too short is an error instead: reading the missing entry must raise the
    // logic_error that Armadillo's bounds check uses.
    EXPECT_THROW(space.getCellAt(arma::Col<unsigned int>{0u}), std::logic_error);
}

TEST(CellNeighbours, CornerEdgeAndInnerCellsInCandidateOrder)
{
    test::CellMapSystem model(4, 3);
    const CellStateSpace space =
        initialized(&model, model.center(), model.width(), model.cells(), CellMode::SCM, 2);
    // Indices are 1 + x + 4 y. For cell 6 at (1, 1) the order is right 7, left 5, then the
    // diagonals 11, 3, 9 and 1, then up 10 and down 2. Cells at the border keep this order and
    // drop the candidates outside, so cell 1 has 7 and 5 missing on its left and lower side and
    // lists 2, 6, 5.
    const struct {
        unsigned int x, y;
        std::vector<unsigned long long> neighbours;
    } cases[] = {{0, 0, {2, 6, 5}},
                 {1, 0, {3, 1, 7, 5, 6}},
                 {0, 1, {6, 10, 2, 9, 1}},
                 {1, 1, {7, 5, 11, 3, 9, 1, 10, 2}},
                 {3, 2, {11, 7, 8}}};
    for (const auto& c : cases) {
        const Cell& cell = space.cells[model.index(c.x, c.y)];
        EXPECT_EQ(cell.neighbours, c.neighbours) << c.x << "," << c.y;
        // Each cell stores its own list, so spare capacity would be paid once per cell on a large
        // grid.
        EXPECT_EQ(cell.neighbours.capacity(), cell.neighbours.size());
    }
    // The sink is not adjacent to any cell in the grid sense, so its list stays empty.
    EXPECT_TRUE(space.cells[0].neighbours.empty());

    // With a single cell all candidates fall outside, and the result must be empty rather than
    // hold the sink.
    test::CellMapSystem single(1, 1);
    const CellStateSpace one =
        initialized(&single, single.center(), single.width(), single.cells(), CellMode::SCM, 2);
    EXPECT_TRUE(one.generateNeighbours(1).empty());
}

// A three-dimensional model, to reach the inner loop of the neighbour candidates more than once.
struct Cube : System {
    // The dimension must be set before a space is built on the model, since the stride vector
    // takes its length from it.
    Cube() { dim = 3; }
    arma::Col<double> step(const arma::Col<double>& x) const override { return x; }
};

TEST(CellNeighbours, ThreeDimensionalGridListsEveryAdjacentCellOnce)
{
    Cube model;
    CellStateSpace space = geometry(&model, {0.0, 0.0, 0.0}, {3.0, 3.0, 3.0}, {3u, 3u, 3u});
    // Strides are 1, 3 and 9, so index 14 = 1 + 1 + 3 + 9 is the middle cell (1, 1, 1), the one
    // cell that touches all 26 others.
    std::vector<unsigned long long> inner = space.generateNeighbours(14);
    // Sorting sets the candidate order aside here, while a cell listed twice or left out still
    // makes the vectors differ.
    std::sort(inner.begin(), inner.end());
    std::vector<unsigned long long> others;
    for (unsigned long long k = 1; k < space.totalCells; ++k)
        if (k != 14)
            others.push_back(k);
    EXPECT_EQ(inner, others);
    // The corner cell pins the order in three dimensions: x (2), x and y (5), x and z (11), all
    // three (14), y (4), y and z (13), z (10).
    EXPECT_EQ(space.generateNeighbours(1), (std::vector<unsigned long long>{2, 5, 11, 14, 4, 13, 10}));
}

TEST(CellSamples, SubCellCentresInSampleOrder)
{
    test::CellMapSystem model(2, 2);
    const CellStateSpace space =
        initialized(&model, model.center(), model.width(), model.cells(), CellMode::SCM, 2);

    // Cell 4 is cell (1, 1) with centre (1.5, 1.5). One sample per dimension is that centre
    // itself, so the generalized mapping with n = 1 looks at the same state as the simple one.
    const std::vector<arma::Col<double>> one = space.generateInternalStates(4, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(test::same(one[0], arma::Col<double>{1.5, 1.5}));

    // Two samples per dimension split the unit edge into halves, whose centres lie 0.25 and 0.75
    // above the lower edge at 1.
    const std::vector<arma::Col<double>> quarters = space.generateInternalStates(4, 2);
    const std::vector<arma::Col<double>> expected{{1.25, 1.25}, {1.75, 1.25}, {1.25, 1.75}, {1.75, 1.75}};
    ASSERT_EQ(quarters.size(), expected.size());
    for (std::size_t s = 0; s < expected.size(); ++s)
        EXPECT_TRUE(test::same(quarters[s], expected[s])) << s;

    // (k0, k1) order of the sub-cells for n = 3.
    const unsigned int order[9][2] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 1}, {2, 2}};
    // The sub-cell edge is 1/3 and the first centre is 1 + 1/6. Keep the expressions in this form:
    // a rearranged one can round differently in its last bit.
    const double sub = 1.0 * (1.0 / 3.0);
    const double first = (1.5 - 0.5) + sub * 0.5;
    // The order is not plain row order. The first three samples run along the bottom row, and
    // after that each column in turn supplies its remaining samples from bottom to top. It matters
    // because images are listed as they are first met.
    const std::vector<arma::Col<double>> ninths = space.generateInternalStates(4, 3);
    ASSERT_EQ(ninths.size(), 9u);
    for (std::size_t s = 0; s < 9; ++s)
        EXPECT_TRUE(
            test::same(ninths[s], arma::Col<double>{first + sub * order[s][0], first + sub * order[s][1]}))
            << s;
}

TEST(CellInitialization, CreatesEveryRecordAndReportsTheMode)
{
    // Value 7 is no known mode. The call then still creates the records and strides and prints the
    // first line, but maps nothing and returns false; literalGeneralizedCells relies on exactly
    // this.
    const struct {
        CellMode mode;
        bool result;
        std::string output;
    } cases[] = {
        {CellMode::SCM, true,
         "Initializing cell state space with 5 cells.\nCellMode::SCM\nSCM initialization finished\n"},
        {CellMode::GCM, true,
         "Initializing cell state space with 5 cells.\nCellMode::GCM\nGCM initialization finished\n"},
        {static_cast<CellMode>(7), false, "Initializing cell state space with 5 cells.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        test::CellMapSystem model(2, 2);
        CellStateSpace space({&model, {1.0, 1.0}, {2.0, 2.0}, {2u, 2u}});
        // Starting from the opposite of the expected value makes the test fail if the flag is not
        // written.
        bool result = !c.result;
        EXPECT_EQ(initialize(space, c.mode, 2, result), c.output);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(arma::conv_to<std::vector<unsigned int>>::from(space.strides),
                  (std::vector<unsigned int>{1u, 2u}));
        ASSERT_EQ(space.cells.size(), 5u);
        for (unsigned long long k = 0; k < 5; ++k)
            EXPECT_EQ(space.cells[k].index, k);
        // The sink takes the centre and width of the whole space. Cell 3 is coordinate (0, 1), as
        // 3 = 1 + 0 + 1 * 2, hence its centre (0.5, 1.5).
        EXPECT_TRUE(test::same(space.cells[0].center, space.center));
        EXPECT_TRUE(test::same(space.cells[0].width, space.width));
        EXPECT_TRUE(test::same(space.cells[3].center, arma::Col<double>{0.5, 1.5}));
        EXPECT_TRUE(test::same(space.cells[3].width, arma::Col<double>{1.0, 1.0}));
        if (c.mode == static_cast<CellMode>(7)) {
            for (const Cell& cell : space.cells) {
                EXPECT_EQ(cell.image, 0u);
                EXPECT_TRUE(cell.neighbours.empty());
                EXPECT_TRUE(cell.gcm.imageCells.empty());
            }
        }
    }
}

TEST(CellInitialization, RefusesSpacesItCannotNumberOrMap)
{
    test::CellMapSystem model(2, 2);
    // Each row breaks one precondition. 65536 * 65536 is 2^32, which wraps to 0 in 32 bits, so the
    // limit has to be checked in a wider type. A refusal must come before anything is printed or
    // stored.
    const struct {
        const char* what;
        arma::Col<double> center;
        arma::Col<double> width;
        arma::Col<unsigned int> cells;
        CellMode mode;
        unsigned long long n;
    } cases[] = {
        {"centre too long", {1.0, 1.0, 1.0}, {2.0, 2.0}, {2u, 2u}, CellMode::SCM, 2},
        {"one dimension", {1.0}, {2.0}, {2u}, CellMode::SCM, 2},
        {"more than 2^32 - 2 cells", {1.0, 1.0}, {2.0, 2.0}, {65536u, 65536u}, CellMode::SCM, 2},
        {"no samples", {1.0, 1.0}, {2.0, 2.0}, {2u, 2u}, CellMode::GCM, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CellStateSpace space(&model, c.center, c.width, c.cells);
        bool result = true;
        EXPECT_EQ(initialize(space, c.mode, c.n, result), "");
        EXPECT_FALSE(result);
        EXPECT_TRUE(space.cells.empty());
        EXPECT_TRUE(space.strides.empty());
    }

    // Gives cell 1 a nonzero image, so that a reset or a second mapping would show in the
    // comparison below.
    model.next[1] = 4;
    CellStateSpace space(&model, model.center(), model.width(), model.cells());
    bool result = false;
    initialize(space, CellMode::SCM, 2, result);
    ASSERT_TRUE(result);
    const std::vector<Cell> before = space.cells;
    // A space that already holds cells refuses another initialisation, also in a different mode,
    // and keeps its records as they were.
    EXPECT_EQ(initialize(space, CellMode::GCM, 2, result), "");
    EXPECT_FALSE(result);
    test::expectSameCells(space.cells, before);
}

TEST(CellInitialization, ZeroCellsAlongADimensionLeaveOnlyTheSink)
{
    for (CellMode mode : {CellMode::SCM, CellMode::GCM}) {
        test::CellMapSystem model(2, 2);
        // 2 * 0 grid cells plus the sink make one cell, and this counts as success, not as a
        // refusal.
        CellStateSpace space(&model, {1.0, 1.0}, {2.0, 2.0}, {2u, 0u});
        bool result = false;
        const std::string output = initialize(space, mode, 2, result);
        EXPECT_TRUE(result);
        // Searching backwards from position 0 can match at the start alone, so this tests for a
        // prefix.
        EXPECT_EQ(output.rfind("Initializing cell state space with 1 cells.\n", 0), 0u);
        ASSERT_EQ(space.cells.size(), 1u);
        EXPECT_EQ(space.cells[0].image, 0u);
    }
}

TEST(CellInitialization, SimpleMappingTakesTheCellHoldingTheCentresImage)
{
    test::CellMapSystem model(3, 2);
    // Cell 3 is sent out explicitly, and cells 5 and 6, which have no entry, must end in the sink
    // as well. Simple mapping follows the cell centre and leaves the lists of the generalized
    // mapping empty.
    model.next = {{1, 1}, {2, 6}, {3, 0}, {4, 2}};
    CellStateSpace space =
        initialized(&model, model.center(), model.width(), model.cells(), CellMode::SCM, 2);
    const unsigned long long images[] = {0, 1, 6, 0, 2, 0, 0};
    for (unsigned long long k = 0; k < 7; ++k) {
        EXPECT_EQ(space.cells[k].image, images[k]) << k;
        EXPECT_TRUE(space.cells[k].gcm.imageCells.empty());
    }
}

// A model that fails on one state, as a model breaking its contract would.
struct FailingSystem : System {
    FailingSystem() { dim = 2; }
    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        // Both numbers are exact in binary, so comparing with == is reliable. The state is the
        // centre of cell (2, 1), index 7, of the 4 by 4 unit grid used below.
        if (x(0) == 2.5 && x(1) == 1.5)
            throw std::runtime_error("step failed");
        return x;
    }
};

TEST(CellInitialization, AnExceptionInTheMappingReachesTheCaller)
{
    // An exception that leaves an OpenMP parallel region ends the program, so a failure in a
    // worker thread has to be carried out of the region and thrown again for the caller.
    for (CellMode mode : {CellMode::SCM, CellMode::GCM}) {
        FailingSystem model;
        CellStateSpace space(&model, {2.0, 2.0}, {4.0, 4.0}, {4u, 4u});
        const ScopedMessageStream quiet(nullptr);
        // With one sample per dimension the generalized mode also evaluates the cell centres, so
        // both modes reach the failing state.
        EXPECT_THROW(space.initializeCells(mode, 1), std::runtime_error);
    }
}

// Cell 1 of a 2 x 2 unit grid over [0, 2]^2 has the samples (0.25, 0.25),
// (0.75, 0.25), (0.25, 0.75), (0.75, 0.75); each goes to the centre of the listed cell.
TEST(CellInitialization, GeneralizedMappingWeightsAndDominantImage)
{
    // Each sample weighs 1/4 and images are listed in the order they are first met. For targets 3,
    // 2, 2, 2 the shares are 0.25 and 0.75, so 2 dominates. With 3, 2, 2, 3 both have 0.5, and the
    // earlier one, 3, is kept.
    const struct {
        const char* what;
        unsigned long long targets[4];
        std::vector<unsigned long long> images;
        std::vector<double> probabilities;
        unsigned long long dominant;
    } cases[] = {
        {"all in one cell", {4, 4, 4, 4}, {4}, {1.0}, 4},
        {"two and two, first met wins", {3, 2, 2, 3}, {3, 2}, {0.5, 0.5}, 3},
        {"strictly larger wins", {3, 2, 2, 2}, {3, 2}, {0.25, 0.75}, 2},
        {"own cell and the sink", {1, 0, 0, 1}, {1, 0}, {0.5, 0.5}, 1},
    };
    const std::vector<arma::Col<double>> samples{{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
    // Position in this table is the cell index. Entry 0 lies outside the box and therefore stands
    // for the sink.
    const std::vector<arma::Col<double>> centres{
        {-5.0, -5.0}, {0.5, 0.5}, {1.5, 0.5}, {0.5, 1.5}, {1.5, 1.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TableSystem model;
        for (std::size_t s = 0; s < 4; ++s)
            model.map(samples[s], centres[c.targets[s]]);
        const CellStateSpace space = initialized(&model, {1.0, 1.0}, {2.0, 2.0}, {2u, 2u}, CellMode::GCM, 2);
        const Cell& cell = space.cells[1];
        EXPECT_EQ(cell.gcm.imageCells, c.images);
        EXPECT_EQ(cell.gcm.imageProbabilities, c.probabilities);
        EXPECT_EQ(cell.image, c.dominant);

        // Pre-images mirror images; the sink maps onto itself and lists every cell leaving the box.
        EXPECT_EQ(space.cells[0].gcm.imageCells, std::vector<unsigned long long>{0});
        EXPECT_EQ(space.cells[0].gcm.imageProbabilities, std::vector<double>{1.0});
        EXPECT_EQ(space.cells[0].image, 0u);
        // The expected pre-images are derived from the computed images, so they also cover the
        // cells whose samples the test did not place. Rising k fixes the order of the list, and
        // leaving out k = 0 means the sink is not its own pre-image.
        for (unsigned long long o = 0; o < 5; ++o) {
            std::vector<unsigned long long> pre;
            for (unsigned long long k = 1; k < 5; ++k) {
                const std::vector<unsigned long long>& images = space.cells[k].gcm.imageCells;
                if (std::find(images.begin(), images.end(), o) != images.end())
                    pre.push_back(k);
            }
            EXPECT_EQ(space.cells[o].gcm.preImageCells, pre) << o;
        }
    }
}

TEST(CellInitialization, GeneralizedImagesInSampleOrder)
{
    // The n = 3 samples of cell 1 of a 3 x 3 unit grid, each sent to the cell of its own sub-cell numbers.
    const unsigned int order[9][2] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 1}, {2, 2}};
    test::CellMapSystem grid(3, 3);
    test::TableSystem model;
    const double sub = 1.0 * (1.0 / 3.0);
    const double first = (0.5 - 0.5) + sub * 0.5;
    // Every sample goes to a different cell, so the image list shows the sample order directly: 1,
    // 2, 3, 4, 7, 5, 8, 6, 9.
    std::vector<unsigned long long> expected;
    for (const auto& k : order) {
        model.map({first + sub * k[0], first + sub * k[1]}, grid.centreOf(grid.index(k[0], k[1])));
        expected.push_back(grid.index(k[0], k[1]));
    }
    const CellStateSpace space =
        initialized(&model, grid.center(), grid.width(), grid.cells(), CellMode::GCM, 3);
    EXPECT_EQ(space.cells[1].gcm.imageCells, expected);
    EXPECT_EQ(space.cells[1].gcm.imageProbabilities, std::vector<double>(9, 1.0 / 9.0));
    // All nine shares are equal, so the first image met, cell 1, must be the dominant one.
    EXPECT_EQ(space.cells[1].image, 1u);
}

// The generalized initialisation written out plainly: one thread, linear searches.
std::vector<Cell> literalGeneralizedCells(System* model, arma::Col<double> center, arma::Col<double> width,
                                          arma::Col<unsigned int> cellsPerDim, unsigned long long n)
{
    CellStateSpace space(model, center, width, cellsPerDim);
    bool created = false;
    // The flag comes back false for this mode and is ignored on purpose.
    initialize(space, static_cast<CellMode>(7), n, created);  // records and strides only
    std::vector<Cell>& cells = space.cells;
    // The sink has no samples. It is given itself as its single image with probability 1, while
    // its image stays at the initial 0.
    cells[0].gcm.imageCells = {0};
    cells[0].gcm.imageProbabilities = {1.0};
    for (unsigned long long k = 1; k < space.totalCells; ++k) {
        const std::vector<arma::Col<double>> samples = space.generateInternalStates(k, n);
        // The n^dim samples share the probability equally: 1/9 for n = 3 in two dimensions.
        const double weight = 1.0 / std::pow(static_cast<double>(n), static_cast<double>(space.dim));
        std::vector<unsigned long long> images;
        std::vector<double> probabilities;
        for (const arma::Col<double>& sample : samples) {
            const unsigned long long o = space.indexFromState(model->step(sample));
            const auto found = std::find(images.begin(), images.end(), o);
            if (found != images.end()) {
                // Shares are added one at a time in sample order. Multiplying a count by the
                // weight could round differently and break an exact comparison with the mapping
                // under test.
                probabilities[static_cast<std::size_t>(found - images.begin())] += weight;
            } else {
                images.push_back(o);
                probabilities.push_back(weight);
            }
        }
        // Since k rises, each pre-image list comes out in ascending order.
        for (unsigned long long o : images) {
            std::vector<unsigned long long>& pre = cells[o].gcm.preImageCells;
            if (std::find(pre.begin(), pre.end(), k) == pre.end())
                pre.push_back(k);
        }
        unsigned long long dominant = 0;
        // Starting below zero lets the first image be taken in any case, and the strict comparison
        // keeps the earlier image on a tie.
        double largest = -1.0;
        for (std::size_t p = 0; p < images.size(); ++p) {
            if (probabilities[p] > largest) {
                largest = probabilities[p];
                dominant = images[p];
            }
        }
        cells[k].gcm.imageCells = images;
        cells[k].gcm.imageProbabilities = probabilities;
        cells[k].image = dominant;
        cells[k].neighbours = space.generateNeighbours(k);
    }
    return cells;
}

TEST(CellInitialization, GeneralizedMappingMatchesThePlainAlgorithmOnTheHenonMap)
{
    test::HenonSystem model;
    const arma::Col<double> center{0.0, 0.0};
    const arma::Col<double> width{3.0, 1.0};
    const arma::Col<unsigned int> cells{37u, 23u};
    const CellStateSpace space = initialized(&model, center, width, cells, CellMode::GCM, 3);
    test::expectSameCells(space.cells, literalGeneralizedCells(&model, center, width, cells, 3));

    // Counts the cells with more than one image. If nearly all cells had a single image, the
    // agreement above would say little about merging shares.
    unsigned long long split = 0;
    for (const Cell& cell : space.cells)
        split += cell.gcm.imageCells.size() > 1 ? 1u : 0u;
    EXPECT_GT(split, 100u);  // the grid must exercise several images per cell
}

TEST(CellInitialization, ResultsDoNotDependOnTheThreadCount)
{
    test::HenonSystem model;
    // The thread count is a setting of the whole process, so the old value is kept and put back
    // after each mode; otherwise later tests would run with the last value set here.
    const int all = omp_get_max_threads();
    for (CellMode mode : {CellMode::SCM, CellMode::GCM}) {
        SCOPED_TRACE(static_cast<int>(mode));
        omp_set_num_threads(1);
        const CellStateSpace serial = initialized(&model, {0.0, 0.0}, {3.0, 1.0}, {53u, 31u}, mode, 2);
        // The larger count is at least 4, so threads interleave even on a machine with fewer
        // cores. The 53 * 31 = 1643 grid cells divide evenly by neither 3 nor 4, which gives
        // uneven shares of work.
        for (int threads : {3, std::max(all, 4)}) {
            omp_set_num_threads(threads);
            const CellStateSpace parallel = initialized(&model, {0.0, 0.0}, {3.0, 1.0}, {53u, 31u}, mode, 2);
            test::expectSameCells(parallel.cells, serial.cells);
        }
        omp_set_num_threads(all);
    }
}

}  // namespace
}  // namespace tessara
