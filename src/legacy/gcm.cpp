// Generalized cell mapping: absorbing cells, persistent groups and their domains.
#include <tessara/legacy/gcm.hpp>

#include <algorithm>

#include <tessara/core/output.hpp>

namespace tessara {

namespace {

// The records to walk: all totalCells of them, or only those that exist when
// cell initialisation created fewer.
unsigned long long recordCount(const SCM& analysis)
{
    return std::min<unsigned long long>(analysis.totalCells, analysis.cellStateSpace.cells.size());
}

double expectedTime(const GcmProperties& gcm)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < gcm.absorbingPGs.size(); ++i)
        sum += gcm.absorptionProbabilities[i] * gcm.absorptionTimes[i];
    return sum;
}

// Domain tags are status 4 on top of a finished dominant solve (status 2).
void clearDomainTags(std::vector<Cell>& cells, unsigned long long count)
{
    for (unsigned long long i = 0; i < count; ++i)
        if (cells[i].status == 4)
            cells[i].status = 2;
}

}  // namespace

GCM::GCM(System* system_, arma::Col<double> center_, arma::Col<double> width_,
         arma::Col<unsigned int> cellsPerDim_, unsigned long long internalStatesPerDim_)
    : SCM(system_, std::move(center_), std::move(width_), std::move(cellsPerDim_)),
      internalStatesPerDim(internalStatesPerDim_)
{
}

void GCM::init()
{
    // A new grid starts without the results of an earlier solve.
    clearGroups();
    numberOfPersistentGroups = 0;
    persistentGroupSizes.clear();
    persistentGroupPeriods.clear();
    absorbingCells.clear();
    absorbingCellGroups.clear();
    cellStateSpace = CellStateSpace(system, center, width, cellsPerDim);
    cellStateSpace.initializeCells(CellMode::GCM, internalStatesPerDim);
    totalCells = cellStateSpace.totalCells;
}

bool GCM::solve()
{
    Message() << "Solving Dominant SCM\n";
    // A tagged cell would otherwise count as corrupt to a repeated dominant solve.
    clearDomainTags(cellStateSpace.cells, recordCount(*this));
    const bool solved = SCM::solve();
    if (!solved) {
        Message() << "SCM solution failed!\n";
        return false;
    }
    if (findAbsorbingCells())
        findPersistentGroups();
    return solved;
}

bool GCM::internalSolve()
{
    if (findAbsorbingCells())
        return findPersistentGroups();
    return false;
}

bool GCM::findAbsorbingCells()
{
    Message() << "Finding absorbing cells\n";
    absorbingCells.clear();
    absorbingCellGroups.clear();
    persistentGroupSizes.clear();
    persistentGroupPeriods.clear();
    numberOfPersistentGroups = 0;

    std::vector<Cell>& cells = cellStateSpace.cells;
    const unsigned long long count = recordCount(*this);
    clearDomainTags(cells, count);
    for (unsigned long long q = 0; q < count; ++q) {
        GcmProperties& gcm = cells[q].gcm;
        gcm.absorbing = false;
        gcm.pgNumber = 0;
        gcm.absorbingPGs.clear();
        gcm.absorptionProbabilities.clear();
        gcm.absorptionTimes.clear();
        gcm.expectedAbsorptionTime = 0.0;
        if (gcm.imageCells.size() != 1 || gcm.imageCells[0] != q)
            continue;

        const double P = gcm.imageProbabilities[0];
        const unsigned long long k = numberOfPersistentGroups;
        absorbingCells.push_back(q);
        absorbingCellGroups.push_back(cells[q].group);
        persistentGroupSizes.push_back(1);
        persistentGroupPeriods.push_back(1);
        ++numberOfPersistentGroups;

        gcm.pgNumber = k;
        gcm.absorbingPGs.push_back(k);
        gcm.absorptionProbabilities.push_back(1.0);
        gcm.absorptionTimes.push_back(0.0);
        gcm.absorbing = true;
        gcm.expectedAbsorptionTime = expectedTime(gcm);
        // P is a sum of equal shares 1/N; for N that is not a power of two the
        // sum falls short of 1 by a few ulps even when every sample stayed.
        if (P < 1.0 - 1e-12)
            Message() << "Warning: absorbing cell with P < 1. This should not happen!\n";
    }
    Message() << "Found " << numberOfPersistentGroups << " persistent groups which are absorbing cells\n";
    return true;
}

bool GCM::findPersistentGroups()
{
    Message() << "Searching for Persistent Groups and tagging Transient cells\n"
              << "Be patient: This is going to take some time...\n";

    // Persistent groups by dominant group, in increasing order: one pass over
    // the cells tags each for every absorbing cell of its group, in the order a
    // scan per absorbing cell would.
    unsigned long long groupCount = 0;
    for (unsigned long long G : absorbingCellGroups)
        groupCount = std::max(groupCount, G + 1);
    std::vector<std::vector<unsigned long long>> pgsOfGroup(groupCount);
    for (unsigned long long a = 0; a < numberOfPersistentGroups; ++a) {
        Message() << "Tagging SCM DoA of absorbing PG " << a << '\n';
        pgsOfGroup[absorbingCellGroups[a]].push_back(a);
    }

    std::vector<Cell>& cells = cellStateSpace.cells;
    const unsigned long long count = recordCount(*this);
    for (unsigned long long i = 0; i < count; ++i) {
        Cell& cell = cells[i];
        if (cell.stepNumber == 0 || cell.group >= groupCount || pgsOfGroup[cell.group].empty())
            continue;
        for (unsigned long long a : pgsOfGroup[cell.group]) {
            cell.status = 4;
            cell.gcm.absorbingPGs.push_back(a);
            cell.gcm.absorptionProbabilities.push_back(1.0);
            cell.gcm.absorptionTimes.push_back(static_cast<double>(cell.stepNumber));
        }
        cell.gcm.expectedAbsorptionTime = expectedTime(cell.gcm);
    }
    return true;
}

}  // namespace tessara
