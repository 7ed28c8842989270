// Generalized cell mapping: absorbing cells, persistent groups and their tagged domains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include <tessara/core/output.hpp>
#include <tessara/legacy/gcm.hpp>
#include <tessara/models/brake.hpp>
#include "helpers.hpp"

namespace tessara {
namespace {

using test::messagesOf;

// Maps every state by a function of the state, so a test places each sample
// where it wants. The function must be pure: step is called concurrently.
class FunctionSystem : public System {
public:
    std::function<arma::Col<double>(const arma::Col<double>&)> map;

    explicit FunctionSystem(std::function<arma::Col<double>(const arma::Col<double>&)> function)
        : map(std::move(function))
    {
        // The space takes its dimension from the model, so this must be set before a GCM is built
        // on it. All functions used here work on two coordinates.
        dim = 2;
    }

    arma::Col<double> step(const arma::Col<double>& x) const override { return map(x); }
};

// Far beyond the boxes used in this file, so a state sent here is counted for the sink.
const arma::Col<double> outside{100.0, 100.0};

// Box (0, 0) +- 2 in 4 x 4 cells of edge 1; cell (i, j) has index 1 + i + 4 j.
// (0, 0) and (3, 3) keep every state; (3, 0) sends the states right of 1.6 and
// above -1.4 to (0, 0) and keeps the rest; (2, 0) -> (1, 0) -> (0, 0) and
// (3, 1) -> (3, 2) -> (3, 3); every other cell leaves the box.
arma::Col<double> threeAttractors(const arma::Col<double>& x)
{
    // The box begins at -2 and cells have edge 1, so adding 2 and rounding down gives the cell
    // number. For x0 = 1.5 this is 3.
    const int i = static_cast<int>(std::floor(x(0) + 2.0));
    const int j = static_cast<int>(std::floor(x(1) + 2.0));
    if ((i == 0 && j == 0) || (i == 3 && j == 3))
        return x;
    // The centre (1.5, -1.5) stays, so the cell is its own image in the simple mapping. With n = 2
    // the sample (1.75, -1.25) is the one of four that moves, so the cell does not keep all its
    // probability.
    if (i == 3 && j == 0)
        return x(0) > 1.6 && x(1) > -1.4 ? arma::Col<double>{-1.5, -1.5} : x;
    // The corner cells are already handled, so what remains of the bottom row moves one cell to
    // the left.
    if (j == 0)
        return x - arma::Col<double>{1.0, 0.0};
    // Likewise the rest of the right column moves up: 8 to 12 to 16.
    if (i == 3)
        return x + arma::Col<double>{0.0, 1.0};
    return outside;
}

// Each state turns a quarter around the nearest point with half-integer x0 and
// integer x1 and moves closer to it; states with |x0| > 3 leave the box. On a
// grid of edge 0.5 the points hold absorbing cells, side by side along x0; the
// rows between them split their samples.
arma::Col<double> lattice(const arma::Col<double>& x)
{
    if (std::fabs(x(0)) > 3.0)
        return outside;
    // Doubling before rounding gives multiples of 0.5 in x0, while x1 goes to whole numbers. In a
    // row centred at x1 = 0.5 the upper samples are drawn to 1 and the lower ones to 0, which
    // splits the cell.
    const arma::Col<double> p{std::round(2.0 * x(0)) / 2.0, std::round(x(1))};
    const arma::Col<double> d = x - p;
    // Inside a cell centred on p the offsets are at most 0.25 and shrink to at most 0.15, so its
    // states stay in it. From further away the turn can change the column: (0, 0.5) has p = (0, 1)
    // and d = (0, -0.5) and goes to (0.3, 1), in the cell centred at 0.5.
    return p + arma::Col<double>{-d(1), d(0)} * 0.6;
}

unsigned long long occurrences(const std::string& text, const std::string& word)
{
    unsigned long long count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

// Has to match the solver's text to the letter, as most tests expect it zero times.
// WarnsOnlyForAGenuineShortfall expects it once and so would reveal a changed wording.
const std::string warning = "Warning: absorbing cell with P < 1. This should not happen!\n";

// Returns a grid that is mapped but not solved. The result of init is not checked here: with n = 0
// no cells are created, and the caller has to expect that.
GCM gridOf(System* system, unsigned long long n)
{
    GCM gcm(system, {0.0, 0.0}, {4.0, 4.0}, {4u, 4u}, n);
    messagesOf([&] { gcm.init(); });
    return gcm;
}

// Compares the fields that solving and tagging write, exactly and without tolerance; centres,
// images and neighbours are not compared.
void expectSameCells(const GCM& a, const GCM& b)
{
    // The size check is fatal because the loop indexes both vectors. It leaves this function, not
    // the calling test.
    ASSERT_EQ(a.cellStateSpace.cells.size(), b.cellStateSpace.cells.size());
    for (std::size_t k = 0; k < a.cellStateSpace.cells.size(); ++k) {
        const Cell& x = a.cellStateSpace.cells[k];
        const Cell& y = b.cellStateSpace.cells[k];
        EXPECT_EQ(x.group, y.group) << k;
        EXPECT_EQ(x.stepNumber, y.stepNumber) << k;
        EXPECT_EQ(x.status, y.status) << k;
        EXPECT_EQ(x.gcm.absorbing, y.gcm.absorbing) << k;
        EXPECT_EQ(x.gcm.pgNumber, y.gcm.pgNumber) << k;
        EXPECT_EQ(x.gcm.absorbingPGs, y.gcm.absorbingPGs) << k;
        EXPECT_EQ(x.gcm.absorptionProbabilities, y.gcm.absorptionProbabilities) << k;
        EXPECT_EQ(x.gcm.absorptionTimes, y.gcm.absorptionTimes) << k;
        EXPECT_EQ(x.gcm.expectedAbsorptionTime, y.gcm.expectedAbsorptionTime) << k;
    }
}

TEST(GcmConstruction, StartsWithoutPersistentGroups)
{
    FunctionSystem model(threeAttractors);
    // The constructor stores the settings; the cells come into being with init, which is not
    // called here.
    const GCM gcm(&model, {0.0, 0.0}, {4.0, 4.0}, {4u, 4u}, 3);
    EXPECT_EQ(gcm.internalStatesPerDim, 3u);
    EXPECT_EQ(gcm.numberOfPersistentGroups, 0u);
    EXPECT_TRUE(gcm.persistentGroupSizes.empty());
    EXPECT_TRUE(gcm.persistentGroupPeriods.empty());
    EXPECT_TRUE(gcm.absorbingCells.empty());
    EXPECT_TRUE(gcm.absorbingCellGroups.empty());
    EXPECT_TRUE(gcm.cellStateSpace.cells.empty());
}

TEST(GcmSolve, OnlyTheSinkAbsorbs)
{
    FunctionSystem model([](const arma::Col<double>& x) {
        // The sum is turned into a vector before returning. Armadillo's sum is a lazy expression
        // that refers to its operands, and the temporary would be gone once the lambda returns.
        return arma::Col<double>(x + arma::Col<double>{1.0, 0.0});
    });
    GCM gcm = gridOf(&model, 2);
    bool solved = false;
    const std::string out = messagesOf([&] { solved = gcm.solve(); });
    ASSERT_TRUE(solved);
    EXPECT_EQ(out.rfind("Solving Dominant SCM\n", 0), 0u) << out;
    // The simple mapping prints its own lines in between, so the text is checked as a prefix and
    // this later block.
    EXPECT_NE(out.find("Finding absorbing cells\nFound 1 persistent groups which are absorbing cells\n"
                       "Searching for Persistent Groups and tagging Transient cells\n"
                       "Be patient: This is going to take some time...\n"
                       "Tagging SCM DoA of absorbing PG 0\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(occurrences(out, "Tagging SCM DoA"), 1u);
    // The sink is cell 0, group 0 and persistent group 0 at once, with size and period 1.
    EXPECT_EQ(gcm.absorbingCells, (std::vector<unsigned long long>{0}));
    EXPECT_EQ(gcm.absorbingCellGroups, (std::vector<unsigned long long>{0}));
    EXPECT_EQ(gcm.persistentGroupSizes, (std::vector<unsigned long long>{1}));
    EXPECT_EQ(gcm.persistentGroupPeriods, (std::vector<unsigned long long>{1}));
    for (unsigned long long k = 1; k < gcm.totalCells; ++k) {
        const Cell& cell = gcm.cellStateSpace.cells[k];
        // Cells 1, 5, 9 and 13 start in the left column and need 4 steps; cells 4, 8, 12 and 16
        // need 1.
        const unsigned long long steps = 4 - (k - 1) % 4;  // moves right one cell per step
        EXPECT_EQ(cell.status, 4) << k;
        EXPECT_FALSE(cell.gcm.absorbing) << k;
        EXPECT_EQ(cell.gcm.absorbingPGs, (std::vector<unsigned long long>{0})) << k;
        EXPECT_EQ(cell.gcm.absorptionProbabilities, (std::vector<double>{1.0})) << k;
        EXPECT_EQ(cell.gcm.absorptionTimes, (std::vector<double>{double(steps)})) << k;
        EXPECT_EQ(cell.gcm.expectedAbsorptionTime, double(steps)) << k;
    }
    const Cell& sink = gcm.cellStateSpace.cells[0];
    EXPECT_TRUE(sink.gcm.absorbing);
    // The sink lists itself with time 0 and keeps status 2; tagging gives status 4 to cells with a
    // nonzero step number.
    EXPECT_EQ(sink.gcm.absorptionTimes, (std::vector<double>{0.0}));
    EXPECT_EQ(sink.status, 2);
}

// For every sample count: the cells that keep all their samples absorb, in
// index order; (3, 0), its own dominant image, does not; each tagged cell
// carries its domain's group and its dominant step count as time. No share
// count, 11 x 11 included, makes a genuine absorbing cell warn.
TEST(GcmSolve, AbsorbingCellsAndTheirDomains)
{
    FunctionSystem model(threeAttractors);
    // Shares of 1/4, 1/16 and 1/64 add up to 1 exactly, while 1/9 and 1/121 are rounded in binary,
    // so the counts cover both situations.
    for (unsigned long long n : {2ull, 3ull, 4ull, 8ull, 11ull}) {
        SCOPED_TRACE(n);
        GCM gcm = gridOf(&model, n);
        bool solved = false;
        const std::string out = messagesOf([&] { solved = gcm.solve(); });
        ASSERT_TRUE(solved);
        EXPECT_EQ(occurrences(out, warning), 0u) << out;
        EXPECT_NE(out.find("Found 3 persistent groups which are absorbing cells\n"), std::string::npos)
            << out;
        EXPECT_NE(out.find("Tagging SCM DoA of absorbing PG 0\nTagging SCM DoA of absorbing PG 1\n"
                           "Tagging SCM DoA of absorbing PG 2\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(gcm.numberOfPersistentGroups, 3u);
        EXPECT_EQ(gcm.absorbingCells, (std::vector<unsigned long long>{0, 1, 16}));
        // These are group numbers of the simple mapping, not positions. Group 2 belongs to cell 4,
        // its own dominant image, which is not absorbing; hence the gap, and group 3 is persistent
        // group 2.
        EXPECT_EQ(gcm.absorbingCellGroups, (std::vector<unsigned long long>{0, 1, 3}));
        EXPECT_EQ(gcm.persistentGroupSizes, (std::vector<unsigned long long>{1, 1, 1}));
        EXPECT_EQ(gcm.persistentGroupPeriods, (std::vector<unsigned long long>{1, 1, 1}));

        const std::vector<Cell>& cells = gcm.cellStateSpace.cells;
        // A pgNumber of 0 means the sink for an absorbing cell and is just the initial value for
        // the others, so it has to be read together with the absorbing flag. Cell 4 is periodic
        // but not absorbing: no lists, status 2.
        const struct {
            unsigned long long index;
            bool absorbing;
            unsigned long long pgNumber;
            std::vector<unsigned long long> pgs;
            std::vector<double> times;
            int status;
        } cases[] = {
            {0, true, 0, {0}, {0.0}, 2},  {1, true, 1, {1}, {0.0}, 2},  {16, true, 2, {2}, {0.0}, 2},
            {2, false, 0, {1}, {1.0}, 4}, {3, false, 0, {1}, {2.0}, 4}, {12, false, 0, {2}, {1.0}, 4},
            {8, false, 0, {2}, {2.0}, 4}, {4, false, 0, {}, {}, 2},     {6, false, 0, {0}, {1.0}, 4},
        };
        for (const auto& c : cases) {
            const Cell& cell = cells[c.index];
            EXPECT_EQ(cell.gcm.absorbing, c.absorbing) << c.index;
            EXPECT_EQ(cell.gcm.pgNumber, c.pgNumber) << c.index;
            EXPECT_EQ(cell.gcm.absorbingPGs, c.pgs) << c.index;
            EXPECT_EQ(cell.gcm.absorptionProbabilities, std::vector<double>(c.pgs.size(), 1.0)) << c.index;
            EXPECT_EQ(cell.gcm.absorptionTimes, c.times) << c.index;
            EXPECT_EQ(cell.gcm.expectedAbsorptionTime, c.times.empty() ? 0.0 : c.times[0]) << c.index;
            EXPECT_EQ(cell.status, c.status) << c.index;
        }
        // Confirms that cell 4 really loses part of its samples to cell 1 at this sample count;
        // otherwise its row above would test nothing.
        EXPECT_EQ(cells[4].gcm.imageCells, (std::vector<unsigned long long>{4, 1}));
    }
}

// An absorbing cell's probability is reported short of 1 only beyond rounding.
TEST(GcmSolve, WarnsOnlyForAGenuineShortfall)
{
    FunctionSystem model(threeAttractors);
    const double share = 1.0 / std::pow(11.0, 2.0);
    // Added one by one, as a mapping with 11 by 11 samples accumulates them, so the sum carries
    // the same kind of rounding error.
    double sumOf121 = 0.0;
    for (int s = 0; s < 121; ++s)
        sumOf121 += share;
    // If the sum reached 1, the case below would no longer test the tolerance.
    ASSERT_LT(sumOf121, 1.0);
    // The tolerance must lie between the rounding error of 121 additions and 1e-9. 120 shares,
    // about 0.992, stand for one lost sample.
    const struct {
        double p;
        bool warns;
    } cases[] = {{1.0, false}, {sumOf121, false}, {1.0 - 1e-9, true}, {120 * share, true}, {0.75, true}};
    for (const auto& c : cases) {
        GCM gcm = gridOf(&model, 2);
        messagesOf([&] { gcm.solve(); });
        // Changes the mapped probability directly. internalSolve then searches again without
        // mapping the cells anew, so the changed value is the one it sees.
        gcm.cellStateSpace.cells[16].gcm.imageProbabilities = {c.p};
        const std::string out = messagesOf([&] { gcm.internalSolve(); });
        EXPECT_EQ(occurrences(out, warning), c.warns ? 1u : 0u) << c.p;
        // The warning is a report and nothing more: the cell still counts as absorbing and the
        // number of groups stays 3.
        EXPECT_TRUE(gcm.cellStateSpace.cells[16].gcm.absorbing) << c.p;
        EXPECT_EQ(gcm.numberOfPersistentGroups, 3u) << c.p;
    }
}

TEST(GcmSolve, RepeatingGivesTheSameCells)
{
    FunctionSystem model(lattice);
    GCM gcm(&model, {0.0, 0.0}, {7.5, 7.5}, {15u, 15u}, 4);
    messagesOf([&] { gcm.init(); });
    const std::string first = messagesOf([&] { gcm.solve(); });
    // A copy of the state after one run, against which all later runs are compared.
    const GCM once = gcm;
    const std::string second = messagesOf([&] { gcm.solve(); });
    EXPECT_EQ(second, first);
    expectSameCells(gcm, once);
    EXPECT_EQ(gcm.absorbingCells, once.absorbingCells);

    // Run alone, the search must clear what tagging left: every status returns to 2, and an
    // absorbing cell keeps the single entry for itself. Without this, tagging would append to the
    // old lists on each run.
    messagesOf([&] { gcm.findAbsorbingCells(); });
    for (const Cell& cell : gcm.cellStateSpace.cells) {
        EXPECT_EQ(cell.status, 2) << cell.index;
        EXPECT_EQ(cell.gcm.absorbingPGs.size(), cell.gcm.absorbing ? 1u : 0u) << cell.index;
    }
    // Its output equals the end of the full solve, from the search for absorbing cells on. The
    // call after it checks that repeating this part does not pile up results.
    const std::string internal = messagesOf([&] { gcm.internalSolve(); });
    messagesOf([&] { gcm.internalSolve(); });
    EXPECT_EQ(first.substr(first.find("Finding absorbing cells")), internal);
    expectSameCells(gcm, once);
    EXPECT_EQ(gcm.absorbingCells, once.absorbingCells);
    EXPECT_EQ(gcm.absorbingCellGroups, once.absorbingCellGroups);
    EXPECT_EQ(gcm.numberOfPersistentGroups, once.numberOfPersistentGroups);
}

// init maps every cell afresh and forgets every result of an earlier solve:
// init, solve, init, solve ends as one init and solve does.
TEST(GcmInit, ASecondInitStartsAfresh)
{
    FunctionSystem model(lattice);
    // Both objects come from the same factory, so any difference at the end stems from the calls
    // made on them.
    const auto make = [&] { return GCM(&model, {0.0, 0.0}, {7.5, 7.5}, {15u, 15u}, 3); };
    GCM once = make();
    const std::string onceOutput = messagesOf([&] {
        once.init();
        once.solve();
    });
    // With few groups the merging below might change nothing, and the second init would have
    // little to forget.
    ASSERT_GT(once.numberOfPersistentGroups, 2u);
    GCM again = make();
    messagesOf([&] {
        again.init();
        again.solve();
        // Merging alters the group data further, so the second init has more than the plain
        // results of a solve to discard.
        again.mergeAdjacentPGs(3);
    });
    const std::string againOutput = messagesOf([&] {
        again.init();
        again.solve();
    });
    EXPECT_EQ(againOutput, onceOutput);
    EXPECT_EQ(again.numberOfPGs, once.numberOfPGs);
    EXPECT_EQ(again.periodicity, once.periodicity);
    EXPECT_EQ(again.periodicGroups, once.periodicGroups);
    EXPECT_EQ(again.numberOfPersistentGroups, once.numberOfPersistentGroups);
    EXPECT_EQ(again.persistentGroupSizes, once.persistentGroupSizes);
    EXPECT_EQ(again.persistentGroupPeriods, once.persistentGroupPeriods);
    EXPECT_EQ(again.absorbingCells, once.absorbingCells);
    EXPECT_EQ(again.absorbingCellGroups, once.absorbingCellGroups);
    expectSameCells(again, once);
}

TEST(GcmSolve, NoSamplesNoSolution)
{
    FunctionSystem model(threeAttractors);
    GCM gcm = gridOf(&model, 0);
    // init refuses zero samples and leaves the space empty, so solve starts without cells.
    EXPECT_TRUE(gcm.cellStateSpace.cells.empty());
    bool solved = true;
    const std::string out = messagesOf([&] { solved = gcm.solve(); });
    EXPECT_FALSE(solved);
    EXPECT_EQ(out.rfind("Solving Dominant SCM\n", 0), 0u) << out;
    // The message is 21 characters long with its line break, so this position means that it ends
    // the output. If it is missing, rfind returns npos and the check fails.
    EXPECT_EQ(out.rfind("SCM solution failed!\n"), out.size() - 21) << out;
    EXPECT_EQ(out.find("Finding absorbing cells"), std::string::npos) << out;
    EXPECT_EQ(gcm.numberOfPersistentGroups, 0u);
}

// The tagging as a scan over all cells per absorbing cell.
void literalFindPersistentGroups(GCM& gcm)
{
    Message() << "Searching for Persistent Groups and tagging Transient cells\n"
              << "Be patient: This is going to take some time...\n";
    for (unsigned long long a = 0; a < gcm.numberOfPersistentGroups; ++a) {
        Message() << "Tagging SCM DoA of absorbing PG " << a << '\n';
        // Absorbing cell a is matched through its group number, since a itself is just its
        // position in the list; in the three-attractor grid position 2 has group 3.
        const unsigned long long G = gcm.absorbingCellGroups[a];
        for (unsigned long long i = 0; i < gcm.totalCells; ++i) {
            Cell& cell = gcm.cellStateSpace.cells[i];
            // Step number 0 marks cells that are periodic themselves, among them the absorbing
            // ones. They are skipped and keep their status.
            if (cell.group == G && cell.stepNumber != 0) {
                cell.status = 4;
                // When absorbing cells share a group after merging, a cell receives one entry for
                // each of them, in the order of a.
                cell.gcm.absorbingPGs.push_back(a);
                cell.gcm.absorptionProbabilities.push_back(1.0);
                cell.gcm.absorptionTimes.push_back(static_cast<double>(cell.stepNumber));
                // The sum is formed again over all entries in list order, so both versions add the
                // same numbers in the same order and can be compared exactly.
                double sum = 0.0;
                for (std::size_t j = 0; j < cell.gcm.absorbingPGs.size(); ++j)
                    sum += cell.gcm.absorptionProbabilities[j] * cell.gcm.absorptionTimes[j];
                cell.gcm.expectedAbsorptionTime = sum;
            }
        }
    }
}

// Holds a factory instead of a finished GCM, so each test begins with an untouched object.
struct RealGrid {
    const char* name;
    std::function<GCM()> make;
    unsigned long long mergePasses;  // merging lets absorbing cells share a group
};

// GoogleTest finds this by its name and uses it in failure messages; without it the parameter
// would be shown as raw bytes.
void PrintTo(const RealGrid& grid, std::ostream* os)
{
    *os << grid.name;
}

class GcmTagging : public testing::TestWithParam<RealGrid> {};

TEST_P(GcmTagging, MatchesTheScanPerAbsorbingCell)
{
    GCM fast = GetParam().make();
    messagesOf([&] {
        fast.init();
        // The qualified call runs the base class's solve, so GCM's own steps, tagging included, do
        // not run yet and can be called one at a time.
        fast.SCM::solve();
        fast.mergeAdjacentPGs(GetParam().mergePasses);
        // Must follow the merging, because it records the group of each absorbing cell and the
        // tagging looks cells up by that number.
        fast.findAbsorbingCells();
    });
    ASSERT_GT(fast.numberOfPersistentGroups, 2u);
    if (GetParam().mergePasses > 0) {
        // Works on a sorted copy, where equal group numbers are neighbours, because the original
        // order pairs groups with absorbing cells. The check confirms that merging really made
        // some of them share a group.
        std::vector<unsigned long long> groups = fast.absorbingCellGroups;
        std::sort(groups.begin(), groups.end());
        EXPECT_NE(std::adjacent_find(groups.begin(), groups.end()), groups.end());
    }
    // The copy is taken before tagging, since tagging appends to the lists; both versions must
    // start from the same cells.
    GCM literal = fast;
    const std::string fastOut = messagesOf([&] { fast.findPersistentGroups(); });
    const std::string literalOut = messagesOf([&] { literalFindPersistentGroups(literal); });
    EXPECT_EQ(fastOut, literalOut);
    expectSameCells(fast, literal);
    // Guards against two results that agree because neither tagged anything.
    unsigned long long tagged = 0;
    for (const Cell& cell : fast.cellStateSpace.cells)
        tagged += cell.status == 4;
    EXPECT_GT(tagged, 0u);
}

// The models live at namespace scope because each GCM refers to its model by pointer, and the
// factories return GCMs that are used after the factory has ended.
FunctionSystem latticeModel(lattice);
NonlinearBrake brakeModel(1.0, 0.1, -5.0, 0.3, 1.0, 0.01, 0.1);

INSTANTIATE_TEST_SUITE_P(
    RealGrids, GcmTagging,
    testing::Values(RealGrid{"Lattice",
                             [] {
                                 // An edge of 7.5 / 15 = 0.5 and an odd cell count put a cell
                                 // centre at 0 and the others at multiples of 0.5, where lattice
                                 // has its points.
                                 return GCM(&latticeModel, {0.0, 0.0}, {7.5, 7.5}, {15u, 15u}, 3);
                             },
                             0},
                    RealGrid{"LatticeMerged",
                             [] {
                                 // The same grid as before, now with three merging passes, so the
                                 // two cases differ just in whether absorbing cells share groups.
                                 return GCM(&latticeModel, {0.0, 0.0}, {7.5, 7.5}, {15u, 15u}, 3);
                             },
                             3},
                    RealGrid{"Brake",
                             [] {
                                 // 3600 cells of a model from the library, as a contrast to the
                                 // constructed lattice.
                                 return GCM(&brakeModel, {0.0, 0.0}, {4.0, 4.0}, {60u, 60u}, 3);
                             },
                             0}),
    [](const testing::TestParamInfo<RealGrid>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tessara
