// Simple cell mapping: initialisation, the unravelling of the cell map, merging.
#include "scm.hpp"

#include <iostream>

namespace tessara {

SCM::SCM(System* system, arma::Col<double> center, arma::Col<double> width, arma::Col<unsigned int> cellsPerDim)
    : system(system), center(std::move(center)), width(std::move(width)), cellsPerDim(std::move(cellsPerDim))
{
}

void SCM::init()
{
    // TODO(cells)
}

bool SCM::solve()
{
    // TODO(cells)
    return true;
}

void SCM::mergeAdjacentPGs(unsigned long long passes)
{
    // TODO(cells)
    (void)passes;
}

}  // namespace tessara
