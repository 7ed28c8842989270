// The attractors of a sweep's runs, and their continuation from run to run.
#include <tessara/pipeline/sweep.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include <tessara/analysis/continuation.hpp>

namespace tessara {

namespace {

// An attractor of a run: its number, its cells sorted and their centroid
// (the sum's order fixes its last bits).
SweepAttractor footprint(const Grid& grid, std::uint32_t number, std::vector<std::uint32_t> cells)
{
    SweepAttractor a;
    a.number = number;
    a.cells = std::move(cells);
    std::sort(a.cells.begin(), a.cells.end());
    a.centroid = cellCentroid(grid, a.cells);
    return a;
}

}  // namespace

// Picks the richest result the run holds: the Markov analysis first, then attractors with their
// basins, and otherwise the basin table with the periodic cells of the solution.
SweepRun sweepRun(const CellMapResult& r)
{
    if (r.markov) {
        std::vector<std::vector<std::uint32_t>> groups;
        // The position in `groups` must stay the persistent group's index, because the overload
        // looks cells up by the ids in the table.
        for (const std::vector<unsigned long long>& g : r.markov->persistentGroups())
            groups.emplace_back(g.begin(), g.end());
        SweepRun run = sweepRun(r.grid, r.table, groups);
        // Quasi-persistent groups follow, numbered after the persistent ones.
        const MarkovAnalysis& markov = *r.markov;
        const double cells = static_cast<double>(r.table.gridCells);
        // Each cell adds its probability of ending in a quasi-persistent group, so on 1000 grid
        // cells, 100 cells at 1 and 200 at 0.5 give a fraction of 0.2. Cell 0 is not summed.
        std::vector<double> quasiSum(markov.quasiPersistentGroups().size(), 0.0);
        for (unsigned long long c = 1; c < markov.cellCount(); ++c)
            for (const AbsorptionEntry& e : markov.absorption(c))
                if (e.kind == TargetKind::QuasiPersistent)
                    quasiSum[e.group] += e.probability;
        for (std::size_t q = 0; q < markov.quasiPersistentGroups().size(); ++q) {
            const QuasiPersistentGroup& g = markov.quasiPersistentGroups()[q];
            // The offset counts the sink's group too, although the sink is no entry in
            // `run.attractors`, so numbers can have a gap and differ from positions.
            SweepAttractor a = footprint(r.grid, static_cast<std::uint32_t>(markov.persistentGroups().size() + q),
                                         std::vector<std::uint32_t>(g.cells.begin(), g.cells.end()));
            a.kind = "quasi-persistent";
            a.persistence = a.kind;
            a.chainPeriod = g.period;
            a.periods = {static_cast<std::uint32_t>(g.period)};
            a.attractorCells = g.cells.size();
            a.basinFraction = quasiSum[q] / cells;
            a.escapeRate = g.escapeRate;
            a.expectedExitTime = g.expectedExitTime;
            run.attractors.push_back(std::move(a));
        }
        // Entries are paired by position alone, so the dynamics must list the groups in the order
        // of `run.attractors`. Without dynamics, or with another count, the chain's kinds and
        // periods stay.
        if (r.groupDynamics && r.groupDynamics->size() == run.attractors.size())
            for (std::size_t k = 0; k < run.attractors.size(); ++k) {
                const GroupDynamics& g = (*r.groupDynamics)[k];
                SweepAttractor& a = run.attractors[k];
                // Only `kind` is replaced by the verdict of the orbits; `persistence` and
                // `chainPeriod` keep what the chain said.
                a.kind = kindName(g);
                a.neutral = g.attracting && g.kind != AttractorKind::aperiodic && isNeutral(g.orbit);
                a.periods.clear();
                // An attracting aperiodic group ends with no periods, as does one whose orbit has
                // period 0. A group that does not attract keeps its orbit's period whatever its
                // kind.
                if (g.orbit.period != 0 && !(g.attracting && g.kind == AttractorKind::aperiodic))
                    a.periods = {g.orbit.period};
            }
        return run;
    }
    // Both are needed: the attractors supply ids, cells and orbits, the basins supply the
    // fractions looked up by those ids.
    if (!r.attractors || !r.basins)
        return sweepRun(r.grid, r.table, r.solution.periodicCells);
    const Basins& b = *r.basins;
    SweepRun run;
    // Entry 0 of the fractions belongs to the sink and the others are found by attractor id; at()
    // throws if one is absent.
    run.sinkFraction = b.fractions.at(0).fraction;
    run.sinkLower = b.fractions.at(0).lower;
    run.sinkUpper = b.fractions.at(0).upper;
    run.sinkError95 = b.fractions.at(0).error95;
    for (const Attractor& x : r.attractors->attractors) {
        SweepAttractor a = footprint(r.grid, x.id, x.cells);
        a.kind = kindName(x.kind);
        if (x.kind != AttractorKind::aperiodic) {
            a.periods = {x.orbit.period};
            a.neutral = isNeutral(x.orbit);
        }
        a.attractorCells = x.cells.size();
        const BasinFraction& f = b.fractions.at(x.id);
        a.basinFraction = f.fraction;
        a.lower = f.lower;
        a.upper = f.upper;
        a.error95 = f.error95;
        run.attractors.push_back(std::move(a));
    }
    return run;
}

SweepRun sweepRun(const Grid& grid, const BasinTable& table, const std::vector<std::vector<std::uint32_t>>& groupCells)
{
    const double cells = static_cast<double>(table.gridCells);
    // The lambda returns the group by value, so footprint can sort its own copy while `groupCells`
    // stays as it was. With three groups, ids 0 to 2 pass and 3 throws.
    const auto members = [&](std::uint32_t group) {
        if (group >= groupCells.size())
            throw std::invalid_argument("sweepRun: the basin table names group " + std::to_string(group) +
                                        ", the cells are of " + std::to_string(groupCells.size()) + " groups");
        return groupCells[group];
    };
    const auto attractor = [&](std::uint32_t number) { return footprint(grid, number, members(number)); };
    SweepRun run;
    if (table.markov) {
        // The expected fraction: the absorption probability summed over the cells, not a count of cells.
        for (const PersistentGroupRow& p : table.persistentGroups) {
            // The sink gives only its fractions; its cells are never looked up.
            if (p.sink) {
                run.sinkFraction = p.absorptionSum / cells;
                run.sinkMostProbable = static_cast<double>(p.mostProbableCells) / cells;
                continue;
            }
            SweepAttractor a = attractor(p.id);
            a.kind = "persistent";
            a.persistence = a.kind;
            a.chainPeriod = p.period;
            a.periods = {static_cast<std::uint32_t>(p.period)};
            a.attractorCells = p.size;
            a.basinFraction = p.absorptionSum / cells;
            // This counts whole cells, unlike the expected fraction above: if 40 of 100 cells
            // reach the group with probability 0.6 as their likeliest target and no others reach
            // it, the two are 0.4 and 0.24.
            a.mostProbableFraction = static_cast<double>(p.mostProbableCells) / cells;
            run.attractors.push_back(std::move(a));
        }
        return run;
    }
    run.sinkFraction = table.sink.basinFraction;
    for (const AttractorRow& row : table.attractors) {
        SweepAttractor a = attractor(row.id);
        a.periods = row.periods;
        a.attractorCells = row.periodicCells;
        a.basinFraction = row.basinFraction;
        run.attractors.push_back(std::move(a));
    }
    return run;
}

// Gives the attractors of successive runs ids that persist along the sweep, and collects a basin
// fraction per id and run. Each run is matched against the one directly before it, so the order of
// `runs` matters; for the first run there is nothing to match.
ContinuedSweep continueSweep(const std::vector<SweepRun>& runs, const std::vector<double>& center,
                             const std::vector<double>& width, double maxCentroidDistance)
{
    ContinuedSweep sweep;
    std::vector<AttractorFootprint> previous;
    std::vector<std::uint32_t> previousIds;
    std::uint32_t nextId = 1;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        std::vector<AttractorFootprint> current;
        for (const SweepAttractor& a : runs[r].attractors)
            current.push_back(attractorFootprint(a.cells, a.centroid, center, width));
        std::vector<std::uint32_t> ids = continueAttractors(previous, previousIds, current, nextId, maxCentroidDistance);
        for (std::size_t k = 0; k < ids.size(); ++k) {
            std::vector<double>& f = sweep.fractions[ids[k]];
            // Every id gets one slot per run, zero where it does not occur: an id found only in
            // the third of four runs with 0.3 holds 0, 0, 0.3, 0. Later calls leave the size
            // alone.
            f.resize(runs.size(), 0.0);
            // Adding rather than assigning keeps the whole share when attractors of one run carry
            // the same id: 0.2 and 0.1 give 0.3.
            f[r] += runs[r].attractors[k].basinFraction;
        }
        previous = std::move(current);
        // Copied before the next line moves `ids` away, since the next run still has to be matched
        // against them.
        previousIds = ids;
        sweep.ids.push_back(std::move(ids));
    }
    return sweep;
}

}  // namespace tessara
