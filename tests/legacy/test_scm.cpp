// Simple cell mapping: periodic groups, step numbers, and the merging of adjacent groups.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <tessara/legacy/scm.hpp>
#include <tessara/models/brake.hpp>
#include "fixtures.hpp"
#include "helpers.hpp"

namespace tessara {
namespace {

using test::messagesOf;

using Indices = std::vector<unsigned long long>;

// Runs init and solve with their output swallowed. The model's next table must be filled before
// the call, and the model must outlive the result, which was built on its address.
SCM solved(test::CellMapSystem& model)
{
    SCM scm(&model, model.center(), model.width(), model.cells());
    messagesOf([&] {
        scm.init();
        scm.solve();
    });
    return scm;
}

// What holds after solve, and again after every merge pass.
void expectGroupInvariants(const SCM& scm)
{
    // A failed ASSERT returns from this helper but not from the calling test. The first ones keep
    // the loops below from indexing lists that are too short.
    const std::vector<Cell>& cells = scm.cellStateSpace.cells;
    ASSERT_EQ(scm.periodicity.size(), scm.numberOfPGs);
    ASSERT_EQ(scm.periodicGroups.size(), scm.numberOfPGs);
    ASSERT_GE(scm.numberOfPGs, 1u);
    // Group 0 is the sink alone, and merging must not add to it.
    EXPECT_EQ(scm.periodicGroups[0], Indices{0});
    std::vector<char> listed(cells.size(), 0);
    for (unsigned long long g = 0; g < scm.numberOfPGs; ++g) {
        EXPECT_EQ(scm.periodicGroups[g].size(), scm.periodicity[g]) << g;
        for (unsigned long long k : scm.periodicGroups[g]) {
            EXPECT_EQ(cells[k].group, g) << k;
            listed[k] = 1;
        }
    }
    for (const Cell& cell : cells) {
        SCOPED_TRACE("cell " + std::to_string(cell.index));
        EXPECT_EQ(cell.status, 2);
        EXPECT_LT(cell.group, scm.numberOfPGs);
        // Step 0 marks exactly the cells listed in a periodic group, so a cell missing from its
        // list fails here just as a wrongly listed one does.
        EXPECT_EQ(cell.stepNumber == 0, listed[cell.index] == 1);
        const Cell& image = cells[cell.image];
        EXPECT_EQ(image.group, cell.group);
        // An image lies one step nearer to the cycle and in the same group, which makes the step
        // number the distance to the periodic cells. The test for 0 keeps the unsigned subtraction
        // from wrapping.
        EXPECT_EQ(image.stepNumber, cell.stepNumber == 0 ? 0 : cell.stepNumber - 1);
    }
}

TEST(SCMSolve, NumbersGroupsInDiscoveryOrderAndCountsSteps)
{
    const struct {
        const char* what;
        unsigned int p, q;
        // Maps a cell index to its image; a cell left out goes to the sink, cell 0. In the second
        // case the walk from cell 1 passes 2, 3 and 4 and returns to 3. The group is listed from
        // the last cell walked, so {4, 3}, and cells 2, 1 and 5 get steps 1, 2 and 3.
        std::map<unsigned long long, unsigned long long> next;
        std::vector<Indices> groups;
        Indices periods, group, step;
    } cases[] = {
        {"every cell into the sink", 3, 2, {}, {{0}}, {1}, {0, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 1, 1, 1}},
        // a -> b -> c -> d -> c, then e -> a, and a cell that is its own image.
        {"chain into a 2-cycle",
         3,
         2,
         {{1, 2}, {2, 3}, {3, 4}, {4, 3}, {5, 1}, {6, 6}},
         {{0}, {4, 3}, {6}},
         {1, 2, 1},
         {0, 1, 1, 1, 1, 1, 2},
         {0, 2, 1, 0, 0, 3, 0}},
        {"cycle closed on the first cell, entered later",
         2,
         2,
         {{1, 3}, {2, 4}, {3, 1}, {4, 3}},
         {{0}, {3, 1}},
         {1, 2},
         {0, 1, 1, 1, 1},
         {0, 0, 2, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::CellMapSystem model(c.p, c.q);
        model.next = c.next;
        SCM scm(&model, model.center(), model.width(), model.cells());
        // The sink is counted too, so a 3 x 2 grid has 7 cells.
        const unsigned long long total = c.p * c.q + 1;
        bool result = false;
        EXPECT_EQ(messagesOf([&] {
                      scm.init();
                      result = scm.solve();
                  }),
                  "Initializing cell state space with " + std::to_string(total) +
                      " cells.\nCellMode::SCM\nSCM initialization finished\nExecuting SCM analysis...\n"
                      "Number of PGs: " +
                      std::to_string(c.groups.size()) + "\n");
        EXPECT_TRUE(result);
        EXPECT_EQ(scm.totalCells, total);
        EXPECT_EQ(scm.numberOfPGs, c.groups.size());
        EXPECT_EQ(scm.periodicGroups, c.groups);
        EXPECT_EQ(scm.periodicity, c.periods);
        for (unsigned long long k = 0; k < total; ++k) {
            EXPECT_EQ(scm.cellStateSpace.cells[k].group, c.group[k]) << k;
            EXPECT_EQ(scm.cellStateSpace.cells[k].stepNumber, c.step[k]) << k;
        }
        expectGroupInvariants(scm);

        // A second solve without init finds the cells already finished. It must still print the
        // number of groups but add no group and change no record.
        const std::vector<Cell> before = scm.cellStateSpace.cells;
        EXPECT_EQ(messagesOf([&] { scm.solve(); }),
                  "Executing SCM analysis...\nNumber of PGs: " + std::to_string(c.groups.size()) + "\n");
        test::expectSameCells(scm.cellStateSpace.cells, before);
        EXPECT_EQ(scm.periodicGroups, c.groups);
    }
}

TEST(SCMSolve, SkipsCellsWithAForeignMark)
{
    test::CellMapSystem model(3, 2);
    model.next = {{1, 2}, {2, 3}, {3, 4}, {4, 3}, {5, 1}, {6, 6}};
    SCM scm = solved(model);
    // The solved records have status 2. Each of these two altered marks costs one message, and the
    // cells keep their mark, group and step, since the snapshot is taken after the change.
    scm.cellStateSpace.cells[2].status = 4;
    scm.cellStateSpace.cells[5].status = 1;
    const std::vector<Cell> before = scm.cellStateSpace.cells;
    bool result = false;
    EXPECT_EQ(
        messagesOf([&] { result = scm.solve(); }),
        "Executing SCM analysis...\nThis should not happen!\nThis should not happen!\nNumber of PGs: 3\n");
    EXPECT_TRUE(result);
    test::expectSameCells(scm.cellStateSpace.cells, before);
}

TEST(SCMSolve, RefusesAGridWithoutRecords)
{
    test::CellMapSystem model(3, 2);
    SCM fresh(&model, model.center(), model.width(), model.cells());
    // The centre has three entries where the model has two dimensions. init then prints nothing
    // and leaves the grid without records, although the cell count is already 7.
    SCM failed(&model, {1.5, 1.0, 0.0}, model.width(), model.cells());
    EXPECT_EQ(messagesOf([&] { failed.init(); }), "");
    EXPECT_EQ(failed.totalCells, 7u);
    for (SCM* scm : {&fresh, &failed}) {
        // Starts out true so that the false expected below has to come from solve. The single line
        // of output also shows that the merge returns silently when there are no groups.
        bool result = true;
        EXPECT_EQ(messagesOf([&] {
                      result = scm->solve();
                      scm->mergeAdjacentPGs(3);
                  }),
                  "Cell state space is not initialized!\n");
        EXPECT_FALSE(result);
        EXPECT_EQ(scm->numberOfPGs, 0u);
        EXPECT_TRUE(scm->periodicGroups.empty());
        EXPECT_TRUE(scm->periodicity.empty());
    }
}

TEST(SCMSolve, HenonGridKeepsTheInvariants)
{
    test::HenonSystem model;
    SCM scm(&model, {0.0, 0.0}, {3.0, 1.0}, {120u, 80u});
    messagesOf([&] {
        scm.init();
        scm.solve();
    });
    // One group is always the sink, so two or more mean that the map has periodic cells inside the
    // grid.
    EXPECT_GE(scm.numberOfPGs, 2u);
    expectGroupInvariants(scm);
}

// Builds the text of one merge pass from the groups as they are after that pass. For {{0}, {1, 6}}
// it states 2 groups and, for group 1, 2 cells = periodicity 2.
std::string report(const std::vector<Indices>& groups)
{
    std::string text = "Merging adjacent PGs, number of PGs: " + std::to_string(groups.size()) + "\n";
    for (std::size_t k = 0; k < groups.size(); ++k)
        text += "Group " + std::to_string(k) + " has " + std::to_string(groups[k].size()) +
                " cells = periodicity " + std::to_string(groups[k].size()) + "\n";
    return text;
}

// init maps every cell afresh and forgets the groups of an earlier solve (and
// merge): init, solve, init, solve ends as one init and solve does.
TEST(SCMInit, ASecondInitStartsTheGroupsAfresh)
{
    NonlinearBrake model(1.0, 0.1, 2.0, 0.3, 1.0, 0.01, 0.1);
    const arma::Col<double> center{0.0, 0.0}, width{4.0, 4.0};
    const arma::Col<unsigned int> cells{61u, 47u};
    SCM once(&model, center, width, cells);
    const std::string onceOutput = messagesOf([&] {
        once.init();
        once.solve();
    });
    ASSERT_GT(once.numberOfPGs, 2u);
    // With 0 passes the second init follows a plain solve, with 3 it follows merging that may have
    // renumbered groups. The check above for more than two groups gives the merge at least two
    // besides the sink.
    for (unsigned long long passes : {0ull, 3ull}) {
        SCOPED_TRACE(passes);
        SCM again(&model, center, width, cells);
        messagesOf([&] {
            again.init();
            again.solve();
            again.mergeAdjacentPGs(passes);
        });
        const std::string againOutput = messagesOf([&] {
            again.init();
            again.solve();
        });
        EXPECT_EQ(againOutput, onceOutput);
        EXPECT_EQ(again.numberOfPGs, once.numberOfPGs);
        EXPECT_EQ(again.periodicity, once.periodicity);
        EXPECT_EQ(again.periodicGroups, once.periodicGroups);
        EXPECT_EQ(again.totalCells, once.totalCells);
        test::expectSameCells(again.cellStateSpace.cells, once.cellStateSpace.cells);
        expectGroupInvariants(again);
    }
}

// Cells of a 4 x 4 grid that are their own images at (0, 0) and (1, 1), diagonal
// neighbours; (3, 3) maps onto (1, 1), every other cell into the sink.
TEST(SCMMerge, JoinsGroupsWhosePeriodicCellsTouchDiagonally)
{
    test::CellMapSystem model(4, 4);
    // In this grid (0, 0) is cell 1, (1, 1) cell 6 and (3, 3) cell 16.
    model.next = {{model.index(0, 0), model.index(0, 0)},
                  {model.index(1, 1), model.index(1, 1)},
                  {model.index(3, 3), model.index(1, 1)}};
    SCM scm = solved(model);
    ASSERT_EQ(scm.numberOfPGs, 3u);
    // The group with the higher number joins the lower one, and its cell is appended to the list.
    // Cell 16 changes from group 2 to group 1 with it but keeps its step number.
    const std::vector<Indices> merged{{0}, {1, 6}};
    EXPECT_EQ(messagesOf([&] { scm.mergeAdjacentPGs(1); }), report(merged));
    EXPECT_EQ(scm.periodicGroups, merged);
    EXPECT_EQ(scm.periodicity, (Indices{1, 2}));
    const Cell& transient = scm.cellStateSpace.cells[model.index(3, 3)];
    EXPECT_EQ(transient.group, 1u);
    EXPECT_EQ(transient.stepNumber, 1u);
    expectGroupInvariants(scm);
}

// On a 5 x 3 grid: group 1 is cell (0, 0), group 2 cell (4, 0), group 3 the
// 2-cycle (1, 1) <-> (3, 1), touching group 1 and group 2 diagonally; (2, 1) is a
// transient cell of group 2 lying between the two cells of group 3.
TEST(SCMMerge, ChainsAgainstTheNumberingNeedFurtherPasses)
{
    test::CellMapSystem model(5, 3);
    model.next = {{1, 1}, {5, 5}, {7, 9}, {9, 7}, {8, 5}};
    const std::vector<Indices> solvedGroups{{0}, {1}, {5}, {9, 7}};
    // The cells are 1, 5, 7 and 9, with 8 as the transient one. The first pass moves group 3 into
    // group 1, while cell 5, which touches cell 9, stays group 2. The second pass finds it next to
    // the enlarged group 1 and joins it, taking cell 8 along.
    const std::vector<Indices> firstPass{{0}, {1, 9, 7}, {5}};
    const std::vector<Indices> secondPass{{0}, {1, 9, 7, 5}};
    // No passes print nothing, whereas a pass that finds nothing left to join still prints its
    // report, as the third one does here.
    const struct {
        unsigned long long passes;
        std::vector<Indices> groups;
        std::string output;
        unsigned long long groupOf8;
    } cases[] = {
        {0, solvedGroups, "", 2},
        {1, firstPass, report(firstPass), 2},
        {2, secondPass, report(firstPass) + report(secondPass), 1},
        {3, secondPass, report(firstPass) + report(secondPass) + report(secondPass), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passes);
        SCM scm = solved(model);
        ASSERT_EQ(scm.periodicGroups, solvedGroups);
        EXPECT_EQ(messagesOf([&] { scm.mergeAdjacentPGs(c.passes); }), c.output);
        EXPECT_EQ(scm.numberOfPGs, c.groups.size());
        EXPECT_EQ(scm.periodicGroups, c.groups);
        EXPECT_EQ(scm.cellStateSpace.cells[8].group, c.groupOf8);
        EXPECT_EQ(scm.cellStateSpace.cells[8].stepNumber, 1u);
        expectGroupInvariants(scm);
    }
}

// A 4 x 1 row: cells 1 and 4 are their own images, cell 2 maps onto 4 and cell 3
// into the sink, so group 2 touches group 1 only through its transient cell 2.
TEST(SCMMerge, TransientCellsDoNotJoinGroups)
{
    test::CellMapSystem model(4, 1);
    model.next = {{1, 1}, {2, 4}, {4, 4}};
    SCM scm = solved(model);
    const std::vector<Indices> groups{{0}, {1}, {4}};
    ASSERT_EQ(scm.periodicGroups, groups);
    const std::vector<Cell> before = scm.cellStateSpace.cells;
    // Both passes report the same three groups. Periodic cells 1 and 4 are three columns apart,
    // and adjacency counts between periodic cells alone.
    EXPECT_EQ(messagesOf([&] { scm.mergeAdjacentPGs(2); }), report(groups) + report(groups));
    EXPECT_EQ(scm.periodicGroups, groups);
    EXPECT_EQ(scm.periodicity, (Indices{1, 1, 1}));
    test::expectSameCells(scm.cellStateSpace.cells, before);
}

TEST(SCMMerge, HenonGridKeepsTheInvariants)
{
    test::HenonSystem model;
    SCM scm(&model, {0.0, 0.0}, {3.0, 1.0}, {120u, 80u});
    messagesOf([&] {
        scm.init();
        scm.solve();
        scm.mergeAdjacentPGs(3);
    });
    expectGroupInvariants(scm);
}

TEST(SCMThreads, BrakeAnalysisDoesNotDependOnTheThreadCount)
{
    NonlinearBrake brake(1.0, 0.1, 2.0, 0.3, 1.0, 0.01, 0.1);
    // Runs the full analysis with a given number of threads and returns the result with its
    // output. The setting stays in force after the call, so the caller has to restore it.
    const auto analysed = [&](int threads) {
        omp_set_num_threads(threads);
        SCM scm(&brake, {0.0, 0.0}, {4.0, 4.0}, {61u, 47u});
        const std::string output = messagesOf([&] {
            scm.init();
            scm.solve();
            scm.mergeAdjacentPGs(3);
        });
        return std::make_pair(std::move(scm), output);
    };
    // Read before the first run changes it, and put back at the end so that later tests in the
    // process get the usual thread count.
    const int all = omp_get_max_threads();
    const auto serial = analysed(1);
    EXPECT_GT(serial.first.periodicGroups.size(), 1u);
    // Taking at least 4 keeps the comparison parallel even on a machine with a single processor.
    // Group order, step numbers and printed text must all match the serial run.
    for (int threads : {3, std::max(all, 4)}) {
        SCOPED_TRACE(threads);
        const auto parallel = analysed(threads);
        EXPECT_EQ(parallel.second, serial.second);
        EXPECT_EQ(parallel.first.periodicGroups, serial.first.periodicGroups);
        EXPECT_EQ(parallel.first.periodicity, serial.first.periodicity);
        test::expectSameCells(parallel.first.cellStateSpace.cells, serial.first.cellStateSpace.cells);
    }
    omp_set_num_threads(all);
}

}  // namespace
}  // namespace tessara
