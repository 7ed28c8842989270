// Stationary distributions without subtraction: GTH elimination for a small set,
// extrapolated symmetric Gauss-Seidel sweeps for a large one.
#include <tessara/analysis/stationary.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "analysis/markov_stationary.hpp"

namespace tessara {

namespace markov {

void gthStationary(arma::mat& A, u32 m, std::vector<double>& pi)
{
    // Eliminate states m-1 .. 1; the diagonal is never used.
    for (u32 k = m - 1; k >= 1; --k) {
        double s = 0.0;
        for (u32 j = 0; j < k; ++j)
            s += A(k, j);
        for (u32 i = 0; i < k; ++i)
            A(i, k) /= s;
        for (u32 j = 0; j < k; ++j) {
            const double akj = A(k, j);
            if (akj == 0.0)
                continue;
            for (u32 i = 0; i < k; ++i)
                A(i, j) += A(i, k) * akj;
        }
    }
    pi[0] = 1.0;
    for (u32 j = 1; j < m; ++j) {
        double s = 0.0;
        for (u32 i = 0; i < j; ++i)
            s += pi[i] * A(i, j);
        pi[j] = s;
    }
}

// Gauss-Seidel sweeps for the stationary distribution of an irreducible chain
// given by its in-edges (inFrom, inP per cell) and the summed probability of
// each cell's edges to other cells (outSum): pi_j = sum_i pi_i P_ij / outSum_j,
// forward and backward through the cells in turn (symmetric Gauss-Seidel, which
// here takes less than half the sweeps of forward sweeps alone). Each sweep adds
// and multiplies non-negative numbers only, so the tiny entries keep their
// relative accuracy. One thread: the sweeps are sequential by nature. Measured
// on the brake's leaky component of 376,281 cells (1000 x 1000 grid): a fixed
// block split that would run on several threads took three times the sweeps;
// a wavefront schedule of the same sweeps over chunks, exact to the bit, gained
// little (edges span some 18 grid rows, so few chunks are ever independent);
// orderings found from the matrix alone (depth- or breadth-first) and
// multilevel aggregation-disaggregation took longer than symmetric sweeps in
// the cells' own (row-major) order.
//
// What is left after the first sweeps decays geometrically, by a ratio close
// to 1 (0.96 per pair of sweeps on that component: a slow radial redistribution
// of mass). When two successive pair ratios of the change agree, the iterate is
// extrapolated to the limit of that geometric sequence, pi + r / (1 - r) (pi -
// pi two sweeps before), entry by entry, so that a tiny entry moves in
// proportion to itself and keeps its relative accuracy; each entry may move by
// a factor of at most 4, against a ratio misread. The sweeps then go on, and
// the stopping test is that of plain sweeps, so an extrapolation only changes
// where they start from. This halves the sweeps on the brake. The rate is
// compared with the one two sweeps before, in the same direction: a backward
// sweep hardly moves it, so the sweep before says little.
//
// outSum's storage is reused for the iterate two sweeps before.
void sweepStationary(u32 m, const std::vector<u32>& inStart, const std::vector<u32>& inFrom,
                     std::vector<double>& inP, std::vector<double> outSum, const std::vector<double>& escape,
                     std::vector<double>& pi, bool& converged, unsigned maxSweeps, double tolerance,
                     unsigned& sweeps)
{
    // inP becomes P_ij / outSum_j.
    for (u32 l = 0; l < m; ++l)
        for (u32 t = inStart[l]; t < inStart[l + 1]; ++t)
            inP[t] /= outSum[l];
    std::vector<double> before = std::move(outSum);
    // The rate needs only the cells that leak.
    std::vector<u32> leaking;
    for (u32 l = 0; l < m; ++l)
        if (escape[l] > 0.0)
            leaking.push_back(l);
    std::fill(pi.begin(), pi.end(), 1.0 / m);
    std::copy(pi.begin(), pi.end(), before.begin());
    double beforeTotal = 1.0;
    double rates[2] = {-1.0, -1.0};  // after the last forward and backward sweep
    double lastChange = 0.0, lastRatio = -1.0;
    unsigned extrapolated = 0;
    // Sweeps between extrapolations: the ratio must settle after each.
    const unsigned settle = 16;
    converged = false;
    for (sweeps = 1; sweeps <= maxSweeps; ++sweeps) {
        const bool backward = sweeps % 2 == 0;
        double total = 0.0, change = 0.0;
        for (u32 k = 0; k < m; ++k) {
            const u32 l = backward ? m - 1 - k : k;
            double v = 0.0;
            for (u32 t = inStart[l]; t < inStart[l + 1]; ++t)
                v += pi[inFrom[t]] * inP[t];
            change += std::fabs(v - pi[l]);
            pi[l] = v;
            total += v;
        }
        // The sweeps keep the sum of pi near 1; it is rescaled to 1 every 16
        // sweeps and at each extrapolation, and the caller normalises the result.
        double leak = 0.0;
        for (u32 l : leaking)
            leak += pi[l] * escape[l];
        const double rate = leak / total;
        if (change / total < tolerance && std::fabs(rate - rates[backward]) <= tolerance * rate) {
            converged = true;
            return;
        }
        rates[backward] = rate;
        if (!backward)
            continue;
        const double ratio = change / total / lastChange;
        lastChange = change / total;
        if (ratio > 0.0 && ratio < 1.0 && std::fabs(ratio - lastRatio) < 0.01 * (1.0 - ratio) &&
            sweeps >= extrapolated + settle) {
            const double c = ratio / (1.0 - ratio);
            for (u32 l = 0; l < m; ++l) {
                const double now = pi[l] / total;
                const double x = now + c * (now - before[l] / beforeTotal);
                pi[l] = std::min(std::max(x, 0.25 * now), 4.0 * now);
            }
            extrapolated = sweeps;
            total = 0.0;
            for (double v : pi)
                total += v;
        } else if (sweeps % 16 == 0) {
            const double f = 1.0 / total;
            for (double& v : pi)
                v *= f;
            total = 1.0;
        }
        lastRatio = ratio;
        std::copy(pi.begin(), pi.end(), before.begin());
        beforeTotal = total;
    }
    sweeps = maxSweeps;
}

}  // namespace markov

StationaryDistribution closedUpStationaryDistribution(const TransitionMatrix& P,
                                                      const std::vector<unsigned long long>& cells,
                                                      const StationaryOptions& options)
{
    using markov::u32;
    const std::size_t n = P.rowStart.empty() ? 0 : P.rowStart.size() - 1;
    if (cells.empty())
        throw std::invalid_argument("closedUpStationaryDistribution: the set of cells is empty");
    if (n > markov::unassigned)
        throw std::invalid_argument(
            "closedUpStationaryDistribution: the transition matrix has more than 4294967294 rows");
    std::vector<u32> local(n, markov::unassigned);
    std::vector<u32> members(cells.size());
    for (std::size_t k = 0; k < cells.size(); ++k) {
        if (cells[k] >= n)
            throw std::invalid_argument("closedUpStationaryDistribution: cell " + std::to_string(cells[k]) +
                                        " is out of range for " + std::to_string(n) + " rows");
        if (k > 0 && cells[k] <= cells[k - 1])
            throw std::invalid_argument("closedUpStationaryDistribution: the cells do not increase at cell " +
                                        std::to_string(cells[k]));
        members[k] = static_cast<u32>(cells[k]);
        local[cells[k]] = static_cast<u32>(k);
    }
    const u32 m = static_cast<u32>(members.size());
    StationaryDistribution result;
    if (m == 1) {
        result.probability = {1.0};
        return result;
    }
    arma::mat dense;
    markov::closedUpStationary(
        P, members.data(), m, [&](u32 j) { return local[j]; }, std::vector<double>(m, 0.0), options, dense,
        result.probability, result.converged, result.sweeps);
    return result;
}

}  // namespace tessara
