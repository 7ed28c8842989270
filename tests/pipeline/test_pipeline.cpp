// The pipeline on cell maps whose answer is known exactly: stages, cancel, plug-in mappers, and the sweep's continuation.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <armadillo>

#include <tessara/core/output.hpp>
#include <tessara/io/export.hpp>
#include <tessara/pipeline/pipeline.hpp>
#include <tessara/pipeline/sweep.hpp>

#include "fixtures.hpp"
#include "hdf5_contents.hpp"
#include "helpers.hpp"

namespace tessara {
namespace {

// Five cells in a row (indices 1..5 on [0,5] x [0,1]): 1 <-> 2 a 2-cycle,
// 3 -> 2, 4 leaves the box, 5 a fixed point. No periodic cells touch, so the
// merge joins nothing.
test::CellMapSystem fiveCells()
{
    test::CellMapSystem s(5, 1);
    s.next = {{1, 2}, {2, 1}, {3, 2}, {4, 0}, {5, 5}};
    return s;
}

Grid gridOf(const test::CellMapSystem& s)
{
    return Grid({s.p / 2.0, s.q / 2.0}, {double(s.p), double(s.q)}, {s.p, s.q});
}

RunInfo named(const char* model)
{
    RunInfo info;
    info.model = model;
    return info;
}

// The attractor stage: the Hénon map's cell cycles are one aperiodic attractor,
// through the registry's model (the mapper gets its system there) and through a
// local mapper; without a system the stage is skipped.
TEST(Pipeline, AttractorStageJudgesTheGroupsByTrueOrbits)
{
    AnalysisOptions options;
    options.attractors = true;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {200, 200});
    std::vector<std::string> stages;
    PipelineHooks hooks;
    hooks.stageDone = [&](const char* stage) { stages.emplace_back(stage); };
    const CellMapResult r = analyze("henon", {}, grid, options, hooks);
    EXPECT_EQ(stages, (std::vector<std::string>{"mapped", "solved", "merged", "attractors", "analysed"}));
    ASSERT_TRUE(r.attractors && r.basins);
    ASSERT_EQ(r.attractors->attractors.size(), 1u);
    EXPECT_EQ(r.attractors->attractors[0].kind, AttractorKind::aperiodic);
    EXPECT_EQ(r.basins->method, BasinMethod::orbit);

    const test::CellMapSystem system = fiveCells();
    Mapper noSystem = localMapper(system);
    noSystem.system = nullptr;
    const CellMapResult skipped = analyze(noSystem, gridOf(system), options, named("five"));
    EXPECT_FALSE(skipped.attractors || skipped.basins);
}

// The Hénon map's GCM at 200 x 200 cells, 3 x 3 samples: its attractor is a
// transient component that the discretisation leaks from. With the front
// ends' threshold it is a quasi-persistent group judged aperiodic by its true
// orbits; its escape rate is checked against a power iteration on its block of
// the transition matrix (and the largest eigenvalue of that block), its
// expected fraction against the cell centres' own orbits. The exact analysis sends everything to the sink and says so.
TEST(Pipeline, GcmGroupsCarryTheKindsOfTheirTrueOrbits)
{
    const ScopedMessageStream quiet(nullptr);
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {200, 200});
    AnalysisOptions options;
    options.method = Method::gcm;
    options.samples = 3;
    options.attractors = true;
    options.basins = BasinMethod::cellMap;
    options.markov.quasiPersistentThreshold = frontEndQuasiThreshold;
    const CellMapResult r = analyze("henon", {}, grid, options);
    ASSERT_TRUE(r.groupDynamics && r.markov && r.transitions);
    ASSERT_EQ(r.markov->quasiPersistentGroups().size(), 1u);
    ASSERT_EQ(r.groupDynamics->size(), 1u);
    const GroupDynamics& g = r.groupDynamics->front();
    EXPECT_EQ(g.persistence, TargetKind::QuasiPersistent);
    EXPECT_TRUE(g.attracting);
    EXPECT_EQ(g.kind, AttractorKind::aperiodic);
    EXPECT_EQ(g.chainPeriod, 1u);
    EXPECT_NEAR(g.lyapunov, 0.419, 0.03);  // the literature's 0.419

    const QuasiPersistentGroup& q = r.markov->quasiPersistentGroups().front();
    std::vector<long long> at(grid.cellCount() + 1, -1);
    for (std::size_t k = 0; k < q.cells.size(); ++k)
        at[q.cells[k]] = static_cast<long long>(k);
    // Left power iteration on the block: the mass kept per step tends to 1 - escape rate.
    std::vector<double> v(q.cells.size(), 1.0 / static_cast<double>(q.cells.size()));
    double kept = 0.0;
    for (int step = 0; step < 5000; ++step) {
        std::vector<double> w(v.size(), 0.0);
        for (std::size_t k = 0; k < q.cells.size(); ++k)
            for (std::uint64_t e = r.transitions->rowStart[q.cells[k]]; e < r.transitions->rowStart[q.cells[k] + 1]; ++e)
                if (at[r.transitions->column[e]] >= 0)
                    w[static_cast<std::size_t>(at[r.transitions->column[e]])] += v[k] * r.transitions->probability[e];
        kept = 0.0;
        for (double x : w)
            kept += x;
        for (std::size_t k = 0; k < w.size(); ++k)
            v[k] = w[k] / kept;
    }
    EXPECT_NEAR(q.escapeRate, 1.0 - kept, 1e-6 * q.escapeRate + 1e-12);
    // A dense eigenvalue solve of the block (NumPy) gives lambda = 0.99952754463013.
    EXPECT_NEAR(q.escapeRate, 4.7245537e-4, 1e-10);
    EXPECT_NEAR(q.expectedExitTime, 2116.6, 0.1);

    // The cell centres whose own orbits stay in the box for 1000 steps.
    std::uint64_t staying = 0;
    for (std::uint32_t c = 1; c <= grid.cellCount(); ++c) {
        double x[2];
        grid.cellCenter(c, x);
        bool inside = true;
        for (int step = 0; step < 1000 && inside; ++step) {
            const double next = 1.0 - 1.4 * x[0] * x[0] + x[1];
            x[1] = 0.3 * x[0];
            x[0] = next;
            inside = std::abs(x[0]) < 2.0 && std::abs(x[1]) < 2.0;
        }
        staying += inside ? 1u : 0u;
    }
    const double truth = static_cast<double>(staying) / static_cast<double>(grid.cellCount());
    ASSERT_EQ(r.table.quasiPersistentGroups.size(), 1u);
    const double fraction = r.table.quasiPersistentGroups[0].absorptionSum / static_cast<double>(grid.cellCount());
    EXPECT_NEAR(fraction, truth, 0.005) << "point-wise " << truth;
    // Its mass leaks to the sink alone.
    const std::vector<ExitShare>& exits = r.table.quasiPersistentGroups[0].exitDistribution;
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(static_cast<long long>(exits[0].group), r.markov->persistentGroupOf(0));
    EXPECT_NEAR(exits[0].probability, 1.0, 1e-12);
    const SweepRun run = sweepRun(r);
    ASSERT_EQ(run.attractors.size(), 1u);
    EXPECT_EQ(run.attractors[0].kind, "aperiodic");
    EXPECT_EQ(run.attractors[0].persistence, "quasi-persistent");
    EXPECT_TRUE(run.attractors[0].periods.empty());
    EXPECT_DOUBLE_EQ(run.attractors[0].basinFraction, fraction);

    options.markov.quasiPersistentThreshold = std::numeric_limits<double>::infinity();
    const CellMapResult exact = analyze("henon", {}, grid, options);
    ASSERT_TRUE(exact.groupDynamics && exact.attractors);
    EXPECT_TRUE(exact.groupDynamics->empty());
    bool warned = false;
    for (const std::string& w : exact.attractors->warnings)
        warned = warned || w.find("has no persistent or quasi-persistent group") != std::string::npos;
    EXPECT_TRUE(warned);
}

// The forced Duffing oscillator at f 0.25 on 80 x 80 cells, 3 x 3 samples:
// its attractor sits in a quasi-persistent group of some 500 cells that most
// of the mass enters (0.996 against about 0.74 for its basin by the cell
// centres' orbits) and that the chain leaves after some 180 steps, to both
// wells. The exit distribution against a dense eigenvector of the group's
// block and a sparse solve of the exact chain from the cells it escapes to;
// the warning says what the fraction is and where the mass ends.
TEST(Pipeline, AnOversizedQuasiPersistentGroupSaysWhereItsMassEnds)
{
    const ScopedMessageStream quiet(nullptr);
    const Grid grid({0.0, 0.0}, {4.4, 4.4}, {80, 80});
    AnalysisOptions options;
    options.method = Method::gcm;
    options.samples = 3;
    options.attractors = true;
    options.basins = BasinMethod::cellMap;
    options.markov.quasiPersistentThreshold = frontEndQuasiThreshold;
    const CellMapResult r = analyze("duffing", {{"f", 0.25}}, grid, options);
    ASSERT_TRUE(r.markov && r.transitions && r.attractors);
    ASSERT_EQ(r.table.quasiPersistentGroups.size(), 1u);
    const QuasiGroupRow& row = r.table.quasiPersistentGroups[0];
    const TransitionMatrix& P = *r.transitions;
    const MarkovAnalysis& m = *r.markov;
    const std::vector<unsigned long long>& cells = m.quasiPersistentGroups()[0].cells;
    ASSERT_GT(cells.size(), 300u);

    // Where each cell stands: its place in the group, in the downstream set or a persistent group.
    const std::size_t n = P.rowStart.size() - 1;
    std::vector<long long> inGroup(n, -1), downstream(n, -1);
    for (std::size_t k = 0; k < cells.size(); ++k)
        inGroup[cells[k]] = static_cast<long long>(k);
    std::vector<unsigned long long> order;
    const auto visit = [&](unsigned long long j) {
        if (inGroup[j] < 0 && downstream[j] < 0 && m.persistentGroupOf(j) < 0) {
            downstream[j] = static_cast<long long>(order.size());
            order.push_back(j);
        }
    };
    for (unsigned long long c : cells)
        for (std::uint64_t e = P.rowStart[c]; e < P.rowStart[c + 1]; ++e)
            visit(P.column[e]);
    for (std::size_t k = 0; k < order.size(); ++k)
        for (std::uint64_t e = P.rowStart[order[k]]; e < P.rowStart[order[k] + 1]; ++e)
            visit(P.column[e]);
    const std::size_t groups = m.persistentGroups().size();
    // The exact chain from the downstream cells: (I - Q) X = R by SuperLU.
    const arma::uword D = order.size();
    arma::sp_mat A(D, D);
    arma::mat R(D, groups, arma::fill::zeros);
    for (arma::uword k = 0; k < D; ++k) {
        A(k, k) += 1.0;
        for (std::uint64_t e = P.rowStart[order[k]]; e < P.rowStart[order[k] + 1]; ++e) {
            const unsigned long long j = P.column[e];
            ASSERT_LT(inGroup[j], 0) << "a downstream cell leads back into the group";
            if (downstream[j] >= 0)
                A(k, static_cast<arma::uword>(downstream[j])) -= P.probability[e];
            else
                R(k, static_cast<arma::uword>(m.persistentGroupOf(j))) += P.probability[e];
        }
    }
    const arma::mat X = D > 0 ? arma::mat(arma::spsolve(A, R)) : R;
    // The group's quasi-stationary distribution: the left eigenvector of its block.
    const arma::uword M = cells.size();
    arma::mat block(M, M, arma::fill::zeros);
    for (arma::uword k = 0; k < M; ++k)
        for (std::uint64_t e = P.rowStart[cells[k]]; e < P.rowStart[cells[k] + 1]; ++e)
            if (inGroup[P.column[e]] >= 0)
                block(k, static_cast<arma::uword>(inGroup[P.column[e]])) += P.probability[e];
    arma::cx_vec values;
    arma::cx_mat vectors;
    arma::eig_gen(values, vectors, block.t());
    const arma::uword top = arma::index_max(arma::real(values));
    arma::vec nu = arma::abs(arma::real(vectors.col(top)));
    nu /= arma::accu(nu);
    EXPECT_NEAR(row.escapeRate, 1.0 - values(top).real(), 1e-9 * row.escapeRate);
    arma::rowvec flow(groups, arma::fill::zeros);
    for (arma::uword k = 0; k < M; ++k)
        for (std::uint64_t e = P.rowStart[cells[k]]; e < P.rowStart[cells[k] + 1]; ++e) {
            const unsigned long long j = P.column[e];
            if (downstream[j] >= 0)
                flow += nu(k) * P.probability[e] * X.row(static_cast<arma::uword>(downstream[j]));
            else if (inGroup[j] < 0)
                flow(static_cast<arma::uword>(m.persistentGroupOf(j))) += nu(k) * P.probability[e];
        }
    flow /= arma::accu(flow);
    std::vector<double> shares(groups, 0.0);
    for (const ExitShare& e : row.exitDistribution)
        shares.at(e.group) = e.probability;
    std::size_t wells = 0;
    for (arma::uword g = 0; g < groups; ++g) {
        EXPECT_NEAR(shares[g], flow(g), 1e-9) << g;
        wells += flow(g) > 0.3 ? 1u : 0u;
    }
    EXPECT_EQ(wells, 2u) << "the mass leaks to both wells";

    const double fraction = row.absorptionSum / static_cast<double>(grid.cellCount());
    EXPECT_GT(fraction, 0.95);
    std::string warning;
    for (const std::string& w : r.attractors->warnings)
        if (w.find("quasi-persistent group 0") != std::string::npos)
            warning = w;
    EXPECT_NE(warning.find("is the mean probability of entering those cells and may overstate"), std::string::npos)
        << warning;
    EXPECT_NE(warning.find("a leak of the discretisation, and that mass ends in #"), std::string::npos) << warning;
}

// A slow drift out of the box: x' = x + 0.01, y' = y / 2. With cells 0.05
// wide each cell keeps most of its samples for a few steps, so a low threshold
// takes the cells along the drift for quasi-persistent groups. Their true
// orbits leave them for the sink: none is an attractor, and the second pass
// solves them as transient, so that every cell ends in the sink.
struct Drift : System {
    Drift() { dim = 2; }
    arma::Col<double> step(const arma::Col<double>& x) const override { return {x(0) + 0.01, 0.5 * x(1)}; }
};

TEST(Pipeline, QuasiPersistentCandidatesThatTrueOrbitsLeaveAreSolvedAsTransient)
{
    const ScopedMessageStream quiet(nullptr);
    const Drift drift;
    const Grid grid({0.5, 0.0}, {1.0, 1.0}, {20, 4});
    AnalysisOptions options;
    options.method = Method::gcm;
    options.samples = 4;
    options.markov.quasiPersistentThreshold = 2.0;
    options.basins = BasinMethod::cellMap;
    const CellMapResult unchecked = analyze(localMapper(drift), grid, options, named("drift"));
    EXPECT_FALSE(unchecked.groupDynamics);
    ASSERT_FALSE(unchecked.markov->quasiPersistentGroups().empty());

    options.attractors = true;
    const CellMapResult checked = analyze(localMapper(drift), grid, options, named("drift"));
    ASSERT_TRUE(checked.groupDynamics && checked.markov);
    EXPECT_TRUE(checked.markov->quasiPersistentGroups().empty());
    EXPECT_TRUE(checked.groupDynamics->empty());
    const long long sink = checked.markov->persistentGroupOf(0);
    for (unsigned long long c = 1; c <= grid.cellCount(); ++c)
        EXPECT_NEAR(checked.markov->absorptionProbability(c, static_cast<unsigned long long>(sink)), 1.0, 1e-12) << c;
}

TEST(Pipeline, TheSimpleMappingOfAKnownCellMap)
{
    const test::CellMapSystem system = fiveCells();
    const Grid grid = gridOf(system);
    std::vector<std::string> stages;
    PipelineHooks hooks;
    hooks.stageDone = [&](const char* stage) { stages.emplace_back(stage); };
    const CellMapResult r = analyze(localMapper(system), grid, AnalysisOptions{}, named("five"), hooks);

    EXPECT_EQ(stages, (std::vector<std::string>{"mapped", "solved", "merged", "analysed"}));
    EXPECT_EQ(r.image, (std::vector<std::uint32_t>{0, 2, 1, 2, 0, 5}));
    EXPECT_EQ(r.solution.group, (std::vector<std::uint32_t>{0, 1, 1, 1, 0, 2}));
    EXPECT_EQ(r.solution.step, (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 0}));
    EXPECT_EQ(r.info.model, "five");
    EXPECT_EQ(r.info.method, "SCM");
    EXPECT_EQ(r.info.samplesPerDim, 1u);
    EXPECT_EQ(r.info.mergePasses, 0u);
    EXPECT_FALSE(r.transitions || r.markov);

    const BasinTable& t = r.table;
    EXPECT_EQ(t.groups, 3u);
    EXPECT_EQ(t.sink.basinCells, 1u);
    EXPECT_DOUBLE_EQ(t.sink.basinFraction, 0.2);
    ASSERT_EQ(t.attractors.size(), 2u);
    EXPECT_EQ(t.attractors[0].periods, std::vector<std::uint32_t>{2});
    EXPECT_EQ(t.attractors[0].basinCells, 3u);
    EXPECT_EQ(t.attractors[0].centroid, (std::vector<double>{1.0, 0.5}));
    EXPECT_EQ(t.attractors[0].lower, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(t.attractors[0].upper, (std::vector<double>{2.0, 1.0}));
    EXPECT_EQ(t.attractors[1].periods, std::vector<std::uint32_t>{1});
    EXPECT_EQ(t.attractors[1].basinCells, 1u);
}

// Over the five cells: 1 <-> 2, 3 to 2 or 5 with probability 1/2 each, 4 to
// the sink, 5 to itself. Three persistent groups ({0}, {1, 2} of period 2,
// {5}); cell 3 is the one boundary cell, absorbed in one step.
TransitionMatrix splitChain()
{
    TransitionMatrix m;
    m.rowStart = {0, 1, 2, 3, 5, 6, 7};
    m.column = {0, 2, 1, 2, 5, 0, 5};
    m.probability = {1, 1, 1, 0.5, 0.5, 1, 1};
    return m;
}

TEST(Pipeline, AGeneralizedMappingFromAPluggedInMapper)
{
    const Grid grid = gridOf(fiveCells());
    unsigned calls = 0;
    Mapper mapper;
    mapper.transitions = [&](const Grid& g, std::uint32_t samples, const MapOptions&) {
        ++calls;
        EXPECT_EQ(g.cellCount(), 5u);
        EXPECT_EQ(samples, 3u);
        return splitChain();
    };
    AnalysisOptions options;
    options.method = Method::gcm;
    options.samples = 3;
    const CellMapResult r = analyze(mapper, grid, options, named("chain"));
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(r.info.method, "GCM");
    EXPECT_EQ(r.info.samplesPerDim, 3u);
    // The dominant map: cell 3 to the first of its most probable images.
    EXPECT_EQ(r.image, (std::vector<std::uint32_t>{0, 2, 1, 2, 0, 5}));
    ASSERT_TRUE(r.markov && r.transitions);
    EXPECT_EQ(r.markov->persistentGroups(),
              (std::vector<std::vector<unsigned long long>>{{0}, {1, 2}, {5}}));
    EXPECT_EQ(r.markov->periods(), (std::vector<unsigned long long>{1, 2, 1}));
    EXPECT_DOUBLE_EQ(r.markov->expectedAbsorptionTime(3), 1.0);

    const BasinTable& t = r.table;
    ASSERT_TRUE(t.markov);
    EXPECT_EQ(t.boundaryCells, 1u);
    ASSERT_EQ(t.persistentGroups.size(), 3u);
    const std::uint64_t mostProbable[] = {1, 3, 1};  // cell 3's tie goes to the smaller group
    const double absorbed[] = {1.0, 2.5, 1.5};
    const std::uint64_t boundary[] = {0, 1, 1};
    for (std::size_t g = 0; g < 3; ++g) {
        EXPECT_EQ(t.persistentGroups[g].mostProbableCells, mostProbable[g]) << g;
        EXPECT_DOUBLE_EQ(t.persistentGroups[g].absorptionSum, absorbed[g]) << g;
        EXPECT_EQ(t.persistentGroups[g].boundaryCells, boundary[g]) << g;
    }
    EXPECT_TRUE(t.persistentGroups[0].sink);

    // The attractors a run reports: the persistent groups but the sink's, each
    // with its expected fraction (the mean absorption probability) and, apart,
    // the share of cells whose most probable group it is.
    const SweepRun run = sweepRun(r);
    EXPECT_DOUBLE_EQ(run.sinkFraction, 0.2);
    EXPECT_DOUBLE_EQ(run.sinkMostProbable, 0.2);
    ASSERT_EQ(run.attractors.size(), 2u);
    EXPECT_EQ(run.attractors[0].number, 1u);
    EXPECT_EQ(run.attractors[0].kind, "persistent");
    EXPECT_EQ(run.attractors[0].cells, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(run.attractors[0].periods, std::vector<std::uint32_t>{2});
    EXPECT_DOUBLE_EQ(run.attractors[0].basinFraction, 2.5 / 5.0);
    EXPECT_DOUBLE_EQ(run.attractors[0].mostProbableFraction, 3.0 / 5.0);
    EXPECT_DOUBLE_EQ(run.attractors[1].basinFraction, 1.5 / 5.0);
    EXPECT_EQ(run.attractors[1].centroid, (std::vector<double>{4.5, 0.5}));
}

// A model that notes the threads that step it once the cell map is merged.
struct ThreadNotingHenon : System {
    ThreadNotingHenon() : model(makeModel("henon", {})) { dim = 2; }
    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        if (noting) {
            const std::lock_guard<std::mutex> guard(lock);
            threads.insert(std::this_thread::get_id());
        }
        return model->step(x);
    }
    std::unique_ptr<System> model;
    std::atomic<bool> noting{false};
    mutable std::mutex lock;
    mutable std::set<std::thread::id> threads;
};

// Mapper::systemThreads holds every stage that steps the system (orbits,
// orbit basins, the GCM groups' judging) to that many threads, the mapping
// not; the result is the one on all threads.
TEST(Pipeline, TheAttractorStageRunsOnTheSystemsThreads)
{
    const ScopedMessageStream quiet(nullptr);
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {100, 100});
    for (const Method method : {Method::scm, Method::gcm}) {
        AnalysisOptions options;
        options.method = method;
        options.samples = 2;
        options.markov.quasiPersistentThreshold = frontEndQuasiThreshold;  // the attractor is a candidate group
        options.attractors = true;
        options.threads = 4;
        ThreadNotingHenon model;
        PipelineHooks hooks;
        // After the mapping, which runs on the analysis' threads, to the basin table: the
        // judgement of the GCM groups after the Markov analysis, and the attractor stage.
        hooks.stageDone = [&](const char* stage) { model.noting = std::string(stage) != "analysed"; };
        const CellMapResult all = analyze(localMapper(model), grid, options, named("henon"), hooks);
        EXPECT_GT(model.threads.size(), 1u);

        model.threads.clear();
        Mapper mapper = localMapper(model);
        mapper.systemThreads = 1;
        const CellMapResult one = analyze(mapper, grid, options, named("henon"), hooks);
        EXPECT_EQ(model.threads.size(), 1u);
        ASSERT_TRUE(one.attractors && one.basins && all.attractors && all.basins);
        EXPECT_EQ(one.basins->label, all.basins->label);
        ASSERT_EQ(one.attractors->attractors.size(), all.attractors->attractors.size());
        EXPECT_EQ(one.attractors->attractors[0].cells, all.attractors->attractors[0].cells);
        EXPECT_EQ(one.groupDynamics.has_value() && !one.groupDynamics->empty(), method == Method::gcm);
    }
}

// A GCM run that lets its transitions go once analysed, writing them first,
// gives the results and the files of one that keeps them to the end: the
// same datasets, attributes and summary. Until finished the file has no name
// of its own, and a writer given up leaves nothing.
TEST(Pipeline, AGcmRunThatLetsItsTransitionsGoWritesTheSameFiles)
{
    const ScopedMessageStream quiet(nullptr);
    const test::TemporaryDirectory dir;
    const std::string kept = (dir.path() / "kept.h5").string();
    const std::string dropped = (dir.path() / "dropped.h5").string();
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {90, 80});
    AnalysisOptions options;
    options.method = Method::gcm;
    options.samples = 3;
    options.attractors = true;
    options.keepImage = false;
    options.markov.quasiPersistentThreshold = frontEndQuasiThreshold;
    const CellMapResult all = analyze("henon", {}, grid, options);
    ASSERT_TRUE(all.transitions && all.markov && all.groupDynamics);
    writeHdf5(kept, all);

    options.keepTransitions = false;
    std::optional<Hdf5TransitionsFirst> file;
    std::vector<std::string> stages;
    PipelineHooks hooks;
    hooks.stageDone = [&](const char* stage) { stages.emplace_back(stage); };
    hooks.transitionsMapped = [&](const TransitionMatrix& transitions) {
        EXPECT_EQ(stages, std::vector<std::string>{"mapped"});
        file.emplace(dropped, grid, transitions);
    };
    const CellMapResult lean = analyze("henon", {}, grid, options, hooks);
    EXPECT_EQ(stages, (std::vector<std::string>{"mapped", "markov", "solved", "merged", "attractors", "analysed"}));
    EXPECT_FALSE(lean.transitions);
    ASSERT_TRUE(file);
    EXPECT_FALSE(std::filesystem::exists(dropped));
    file->finish(lean);
    EXPECT_THROW(file->finish(lean), ExportError);

    EXPECT_EQ(lean.solution.group, all.solution.group);
    EXPECT_EQ(lean.solution.step, all.solution.step);
    EXPECT_EQ(summaryJson(lean), summaryJson(all));
    const std::map<std::string, std::string> a = test::hdf5Contents(kept), b = test::hdf5Contents(dropped);
    ASSERT_TRUE(a.count("transitions/probability") && a.count("absorption/probability") && a.count("attractor"));
    EXPECT_EQ(a.size(), b.size());
    for (const auto& [name, contents] : a)
        EXPECT_TRUE(b.count(name) && b.at(name) == contents) << name;

    // A file without the transitions, written in two steps all the same.
    Hdf5Options without;
    without.datasets.transitions = false;
    writeHdf5((dir.path() / "kept-without.h5").string(), all, without);
    Hdf5TransitionsFirst((dir.path() / "without.h5").string(), grid, *all.transitions, without).finish(lean);
    const std::map<std::string, std::string> c = test::hdf5Contents((dir.path() / "kept-without.h5").string());
    EXPECT_FALSE(c.count("transitions/probability"));
    EXPECT_TRUE(c == test::hdf5Contents((dir.path() / "without.h5").string()));

    std::optional<Hdf5TransitionsFirst> givenUp;
    givenUp.emplace((dir.path() / "given-up.h5").string(), grid, *all.transitions);
    givenUp.reset();
    EXPECT_EQ(test::listing(dir.path()),
              (std::vector<std::string>{"dropped.h5", "kept-without.h5", "kept.h5", "without.h5"}));
    EXPECT_THROW(Hdf5TransitionsFirst((dir.path() / "wrong.h5").string(), Grid({0.0}, {1.0}, {5}), *all.transitions),
                 ExportError);
}

TEST(Pipeline, CancelStopsAtTheStageItIsAskedAt)
{
    const test::CellMapSystem system = fiveCells();
    const Grid grid = gridOf(system);
    for (const std::string stop : {"mapping", "mapped", "solved", "merged", "analysed"}) {
        SCOPED_TRACE(stop);
        std::vector<std::string> stages;
        PipelineHooks hooks;
        bool stopping = stop == "mapping";
        hooks.keepGoing = [&] { return !stopping; };
        hooks.stageDone = [&](const char* stage) {
            stages.emplace_back(stage);
            stopping = stopping || stop == stage;
        };
        EXPECT_THROW(analyze(localMapper(system), grid, AnalysisOptions{}, named("five"), hooks), Cancelled);
        EXPECT_EQ(stages.empty() ? "mapping" : stages.back(), stop);
    }
    PipelineHooks refusing;
    refusing.progress = [](std::uint64_t, std::uint64_t) { return false; };
    EXPECT_THROW(analyze(localMapper(system), grid, AnalysisOptions{}, named("five"), refusing), Cancelled);
}

TEST(Pipeline, MergePassesAndModelsByName)
{
    // Two fixed points side by side: the merge joins them in one pass.
    test::CellMapSystem system(3, 1);
    system.next = {{1, 1}, {2, 2}, {3, 0}};
    const Grid grid = gridOf(system);
    AnalysisOptions options;
    EXPECT_EQ(analyze(localMapper(system), grid, options, named("two")).table.attractors.size(), 1u);
    options.mergeUntilDone = false;
    EXPECT_EQ(analyze(localMapper(system), grid, options, named("two")).table.attractors.size(), 2u);
    options.mergePasses = 1;
    const CellMapResult merged = analyze(localMapper(system), grid, options, named("two"));
    EXPECT_EQ(merged.table.attractors.size(), 1u);
    EXPECT_EQ(merged.info.mergePasses, 1u);

    // A built-in model records every parameter in its order, defaults for those not given.
    const RunInfo info = modelRunInfo("henon", {{"b", 0.2}});
    EXPECT_EQ(info.parameters, (std::vector<std::pair<std::string, double>>{{"a", 1.4}, {"b", 0.2}}));
    EXPECT_EQ(info.variables, (std::vector<std::string>{"x", "y"}));
    EXPECT_THROW(modelRunInfo("nosuch", {}), std::invalid_argument);
    EXPECT_THROW(modelRunInfo("henon", {{"c", 1}}), std::invalid_argument);
    AnalysisOptions gcm;
    gcm.method = Method::gcm;
    EXPECT_THROW(analyze(Mapper{}, grid, gcm, named("none")), std::invalid_argument);
}

SweepAttractor attractor(std::uint32_t number, std::vector<std::uint32_t> cells, std::vector<double> centroid,
                         double fraction)
{
    SweepAttractor a;
    a.number = number;
    a.cells = std::move(cells);
    a.centroid = std::move(centroid);
    a.basinFraction = fraction;
    return a;
}

TEST(Sweep, AttractorsKeepTheirIdsFromRunToRun)
{
    // In the box [0, 10]^2: A and B in the first run; in the second B moved
    // (it shares a cell), A moved a little (nearest centroid), C is new and far.
    std::vector<SweepRun> runs(3);
    runs[0].attractors = {attractor(1, {1, 2}, {1, 1}, 0.5), attractor(2, {50, 51}, {6, 6}, 0.25)};
    runs[1].attractors = {attractor(1, {51, 52}, {6.5, 6}, 0.375), attractor(2, {5}, {1.5, 1}, 0.5),
                          attractor(3, {90}, {9, 1}, 0.125)};
    runs[2].attractors = {attractor(1, {90}, {9, 1}, 1.0)};
    const ContinuedSweep sweep = continueSweep(runs, {5, 5}, {10, 10});
    ASSERT_EQ(sweep.ids.size(), 3u);
    EXPECT_EQ(sweep.ids[0], (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(sweep.ids[1], (std::vector<std::uint32_t>{2, 1, 3}));
    EXPECT_EQ(sweep.ids[2], std::vector<std::uint32_t>{3});
    EXPECT_EQ(sweep.fractions.at(1), (std::vector<double>{0.5, 0.5, 0}));
    EXPECT_EQ(sweep.fractions.at(2), (std::vector<double>{0.25, 0.375, 0}));
    EXPECT_EQ(sweep.fractions.at(3), (std::vector<double>{0, 0.125, 1.0}));
    EXPECT_TRUE(continueSweep({}, {5, 5}, {10, 10}).ids.empty());
}

}  // namespace
}  // namespace tessara
