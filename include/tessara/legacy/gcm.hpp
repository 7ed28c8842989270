// Generalized cell mapping: absorbing cells, persistent groups and their domains.
#pragma once

#include <vector>

#include <tessara/legacy/scm.hpp>

namespace tessara {

// Generalized cell mapping over a grid whose cells are sampled by
// internalStatesPerDim states per dimension. The dominant simple cell mapping
// (each cell to its most probable image) is solved by the inherited solve.
class GCM : public SCM {
public:
    unsigned long long internalStatesPerDim;
    unsigned long long numberOfPersistentGroups = 0;
    std::vector<unsigned long long> persistentGroupSizes;
    std::vector<unsigned long long> persistentGroupPeriods;
    std::vector<unsigned long long> absorbingCells;
    std::vector<unsigned long long> absorbingCellGroups;

    GCM(System* system, arma::Col<double> center, arma::Col<double> width,
        arma::Col<unsigned int> cellsPerDim, unsigned long long internalStatesPerDim);

    void init();
    bool solve();
    bool internalSolve();
    bool findAbsorbingCells();
    bool findPersistentGroups();
};

}  // namespace tessara
