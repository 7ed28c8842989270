/// @file
/// Generalized cell mapping: absorbing cells, persistent groups and their domains.
#pragma once

#include <vector>

#include <tessara/legacy/scm.hpp>

namespace tessara {

/// Generalized cell mapping over a grid whose cells are sampled by
/// internalStatesPerDim states per dimension. The dominant simple cell mapping
/// (each cell to its most probable image) is solved by the inherited solve.
class GCM : public SCM {
public:
    unsigned long long internalStatesPerDim;              ///< samples per cell and dimension
    unsigned long long numberOfPersistentGroups = 0;      ///< found by findAbsorbingCells
    std::vector<unsigned long long> persistentGroupSizes;    ///< cells of each persistent group
    std::vector<unsigned long long> persistentGroupPeriods;  ///< period of each persistent group
    std::vector<unsigned long long> absorbingCells;          ///< the cells that map to themselves only
    std::vector<unsigned long long> absorbingCellGroups;     ///< per absorbing cell: its dominant group

    /// The analysis of `system` over the box; nothing is mapped before init.
    GCM(System* system, arma::Col<double> center, arma::Col<double> width,
        arma::Col<unsigned int> cellsPerDim, unsigned long long internalStatesPerDim);

    /// Maps every cell's samples afresh; earlier results are dropped.
    void init();
    /// Solves the dominant simple cell mapping, then finds the absorbing cells
    /// and persistent groups; false when the dominant solve fails.
    bool solve();
    /// The absorbing cells and persistent groups alone, over the groups solved before.
    bool internalSolve();
    /// Every cell that maps to itself only is an absorbing cell, a persistent group of its own.
    bool findAbsorbingCells();
    /// Tags each cell of an absorbing cell's dominant group with that persistent group.
    bool findPersistentGroups();
};

}  // namespace tessara
