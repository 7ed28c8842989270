// Stationary distribution of a strongly connected set of cells closed up: GTH or Gauss-Seidel sweeps.
#pragma once

#include <vector>

#include <tessara/analysis/stationary.hpp>
#include <tessara/core/armadillo.hpp>

#include "analysis/markov_graph.hpp"

namespace tessara::markov {

// GTH elimination on the weights A(l, k) of the edges l -> k between the m
// states (diagonal unused); A is overwritten. pi[0..m) receives the
// distribution up to a factor (pi[0] = 1).
void gthStationary(arma::mat& A, u32 m, std::vector<double>& pi);

// Symmetric Gauss-Seidel sweeps for the distribution of m states given by
// their in-edges (inFrom, inP from inStart[l] .. inStart[l+1]) and each state's
// summed probability of edges to other states (outSum); the change of the rate
// sum pi_l escape[l] is part of the stopping test. pi receives the
// distribution up to a factor; inP is overwritten.
void sweepStationary(u32 m, const std::vector<u32>& inStart, const std::vector<u32>& inFrom,
                     std::vector<double>& inP, std::vector<double> outSum, const std::vector<double>& escape,
                     std::vector<double>& pi, bool& converged, unsigned maxSweeps, double tolerance,
                     unsigned& sweeps);

// The stationary distribution, normalised, of the set cells[0..m) closed up;
// localOf(j) is j's position in the set or unassigned outside it. escape[l],
// the summed probability of cell l's edges that leave the set, enters the
// sweeps' stopping test (zeros: none). dense is scratch for GTH.
template <class LocalOf>
void closedUpStationary(const TransitionMatrix& P, const u32* cells, u32 m, const LocalOf& localOf,
                        const std::vector<double>& escape, const StationaryOptions& options, arma::mat& dense,
                        std::vector<double>& pi, bool& converged, unsigned& sweeps)
{
    pi.assign(m, 0.0);
    converged = true;
    if (m <= options.denseLimit) {
        dense.zeros(m, m);
        for (u32 l = 0; l < m; ++l) {
            const u32 i = cells[l];
            for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e) {
                const u32 j = static_cast<u32>(P.column[e]);
                const u32 k = localOf(j);
                if (k != unassigned && j != i)
                    dense(l, k) += P.probability[e];
            }
        }
        gthStationary(dense, m, pi);
    } else {
        // In-edges within the set, and each cell's internal out-sum.
        std::vector<u32> inStart(static_cast<std::size_t>(m) + 1, 0);
        std::vector<double> outSum(m, 0.0);
        for (u32 l = 0; l < m; ++l) {
            const u32 i = cells[l];
            for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e) {
                const u32 j = static_cast<u32>(P.column[e]);
                if (P.probability[e] != 0.0 && j != i && localOf(j) != unassigned) {
                    ++inStart[localOf(j) + 1];
                    outSum[l] += P.probability[e];
                }
            }
        }
        for (u32 l = 0; l < m; ++l)
            inStart[l + 1] += inStart[l];
        std::vector<u32> inFrom(inStart[m]);
        std::vector<double> inP(inStart[m]);
        {
            std::vector<u32> fill(inStart.begin(), inStart.end() - 1);
            for (u32 l = 0; l < m; ++l) {
                const u32 i = cells[l];
                for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e) {
                    const u32 j = static_cast<u32>(P.column[e]);
                    if (P.probability[e] != 0.0 && j != i && localOf(j) != unassigned) {
                        const u32 k = localOf(j);
                        inFrom[fill[k]] = l;
                        inP[fill[k]++] = P.probability[e];
                    }
                }
            }
        }
        sweepStationary(m, inStart, inFrom, inP, std::move(outSum), escape, pi, converged, options.maxSweeps,
                        options.sweepTolerance, sweeps);
    }
    double total = 0.0;
    for (double v : pi)
        total += v;
    for (u32 l = 0; l < m; ++l)
        pi[l] /= total;
}

}  // namespace tessara::markov
