// Simple cell mapping: initialisation, the unravelling of the cell map, merging.
#include <tessara/legacy/scm.hpp>

#include <cstdint>

#include <tessara/core/output.hpp>

#include "core/cellmap_core.hpp"

namespace tessara {

SCM::SCM(System* system_, arma::Col<double> center_, arma::Col<double> width_,
         arma::Col<unsigned int> cellsPerDim_)
    : system(system_), center(std::move(center_)), width(std::move(width_)), cellsPerDim(std::move(cellsPerDim_))
{
}

void SCM::clearGroups()
{
    numberOfPGs = 0;
    periodicity.clear();
    periodicGroups.clear();
}

void SCM::init()
{
    // A new grid starts without the groups of an earlier solve.
    clearGroups();
    cellStateSpace = CellStateSpace(system, center, width, cellsPerDim);
    cellStateSpace.initializeCells(CellMode::SCM, 2);
    totalCells = cellStateSpace.totalCells;
}

namespace {

geometry::Shape topologyOf(const CellStateSpace& space)
{
    return {static_cast<std::size_t>(space.dim), space.center.memptr(), space.width.memptr(),
            space.cellSize.memptr(),     space.cellsPerDim.memptr(),    space.strides.memptr()};
}

}  // namespace

// The records' images, groups and steps go through the engine's solver
// (cellmap_core), and the results come back into the records.
bool SCM::solve()
{
    std::vector<Cell>& cells = cellStateSpace.cells;
    if (cells.empty() || cells.size() != totalCells) {
        Message() << "Cell state space is not initialized!" << '\n';
        return false;
    }
    Message() << "Executing SCM analysis...\n";
    // status: 0 not visited, 2 finished. A cell with any other mark is skipped
    // with a warning and, reached by a trace, counts as finished with its group
    // and step.
    const std::uint64_t n = totalCells;
    std::vector<std::uint32_t> image(n);
    std::vector<std::uint32_t> group(n);
    std::vector<std::uint32_t> step(n);
    unsigned long long foreign = 0;
    bool finished = false;
    for (std::uint64_t i = 0; i < n; ++i) {
        const Cell& cell = cells[i];
        image[i] = static_cast<std::uint32_t>(cell.image);
        if (cell.status == 0) {
            group[i] = core::unvisited;
        } else {
            group[i] = static_cast<std::uint32_t>(cell.group);
            step[i] = static_cast<std::uint32_t>(cell.stepNumber);
            finished = true;
            if (cell.status != 2)
                ++foreign;
        }
    }
    for (unsigned long long k = 0; k < foreign; ++k)
        Message() << "This should not happen!\n";

    std::vector<std::uint32_t> periods;
    std::vector<std::vector<std::uint32_t>> members;
    core::solve(image.data(), group.data(), step.data(), n, static_cast<std::uint32_t>(numberOfPGs), periods,
                members, finished);
    for (std::uint64_t i = 0; i < n; ++i) {
        Cell& cell = cells[i];
        if (cell.status == 0) {
            cell.group = group[i];
            cell.stepNumber = step[i];
            cell.status = 2;
        }
    }
    for (std::size_t g = 0; g < periods.size(); ++g) {
        periodicity.push_back(periods[g]);
        periodicGroups.emplace_back(members[g].begin(), members[g].end());
    }
    numberOfPGs += periods.size();
    Message() << "Number of PGs: " << numberOfPGs << '\n';
    return true;
}

// The passes run the engine's merge (cellmap_core) over the records' groups and
// steps; neighbours come from the grid coordinates, as the records' lists hold them.
void SCM::mergeAdjacentPGs(unsigned long long passes)
{
    std::vector<Cell>& cells = cellStateSpace.cells;
    // Before solve there are no groups to relabel the cells with.
    if (numberOfPGs == 0 || passes == 0 || cells.size() != totalCells)
        return;
    const std::uint64_t n = totalCells;
    std::vector<std::uint32_t> group(n);
    std::vector<std::uint32_t> step(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        group[i] = static_cast<std::uint32_t>(cells[i].group);
        step[i] = static_cast<std::uint32_t>(cells[i].stepNumber);
    }
    std::vector<std::uint32_t> periods(periodicity.begin(), periodicity.end());
    std::vector<std::vector<std::uint32_t>> members;
    members.reserve(periodicGroups.size());
    for (const std::vector<unsigned long long>& g : periodicGroups)
        members.emplace_back(g.begin(), g.end());

    const geometry::Shape topology = topologyOf(cellStateSpace);
    bool joining = true;
    bool changed = false;
    for (unsigned long long pass = 0; pass < passes; ++pass) {
        // A pass that joins nothing changes nothing, and neither would the next.
        if (joining)
            joining = core::mergePass(topology, group.data(), step.data(), n, periods, members, nullptr);
        changed = changed || joining;
        Message() << "Merging adjacent PGs, number of PGs: " << periods.size() << '\n';
        for (std::size_t k = 0; k < periods.size(); ++k)
            Message() << "Group " << k << " has " << members[k].size() << " cells = periodicity " << periods[k]
                      << '\n';
    }
    if (!changed)
        return;
    numberOfPGs = periods.size();
    periodicity.assign(periods.begin(), periods.end());
    periodicGroups.clear();
    for (const std::vector<std::uint32_t>& g : members)
        periodicGroups.emplace_back(g.begin(), g.end());
    // A static split without chunk size: one contiguous block of cells per thread.
    const std::int64_t count = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < count; ++i)
        cells[static_cast<std::size_t>(i)].group = group[static_cast<std::size_t>(i)];
}

}  // namespace tessara
