// Generalized cell mapping: absorbing cells, persistent groups and their domains.
#include "gcm.hpp"

#include <iostream>

namespace tessara {

GCM::GCM(System* system, arma::Col<double> center, arma::Col<double> width, arma::Col<unsigned int> cellsPerDim,
         unsigned long long internalStatesPerDim)
    : SCM(system, std::move(center), std::move(width), std::move(cellsPerDim)),
      internalStatesPerDim(internalStatesPerDim)
{
}

// TODO(gcm): everything below.
void GCM::init() {}
bool GCM::solve() { return false; }
bool GCM::internalSolve() { return false; }
bool GCM::findAbsorbingCells() { return true; }
bool GCM::findPersistentGroups() { return true; }

}  // namespace tessara
