/// @file
/// Stationary distributions of parts of a Markov chain, computed without subtraction.
#pragma once

#include <vector>

#include <tessara/core/transitions.hpp>

namespace tessara {

/// Settings of closedUpStationaryDistribution.
struct StationaryOptions {
    /// Sets up to this many cells are solved by GTH elimination, larger ones by
    /// Gauss-Seidel sweeps (the Markov analysis uses the same split).
    unsigned long long denseLimit = 256;
    /// At most maxSweeps sweeps, until the relative change of the distribution
    /// (1-norm) in a sweep falls below sweepTolerance.
    /// @{
    unsigned maxSweeps = 20000;
    double sweepTolerance = 1e-10;
    /// @}
};

/// A stationary distribution on a set of cells.
struct StationaryDistribution {
    std::vector<double> probability;  ///< per cell of the set, in its order; sums to 1
    bool converged = true;            ///< false: the sweeps stopped at maxSweeps
    unsigned sweeps = 0;              ///< Gauss-Seidel sweeps taken (0 for GTH)
};

/// The stationary distribution of the chain on a set of cells closed up: edges
/// that leave the set are dropped and their mass kept at their cell, so for a
/// persistent group (MarkovAnalysis::persistentGroups()) it is the group's own
/// stationary distribution. The set must be strongly connected through its
/// internal edges (a persistent group or a transient component is); cells are
/// increasing. Only sums and products of non-negative numbers are formed: GTH
/// elimination (Grassmann, Taksar & Heyman 1985) keeps every entry's relative
/// accuracy, however tiny; symmetric Gauss-Seidel sweeps, for sets above
/// denseLimit, stop on the 1-norm of their change, so entries far below
/// sweepTolerance are only that accurate. Throws std::invalid_argument for an
/// empty set, or cells out of range or not increasing.
StationaryDistribution closedUpStationaryDistribution(const TransitionMatrix& P,
                                                      const std::vector<unsigned long long>& cells,
                                                      const StationaryOptions& options = {});

}  // namespace tessara
