// Simple cell mapping: initialisation, the unravelling of the cell map, merging.
#include <tessara/scm.hpp>

#include <tessara/output.hpp>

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

bool SCM::solve()
{
    std::vector<Cell>& cells = cellStateSpace.cells;
    if (cells.empty() || cells.size() != totalCells) {
        Message() << "Cell state space is not initialized!" << '\n';
        return false;
    }
    Message() << "Executing SCM analysis...\n";
    // status: 0 not visited, 1 on the current trace, 2 finished.
    std::vector<unsigned long long> trace;
    for (unsigned long long i = 0; i < totalCells; ++i) {
        if (cells[i].status == 2)
            continue;
        if (cells[i].status != 0) {
            Message() << "This should not happen!\n";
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
    Message() << "Number of PGs: " << numberOfPGs << '\n';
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

        Message() << "Merging adjacent PGs, number of PGs: " << numberOfPGs << '\n';
        for (unsigned long long k = 0; k < numberOfPGs; ++k)
            Message() << "Group " << k << " has " << periodicGroups[k].size() << " cells = periodicity "
                      << periodicity[k] << '\n';
    }
}

}  // namespace tessara
