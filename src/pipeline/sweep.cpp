// The attractors of a sweep's runs, and their continuation from run to run.
#include <tessara/pipeline/sweep.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include <tessara/analysis/continuation.hpp>

namespace tessara {

SweepRun sweepRun(const CellMapResult& r)
{
    if (!r.markov)
        return sweepRun(r.grid, r.table, r.solution.periodicCells);
    std::vector<std::vector<std::uint32_t>> groups;
    for (const std::vector<unsigned long long>& g : r.markov->persistentGroups)
        groups.emplace_back(g.begin(), g.end());
    return sweepRun(r.grid, r.table, groups);
}

SweepRun sweepRun(const Grid& grid, const BasinTable& table, const std::vector<std::vector<std::uint32_t>>& groupCells)
{
    const double cells = static_cast<double>(table.gridCells);
    const auto members = [&](std::uint32_t group) {
        if (group >= groupCells.size())
            throw std::invalid_argument("sweepRun: the basin table names group " + std::to_string(group) +
                                        ", the cells are of " + std::to_string(groupCells.size()) + " groups");
        return groupCells[group];
    };
    // The centroid of the sorted cells: the sum's order fixes its last bits.
    const auto attractor = [&](std::uint32_t number) {
        SweepAttractor a;
        a.number = number;
        a.cells = members(number);
        std::sort(a.cells.begin(), a.cells.end());
        a.centroid = cellCentroid(grid, a.cells);
        return a;
    };
    SweepRun run;
    if (table.markov) {
        std::uint64_t sinkCells = 0;
        for (const PersistentGroupRow& p : table.persistentGroups) {
            if (p.sink) {
                sinkCells = p.mostProbableCells;
                continue;
            }
            SweepAttractor a = attractor(p.id);
            a.periods = {static_cast<std::uint32_t>(p.period)};
            a.attractorCells = p.size;
            a.basinFraction = static_cast<double>(p.mostProbableCells) / cells;
            run.attractors.push_back(std::move(a));
        }
        run.sinkFraction = static_cast<double>(sinkCells) / cells;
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
            f.resize(runs.size(), 0.0);
            f[r] += runs[r].attractors[k].basinFraction;
        }
        previous = std::move(current);
        previousIds = ids;
        sweep.ids.push_back(std::move(ids));
    }
    return sweep;
}

}  // namespace tessara
