// Simple cell mapping: initialisation, the unravelling of the cell map, merging.
#include "scm.hpp"

#include <iostream>

namespace tessara {

SCM::SCM(System* system, arma::Col<double> center, arma::Col<double> width,
         arma::Col<unsigned int> cellsPerDim)
    : system(system), center(std::move(center)), width(std::move(width)), cellsPerDim(std::move(cellsPerDim))
{
}

void SCM::init()
{
    cellStateSpace = CellStateSpace(system, center, width, cellsPerDim);
    cellStateSpace.initializeCells(CellMode::SCM, 2);
    totalCells = cellStateSpace.totalCells;
}

bool SCM::solve()
{
    std::vector<Cell>& cells = cellStateSpace.cells;
    if (cells.empty() || cells.size() != totalCells) {
        std::cout << "Cell state space is not initialized!" << std::endl;
        return false;
    }
    std::cout << "Executing SCM analysis...\n";
    // status: 0 not visited, 1 on the current trace, 2 finished.
    std::vector<unsigned long long> trace;
    for (unsigned long long i = 0; i < totalCells; ++i) {
        if (cells[i].status == 2)
            continue;
        if (cells[i].status != 0) {
            std::cout << "This should not happen!\n";
            continue;
        }
        cells[i].status = 1;
        trace.clear();
        trace.push_back(i);
        unsigned long long c = cells[i].image;
        while (cells[c].status == 0) {
            cells[c].status = 1;
            trace.push_back(c);
            c = cells[c].image;
        }

        if (cells[c].status == 1) {
            // A new cycle closes at c; its period is c's distance from the end of the trace.
            std::size_t start = trace.size() - 1;
            while (trace[start] != c)
                --start;
            const unsigned long long g = numberOfPGs++;
            periodicity.push_back(trace.size() - start);
            std::vector<unsigned long long>& members = periodicGroups.emplace_back();
            members.reserve(trace.size() - start);
            for (std::size_t t = trace.size(); t-- > start;) {
                Cell& cell = cells[trace[t]];
                cell.group = g;
                cell.stepNumber = 0;
                cell.status = 2;
                members.push_back(trace[t]);
            }
            unsigned long long s = 0;
            for (std::size_t t = start; t-- > 0;) {
                Cell& cell = cells[trace[t]];
                cell.group = g;
                cell.stepNumber = ++s;
                cell.status = 2;
            }
        } else {
            const unsigned long long g = cells[c].group;
            unsigned long long s = cells[c].stepNumber;
            for (std::size_t t = trace.size(); t-- > 0;) {
                Cell& cell = cells[trace[t]];
                cell.group = g;
                cell.stepNumber = ++s;
                cell.status = 2;
            }
        }
    }
    std::cout << "Number of PGs: " << numberOfPGs << std::endl;
    return true;
}

void SCM::mergeAdjacentPGs(unsigned long long passes)
{
    std::vector<Cell>& cells = cellStateSpace.cells;
    // Before solve there are no groups to relabel the cells with.
    if (numberOfPGs == 0)
        return;
    for (unsigned long long pass = 0; pass < passes; ++pass) {
        const unsigned long long K = numberOfPGs;
        std::vector<unsigned long long> label(K);
        for (unsigned long long j = 0; j < K; ++j)
            label[j] = j;

        // Labels only decrease and groups are visited in increasing order, so a
        // chain of groups touching in increasing order joins in one pass. The
        // sink's group 0 is never joined.
        for (unsigned long long j = 1; j < K; ++j) {
            for (unsigned long long member : periodicGroups[j]) {
                for (unsigned long long c : cells[member].neighbours) {
                    const Cell& n = cells[c];
                    if (n.stepNumber == 0 && n.group > j && label[j] < label[n.group])
                        label[n.group] = label[j];
                }
            }
        }

        // Dense renumbering in increasing order of the labels, so group 0 stays 0.
        std::vector<char> used(K, 0);
        for (unsigned long long j = 0; j < K; ++j)
            used[label[j]] = 1;
        std::vector<unsigned long long> renumbered(K);
        unsigned long long count = 0;
        for (unsigned long long v = 0; v < K; ++v)
            if (used[v])
                renumbered[v] = count++;
        for (unsigned long long j = 0; j < K; ++j)
            label[j] = renumbered[label[j]];
        numberOfPGs = count;

        std::vector<std::vector<unsigned long long>> groups(numberOfPGs);
        std::vector<unsigned long long> periods(numberOfPGs, 0);
        for (unsigned long long j = 0; j < K; ++j) {
            groups[label[j]].insert(groups[label[j]].end(), periodicGroups[j].begin(),
                                    periodicGroups[j].end());
            periods[label[j]] += periodicity[j];
        }

        // A static split without chunk size: one contiguous block of cells per thread.
#pragma omp parallel for schedule(static)
        for (unsigned long long i = 0; i < totalCells; ++i)
            cells[i].group = label[cells[i].group];

        periodicGroups = std::move(groups);
        periodicity = std::move(periods);

        std::cout << "Merging adjacent PGs, number of PGs: " << numberOfPGs << std::endl;
        for (unsigned long long k = 0; k < numberOfPGs; ++k)
            std::cout << "Group " << k << " has " << periodicGroups[k].size() << " cells = periodicity "
                      << periodicity[k] << std::endl;
    }
}

}  // namespace tessara
