// The basin table of a solved cell map.
#include <tessara/analysis/results.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include <tessara/analysis/markov.hpp>

#include "core/geometry.hpp"
#include "core/grid_shape.hpp"

namespace tessara {

namespace {

// Turns a solved cell map into a table of its groups, with one row per attractor, and optionally
// adds the results of a Markov analysis. The solution is checked first, because the later steps
// index by group and cell without testing sizes again. Group sizes come from one counting pass
// over the grid cells, while extents and centroids come from the periodic cells alone. The Markov
// overload builds the plain table first and then fills in its own rows and sums. Cell index 0 is
// the sink throughout, so grid cells run from 1 to the grid's cell count.
void requireSolution(const Grid& grid, const CellMapSolution& s)
{
    const std::uint64_t n = static_cast<std::uint64_t>(grid.cellCount()) + 1;
    if (s.group.size() != n || s.step.size() != n)
        throw std::invalid_argument("basinTable: the solution has " + std::to_string(s.group.size()) +
                                    " cells, the grid " + std::to_string(n) + " (the sink included)");
    if (s.periodicity.empty() || s.periodicCells.size() != s.periodicity.size())
        throw std::invalid_argument("basinTable: the solution has no groups, or periodicity and periodicCells differ");
    if (s.group[0] != 0)
        throw std::invalid_argument("basinTable: the sink is not in group 0");
}

// Cells per group, counted on all threads for large grids (below some 16
// million cells, waking the threads costs more than the count) with few
// enough groups for a count array per thread.
std::vector<std::uint64_t> groupSizes(const std::vector<std::uint32_t>& group, std::size_t groups)
{
    std::vector<std::uint64_t> sizes(groups, 0);
    const std::int64_t n = static_cast<std::int64_t>(group.size());
    bool outOfRange = false;
    // With at most 65536 groups, a thread's count array of 8-byte entries stays within 512 KB.
    const bool parallel = n > (std::int64_t{1} << 24) && groups <= (1u << 16);
#pragma omp parallel if (parallel)
    {
        std::vector<std::uint64_t> local(groups, 0);
        // An exception must not leave a parallel region, so a bad group number only sets a flag
        // here and the throw waits until the threads have joined.
        bool bad = false;
#pragma omp for schedule(static) nowait
        // Starts at 1 so that the sink itself is not counted as part of group 0's basin.
        for (std::int64_t k = 1; k < n; ++k) {
            const std::uint32_t g = group[static_cast<std::size_t>(k)];
            if (g < groups)
                ++local[g];
            else
                bad = true;
        }
#pragma omp critical(tessaraBasinCounts)
        {
            // Threads add their counts one at a time. Because of the nowait, each does so as soon
            // as its share is done, and the end of the parallel region waits for the last.
            for (std::size_t g = 0; g < groups; ++g)
                sizes[g] += local[g];
            outOfRange = outOfRange || bad;
        }
    }
    if (outOfRange)
        throw std::invalid_argument("basinTable: a cell's group is past the solution's " + std::to_string(groups) +
                                    " groups");
    return sizes;
}

}  // namespace

std::vector<double> cellCentroid(const Grid& grid, const std::vector<std::uint32_t>& cells)
{
    std::vector<double> centroid(grid.dim(), 0.0);
    std::vector<double> centre(grid.dim());
    for (std::uint32_t c : cells) {
        grid.cellCenter(c, centre.data());
        for (std::size_t j = 0; j < grid.dim(); ++j)
            centroid[j] += centre[j];
    }
    // The divisor is at least 1, so an empty set gives the zero vector instead of NaN.
    for (double& c : centroid)
        c /= static_cast<double>(std::max<std::size_t>(1, cells.size()));
    return centroid;
}

BasinTable basinTable(const Grid& grid, const CellMapSolution& s)
{
    requireSolution(grid, s);
    const geometry::Shape shape = shapeOf(grid);
    const std::size_t d = shape.dim;
    const std::size_t K = s.periodicity.size();
    const std::vector<std::uint64_t> sizes = groupSizes(s.group, K);  // grid cells only

    BasinTable t;
    t.gridCells = grid.cellCount();
    t.groups = static_cast<std::uint32_t>(K);
    const double cells = static_cast<double>(t.gridCells);
    // These are the grid cells that end in the sink's group: 25 of 100 give a fraction of 0.25.
    // Each grid cell is counted in exactly one group, so the sink's and the attractors' fractions
    // add up to 1, apart from rounding.
    t.sink.basinCells = sizes[0];
    t.sink.basinFraction = static_cast<double>(sizes[0]) / cells;

    // A group may hold several cycles. With cycleGroup {1, 1, 2} and cyclePeriod {1, 3, 2}, group
    // 1 gets periods {1, 3} and group 2 gets {2}. Without usable cycle lists, each group gets its
    // single periodicity.
    const bool cycles = s.cyclePeriod.size() == s.cycleGroup.size() && !s.cyclePeriod.empty();
    std::vector<std::vector<std::uint32_t>> periods(K);
    if (cycles) {
        for (std::size_t c = 0; c < s.cyclePeriod.size(); ++c)
            if (s.cycleGroup[c] < K)
                periods[s.cycleGroup[c]].push_back(s.cyclePeriod[c]);
    } else {
        for (std::size_t g = 0; g < K; ++g)
            periods[g] = {s.periodicity[g]};
    }

    std::vector<std::uint32_t> coord(d);
    std::vector<double> centre(d);
    // K is at least 1 after requireSolution, so K - 1 cannot wrap around.
    t.attractors.reserve(K - 1);
    for (std::size_t g = 1; g < K; ++g) {
        AttractorRow row;
        row.id = static_cast<std::uint32_t>(g);
        row.periods = std::move(periods[g]);
        row.periodicCells = s.periodicCells[g].size();
        row.basinCells = sizes[g];
        row.basinFraction = static_cast<double>(sizes[g]) / cells;
        // Inverted infinite bounds let the first periodic cell set both ends; a group without
        // periodic cells keeps them.
        row.lower.assign(d, std::numeric_limits<double>::infinity());
        row.upper.assign(d, -std::numeric_limits<double>::infinity());
        for (std::uint32_t k : s.periodicCells[g]) {
            if (k == 0 || k > grid.cellCount())
                throw std::invalid_argument("basinTable: group " + std::to_string(g) + " lists cell " +
                                            std::to_string(k) + " as periodic");
            geometry::cellCenter(shape, k, coord.data(), centre.data());
            for (std::size_t j = 0; j < d; ++j) {
                // Half a cell on either side makes the box cover whole cells: a centre of 2.5 with
                // cell size 1 spans 2 to 3.
                row.lower[j] = std::min(row.lower[j], centre[j] - shape.cellSize[j] * 0.5);
                row.upper[j] = std::max(row.upper[j], centre[j] + shape.cellSize[j] * 0.5);
            }
        }
        row.centroid = cellCentroid(grid, s.periodicCells[g]);
        t.attractors.push_back(std::move(row));
    }
    return t;
}

BasinTable basinTable(const Grid& grid, const CellMapSolution& s, const MarkovAnalysis& markov)
{
    BasinTable t = basinTable(grid, s);
    const std::uint64_t n = static_cast<std::uint64_t>(grid.cellCount()) + 1;
    if (markov.cellCount() != n)
        throw std::invalid_argument("basinTable: the Markov analysis has " + std::to_string(markov.cellCount()) +
                                    " cells, the grid " + std::to_string(n) + " (the sink included)");
    const std::size_t P = markov.persistentGroups().size();
    t.markov = true;
    t.persistentGroups.resize(P);
    for (std::size_t g = 0; g < P; ++g) {
        PersistentGroupRow& row = t.persistentGroups[g];
        row.id = static_cast<std::uint32_t>(g);
        row.size = markov.persistentGroups()[g].size();
        row.period = g < markov.periods().size() ? markov.periods()[g] : 0;
        const std::vector<unsigned long long>& members = markov.persistentGroups()[g];
        row.sink = std::find(members.begin(), members.end(), 0ull) != members.end();
        // The sink is not a grid cell and is left out of the centroid. Dropping the first member
        // relies on cell 0 standing at the front of the group.
        const std::vector<std::uint32_t> gridCells(members.begin() + (row.sink ? 1 : 0), members.end());
        row.centroid = cellCentroid(grid, gridCells);
    }
    const std::vector<QuasiPersistentGroup>& quasi = markov.quasiPersistentGroups();
    std::vector<std::vector<ExitShare>> exits = finalExitDistributions(markov);
    t.quasiPersistentGroups.resize(quasi.size());
    for (std::size_t q = 0; q < quasi.size(); ++q) {
        QuasiGroupRow& row = t.quasiPersistentGroups[q];
        row.id = static_cast<std::uint32_t>(q);
        row.size = quasi[q].cells.size();
        row.period = quasi[q].period;
        row.escapeRate = quasi[q].escapeRate;
        row.expectedExitTime = quasi[q].expectedExitTime;
        row.exitDistribution = std::move(exits[q]);
        row.centroid = cellCentroid(grid, std::vector<std::uint32_t>(quasi[q].cells.begin(), quasi[q].cells.end()));
    }
    for (std::uint64_t k = 1; k < n; ++k) {
        const bool boundary = markov.domicileCount(k) > 1;
        if (boundary)
            ++t.boundaryCells;
        // Summing probabilities over the grid cells gives a fractional basin size: cells absorbed
        // with 0.25 and 0.75 add 1.0 to the group.
        for (const AbsorptionEntry& e : markov.absorption(k)) {
            if (e.kind == TargetKind::QuasiPersistent && e.group < quasi.size())
                t.quasiPersistentGroups[e.group].absorptionSum += e.probability;
            if (e.kind != TargetKind::Persistent || e.group >= P)
                continue;
            t.persistentGroups[e.group].absorptionSum += e.probability;
            // A boundary cell counts once in the table but again in each persistent group it can
            // reach, so the groups' counts may add up to more than the table's.
            if (boundary && e.probability > 0.0)
                ++t.persistentGroups[e.group].boundaryCells;
        }
        const long long best = markov.mostProbablePersistentGroup(k);
        // A negative or out-of-range answer adds the cell to no group's count.
        if (best >= 0 && static_cast<std::size_t>(best) < P)
            ++t.persistentGroups[static_cast<std::size_t>(best)].mostProbableCells;
    }
    return t;
}

}  // namespace tessara
