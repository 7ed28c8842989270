// Markov-chain analysis of a generalized cell map: strongly connected components
// (iterative Pearce), persistent groups and periods, absorption probabilities and
// times component by component, quasi-persistent groups.
//
// Numerical decisions (see also markov.hpp):
// - The diagonal of I - P is formed as the sum of the row's other entries, not
//   as 1 - p_ii, so the escape of a cell is never lost to cancellation and the
//   absorption probabilities of a cell sum to 1 up to rounding even when the
//   row sums to 1 only within the validation tolerance.
// - Absorption entries are kept whenever the computed value is positive, however
//   small: a tiny probability is information, and a cut-off would break the sums.
//   Exact zeros are dropped, and so are the rounding-level negative values
//   (down to -solveTolerance) that a solve can return for a tiny probability.
// - The escape rate of a component of several cells is sum_i pi_i e_i, with e_i
//   the summed probability of cell i's edges that leave the component and pi the
//   stationary distribution of the component closed up (the escaping mass kept
//   at its cell). It is found without subtraction between entries (GTH
//   elimination for a small component, Gauss-Seidel sweeps, extrapolated entry
//   by entry, for a large one), so escape rates far below the rounding unit
//   keep their relative accuracy. It is the quasi-stationary escape rate
//   1 - lambda to first order in the escape probabilities, and equal to it when
//   the escape is uniform over the component.
#include <tessara/analysis/markov.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <tessara/core/armadillo.hpp>
#include <tessara/core/output.hpp>

namespace tessara {

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u32 unassigned = std::numeric_limits<u32>::max();

std::string cellText(u64 cell)
{
    return std::to_string(cell);
}

// Checks the matrix; returns the number of rows.
u32 validate(const TransitionMatrix& P, const MarkovOptions& options)
{
    if (P.rowStart.size() < 2)
        throw std::invalid_argument("analyzeMarkovChain: the transition matrix is empty (it has no rows)");
    const u64 n = P.rowStart.size() - 1;
    if (n > 4294967295ull)
        throw std::invalid_argument("analyzeMarkovChain: the transition matrix has more than 4294967295 rows");
    if (P.column.size() != P.probability.size())
        throw std::invalid_argument("analyzeMarkovChain: the transition matrix has " +
                                    std::to_string(P.column.size()) + " columns but " +
                                    std::to_string(P.probability.size()) + " probabilities");
    if (P.rowStart[0] != 0)
        throw std::invalid_argument("analyzeMarkovChain: rowStart[0] of the transition matrix is not 0");
    if (P.rowStart[n] != P.column.size())
        throw std::invalid_argument("analyzeMarkovChain: the last rowStart of the transition matrix (" +
                                    std::to_string(P.rowStart[n]) + ") is not the number of entries (" +
                                    std::to_string(P.column.size()) + ")");
    if (!(options.rowSumTolerance >= 0.0))
        throw std::invalid_argument("analyzeMarkovChain: the row sum tolerance is negative or NaN");
    if (std::isnan(options.quasiPersistentThreshold))
        throw std::invalid_argument("analyzeMarkovChain: the quasi-persistence threshold is NaN");
    for (u64 i = 0; i < n; ++i) {
        if (P.rowStart[i + 1] < P.rowStart[i])
            throw std::invalid_argument("analyzeMarkovChain: rowStart of the transition matrix decreases at row " +
                                        cellText(i));
        double sum = 0.0;
        for (u64 k = P.rowStart[i]; k < P.rowStart[i + 1]; ++k) {
            if (P.column[k] >= n)
                throw std::invalid_argument("analyzeMarkovChain: row " + cellText(i) + " has column " +
                                            std::to_string(P.column[k]) + ", out of range for " +
                                            std::to_string(n) + " rows");
            const double p = P.probability[k];
            if (!std::isfinite(p) || p < 0.0) {
                std::ostringstream text;
                text << "analyzeMarkovChain: row " << i << " has the probability " << p << " (column "
                     << P.column[k] << "), which is negative or not finite";
                throw std::invalid_argument(text.str());
            }
            sum += p;
        }
        if (!(std::fabs(sum - 1.0) <= options.rowSumTolerance)) {
            std::ostringstream text;
            text.precision(17);
            text << "analyzeMarkovChain: row " << i << " sums to " << sum << ", not to 1 within "
                 << options.rowSumTolerance;
            throw std::invalid_argument(text.str());
        }
    }
    return static_cast<u32>(n);
}

// Strongly connected components by Pearce's algorithm (PEA_FIND_SCC2), without
// recursion. On return comp[v] is the completion order of v's component: 0 for
// the first component completed. Completion order is a reverse topological order
// of the condensation: an edge between two components goes to one completed
// earlier. Entries of probability 0 are no edges.
u32 stronglyConnectedComponents(const TransitionMatrix& P, u32 n, std::vector<u32>& comp)
{
    std::vector<u32>& rindex = comp;
    rindex.assign(n, 0);
    std::vector<u32> stack;
    struct Frame {
        u32 v;
        bool root;
        u64 pos;
    };
    std::vector<Frame> call;
    u32 index = 1;
    u32 c = n - 1;
    for (u32 s = 0; s < n; ++s) {
        if (rindex[s] != 0)
            continue;
        rindex[s] = index++;
        call.push_back({s, true, P.rowStart[s]});
        while (!call.empty()) {
            Frame& f = call.back();
            const u32 v = f.v;
            const u64 end = P.rowStart[v + 1];
            bool descended = false;
            while (f.pos < end) {
                if (P.probability[f.pos] == 0.0) {
                    ++f.pos;
                    continue;
                }
                const u32 w = static_cast<u32>(P.column[f.pos]);
                if (rindex[w] == 0) {
                    rindex[w] = index++;
                    // The edge is looked at again when w is finished.
                    call.push_back({w, true, P.rowStart[w]});
                    descended = true;
                    break;
                }
                if (rindex[w] < rindex[v]) {
                    rindex[v] = rindex[w];
                    f.root = false;
                }
                ++f.pos;
            }
            if (descended)
                continue;
            if (f.root) {
                --index;
                while (!stack.empty() && rindex[v] <= rindex[stack.back()]) {
                    rindex[stack.back()] = c;
                    stack.pop_back();
                    --index;
                }
                rindex[v] = c;
                --c;
            } else {
                stack.push_back(v);
            }
            call.pop_back();
        }
    }
    // c counts down from n - 1 by one per component.
    const u32 components = n - 1 - c;
    for (u32 v = 0; v < n; ++v)
        rindex[v] = n - 1 - rindex[v];
    return components;
}

// Period of a closed or strongly connected set: gcd over its internal edges
// (u, v) of level(u) + 1 - level(v), levels from a breadth-first search.
u64 componentPeriod(const TransitionMatrix& P, const std::vector<u32>& comp, const std::vector<u32>& local,
                    const u32* cells, u32 m)
{
    const u32 id = comp[cells[0]];
    std::vector<u32> level(m, unassigned);
    std::vector<u32> queue;
    queue.reserve(m);
    level[0] = 0;
    queue.push_back(cells[0]);
    u64 g = 0;
    for (std::size_t h = 0; h < queue.size(); ++h) {
        const u32 u = queue[h];
        const u64 lu = level[local[u]];
        for (u64 k = P.rowStart[u]; k < P.rowStart[u + 1]; ++k) {
            if (P.probability[k] == 0.0)
                continue;
            const u32 v = static_cast<u32>(P.column[k]);
            if (comp[v] != id)
                continue;
            if (level[local[v]] == unassigned) {
                level[local[v]] = static_cast<u32>(lu + 1);
                queue.push_back(v);
            } else {
                const u64 lv = level[local[v]];
                const u64 d = lu + 1 >= lv ? lu + 1 - lv : lv - lu - 1;
                g = std::gcd(g, d);
            }
        }
    }
    return g;
}

// Accumulates sparse rows over targets.
struct Accumulator {
    std::vector<u32> slot;  // per target: position in touched, or unassigned
    std::vector<u32> touched;
    std::vector<double> x, b;

    void grow(std::size_t targets) { slot.resize(targets, unassigned); }
    void add(u32 t, double px, double pb)
    {
        if (slot[t] == unassigned) {
            slot[t] = static_cast<u32>(touched.size());
            touched.push_back(t);
            x.push_back(0.0);
            b.push_back(0.0);
        }
        x[slot[t]] += px;
        b[slot[t]] += pb;
    }
    // Targets in increasing order.
    void sortTouched()
    {
        std::vector<u32> order(touched.begin(), touched.end());
        std::sort(order.begin(), order.end());
        std::vector<double> nx(order.size()), nb(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            nx[k] = x[slot[order[k]]];
            nb[k] = b[slot[order[k]]];
        }
        touched = std::move(order);
        x = std::move(nx);
        b = std::move(nb);
        for (std::size_t k = 0; k < touched.size(); ++k)
            slot[touched[k]] = static_cast<u32>(k);
    }
    void clear()
    {
        for (u32 t : touched)
            slot[t] = unassigned;
        touched.clear();
        x.clear();
        b.clear();
    }
};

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

// LU factorisation with partial pivoting of a square matrix, in place (L below
// the diagonal with a unit diagonal, U on and above it), rows swapped whole as
// LAPACK's dgetrf does; pivot[k] is the row swapped with row k. False for a zero
// or NaN pivot. For the dense component solves: a small component gets it
// without allocations, and the times reuse the factors of the probabilities.
bool factorDense(arma::mat& lu, std::vector<u32>& pivot)
{
    const u32 m = static_cast<u32>(lu.n_rows);
    pivot.resize(m);
    double* a = lu.memptr();
    for (u32 k = 0; k < m; ++k) {
        u32 p = k;
        double best = std::fabs(a[k + std::size_t{k} * m]);
        for (u32 i = k + 1; i < m; ++i) {
            const double v = std::fabs(a[i + std::size_t{k} * m]);
            if (v > best) {
                best = v;
                p = i;
            }
        }
        pivot[k] = p;
        if (!(best > 0.0))
            return false;
        if (p != k)
            for (u32 j = 0; j < m; ++j)
                std::swap(a[k + std::size_t{j} * m], a[p + std::size_t{j} * m]);
        double* lk = a + std::size_t{k} * m;
        const double d = lk[k];
        for (u32 i = k + 1; i < m; ++i)
            lk[i] /= d;
        for (u32 j = k + 1; j < m; ++j) {
            double* col = a + std::size_t{j} * m;
            const double akj = col[k];
            if (akj == 0.0)
                continue;
            for (u32 i = k + 1; i < m; ++i)
                col[i] -= lk[i] * akj;
        }
    }
    return true;
}

// Solves with the factors of factorDense; x holds the right-hand sides and
// receives the solutions.
void solveDense(const arma::mat& lu, const std::vector<u32>& pivot, arma::mat& x)
{
    const u32 m = static_cast<u32>(lu.n_rows);
    const double* a = lu.memptr();
    for (arma::uword c = 0; c < x.n_cols; ++c) {
        double* b = x.colptr(c);
        for (u32 k = 0; k < m; ++k)
            if (pivot[k] != k)
                std::swap(b[k], b[pivot[k]]);
        for (u32 k = 0; k < m; ++k) {
            const double bk = b[k];
            if (bk == 0.0)
                continue;
            const double* lk = a + std::size_t{k} * m;
            for (u32 i = k + 1; i < m; ++i)
                b[i] -= lk[i] * bk;
        }
        for (u32 k = m; k-- > 0;) {
            const double* uk = a + std::size_t{k} * m;
            b[k] /= uk[k];
            const double bk = b[k];
            if (bk == 0.0)
                continue;
            for (u32 i = 0; i < k; ++i)
                b[i] -= uk[i] * bk;
        }
    }
}

class Analyzer {
public:
    Analyzer(const TransitionMatrix& P_, const MarkovOptions& options_, MarkovAnalysis& result_)
        : P(P_), options(options_), r(result_)
    {
    }

    void run();

private:
    const TransitionMatrix& P;
    const MarkovOptions& options;
    MarkovAnalysis& r;
    u32 n = 0;
    u32 components = 0;
    std::vector<u32> comp;       // completion order of each cell's component
    std::vector<u32> compStart;  // members of component k: members[compStart[k] .. compStart[k+1])
    std::vector<u32> members;    // increasing within a component
    std::vector<u32> local;      // position of a cell within its component
    std::vector<u32> quasiFirstCell;  // per provisional quasi target
    Accumulator acc;
    u32 persistentCount = 0;
    unsigned lastSweeps = 0;
    // Scratch of the component solves, kept from one component to the next so
    // that the many small components allocate nothing (released after a large one).
    std::vector<double> escape_, pi_, diagonal_, x_, b_, column_;
    std::vector<u32> targets_, pivot_;
    arma::mat gth_, dense_, lu_, rx_, rb_, xs_, bs_;
    void releaseScratch();

    void groupMembers();
    void storeCell(u32 cell, const std::vector<u32>& targets, const double* x, const double* b);
    void storeGroupCell(u32 cell, u32 target);
    void reserveEntries(std::size_t extra);
    void singleCell(u32 cell);
    void component(u32 k);
    double closedUpEscape(const u32* cells, u32 m, const std::vector<double>& escape, std::vector<double>& pi,
                          bool& converged);
    void makeQuasi(const u32* cells, u32 m, double rate, const std::vector<double>& pi, const std::vector<double>& escape);
    void fail(const u32* cells, u32 m, const char* solver, double residual, const std::string& reason);
    void finish();
};

void Analyzer::groupMembers()
{
    compStart.assign(static_cast<std::size_t>(components) + 1, 0);
    for (u32 v = 0; v < n; ++v)
        ++compStart[comp[v] + 1];
    for (u32 k = 0; k < components; ++k)
        compStart[k + 1] += compStart[k];
    members.resize(n);
    local.resize(n);
    std::vector<u32> fill(compStart.begin(), compStart.end() - 1);
    for (u32 v = 0; v < n; ++v) {
        const u32 k = comp[v];
        local[v] = fill[k] - compStart[k];
        members[fill[k]++] = v;
    }
}

// Room for extra more entries. The three arrays grow together by a quarter at a
// time, not by doubling: their growth sets the peak memory of the analysis.
void Analyzer::reserveEntries(std::size_t extra)
{
    const std::size_t needed = r.target_.size() + extra;
    if (needed <= r.target_.capacity())
        return;
    const std::size_t capacity = std::max(needed, r.target_.capacity() + r.target_.capacity() / 4);
    r.target_.reserve(capacity);
    r.probability_.reserve(capacity);
    r.weightedTime_.reserve(capacity);
}

void Analyzer::storeCell(u32 cell, const std::vector<u32>& targets, const double* x, const double* b)
{
    reserveEntries(targets.size());
    r.entryStart_[cell] = r.target_.size();
    u32 count = 0;
    for (std::size_t k = 0; k < targets.size(); ++k) {
        if (!(x[k] > 0.0))
            continue;
        r.target_.push_back(targets[k]);
        r.probability_.push_back(x[k]);
        r.weightedTime_.push_back(b[k]);
        ++count;
    }
    r.entryCount_[cell] = count;
}

void Analyzer::storeGroupCell(u32 cell, u32 target)
{
    reserveEntries(1);
    r.entryStart_[cell] = r.target_.size();
    r.entryCount_[cell] = 1;
    r.target_.push_back(target);
    r.probability_.push_back(1.0);
    r.weightedTime_.push_back(0.0);
    r.groupOf_[cell] = target;
}

void Analyzer::fail(const u32* cells, u32 m, const char* solver, double residual, const std::string& reason)
{
    SolveFailure f{cells[0], m, solver, residual, reason};
    Message() << "Markov analysis: the " << solver << " solve of the transient component of " << m
              << " cells from cell " << cells[0] << " failed its checks (relative residual " << residual
              << "): " << reason << "; its results are not to be trusted\n";
    r.failures.push_back(std::move(f));
}

void Analyzer::makeQuasi(const u32* cells, u32 m, double rate, const std::vector<double>& pi,
                         const std::vector<double>& escape)
{
    const u32 target = persistentCount + static_cast<u32>(r.quasiPersistentGroups.size());
    QuasiPersistentGroup q;
    q.cells.assign(cells, cells + m);
    q.period = m == 1 ? 1 : componentPeriod(P, comp, local, cells, m);
    q.escapeRate = rate;
    q.expectedExitTime = 1.0 / rate;
    // Exit distribution: the escaping flow pi_i P_ij (j outside) carried by j's results.
    acc.clear();
    const u32 id = comp[cells[0]];
    for (u32 l = 0; l < m; ++l) {
        const u32 i = cells[l];
        if (escape[l] == 0.0)
            continue;
        for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e) {
            const double p = P.probability[e];
            const u32 j = static_cast<u32>(P.column[e]);
            if (p == 0.0 || comp[j] == id)
                continue;
            const double w = pi[l] * p;
            for (u64 s = r.entryStart_[j]; s < r.entryStart_[j] + r.entryCount_[j]; ++s)
                acc.add(r.target_[s], w * r.probability_[s], w * r.weightedTime_[s]);
        }
    }
    acc.sortTouched();
    double total = 0.0;
    for (double v : acc.x)
        total += v;
    for (std::size_t k = 0; k < acc.touched.size(); ++k) {
        // Kinds and final numbers are filled in by finish(); the provisional target is kept in group.
        q.exitDistribution.push_back(
            {TargetKind::Persistent, acc.touched[k], acc.x[k] / total, acc.x[k] > 0.0 ? acc.b[k] / acc.x[k] : NAN});
    }
    acc.clear();
    r.quasiPersistentGroups.push_back(std::move(q));
    quasiFirstCell.push_back(cells[0]);
    acc.grow(static_cast<std::size_t>(persistentCount) + r.quasiPersistentGroups.size());
    for (u32 l = 0; l < m; ++l)
        storeGroupCell(cells[l], target);
}

// A transient component of one cell: one division by the summed probability of
// its other edges.
void Analyzer::singleCell(u32 i)
{
    double s = 0.0;
    acc.clear();
    for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e) {
        const double p = P.probability[e];
        const u32 j = static_cast<u32>(P.column[e]);
        if (p == 0.0 || j == i)
            continue;
        s += p;
        for (u64 t = r.entryStart_[j]; t < r.entryStart_[j] + r.entryCount_[j]; ++t)
            acc.add(r.target_[t], p * r.probability_[t], p * r.weightedTime_[t]);
    }
    if (1.0 / s > options.quasiPersistentThreshold) {
        const std::vector<double> pi{1.0}, escape{s};
        acc.clear();
        makeQuasi(&i, 1, s, pi, escape);
        return;
    }
    acc.sortTouched();
    for (std::size_t k = 0; k < acc.touched.size(); ++k) {
        acc.x[k] /= s;
        acc.b[k] = (acc.b[k] + acc.x[k]) / s;
    }
    storeCell(i, acc.touched, acc.x.data(), acc.b.data());
    acc.clear();
}

// Stationary distribution of the component closed up (each cell's escaping mass
// kept at the cell) and the escape rate sum pi_i e_i. Subtraction-free: GTH
// elimination for a small component, Gauss-Seidel sweeps for a large one.
double Analyzer::closedUpEscape(const u32* cells, u32 m, const std::vector<double>& escape, std::vector<double>& pi,
                                bool& converged)
{
    const u32 id = comp[cells[0]];
    pi.assign(m, 0.0);
    converged = true;
    if (m <= options.denseLimit) {
        arma::mat& A = gth_;
        A.zeros(m, m);
        for (u32 l = 0; l < m; ++l) {
            const u32 i = cells[l];
            for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e) {
                const u32 j = static_cast<u32>(P.column[e]);
                if (comp[j] == id && j != i)
                    A(l, local[j]) += P.probability[e];
            }
        }
        // GTH: eliminate states m-1 .. 1; the diagonal is never used.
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
    } else {
        // In-edges within the component, and each cell's internal out-sum.
        std::vector<u32> inStart(static_cast<std::size_t>(m) + 1, 0);
        std::vector<double> outSum(m, 0.0);
        for (u32 l = 0; l < m; ++l) {
            const u32 i = cells[l];
            for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e) {
                const u32 j = static_cast<u32>(P.column[e]);
                if (P.probability[e] != 0.0 && comp[j] == id && j != i) {
                    ++inStart[local[j] + 1];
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
                    if (P.probability[e] != 0.0 && comp[j] == id && j != i) {
                        inFrom[fill[local[j]]] = l;
                        inP[fill[local[j]]++] = P.probability[e];
                    }
                }
            }
        }
        unsigned sweeps = 0;
        sweepStationary(m, inStart, inFrom, inP, std::move(outSum), escape, pi, converged, options.maxSweeps,
                        options.sweepTolerance, sweeps);
        lastSweeps = sweeps;
    }
    double total = 0.0;
    for (double v : pi)
        total += v;
    double rate = 0.0;
    for (u32 l = 0; l < m; ++l) {
        pi[l] /= total;
        rate += pi[l] * escape[l];
    }
    return rate;
}

void Analyzer::component(u32 k)
{
    const u32* cells = members.data() + compStart[k];
    const u32 m = compStart[k + 1] - compStart[k];
    const u32 id = k;
    if (m == 1) {
        singleCell(cells[0]);
        return;
    }
    const bool dense = m <= options.denseLimit;
    const char* solver = dense ? "dense" : "sparse";
    if (m > r.largestTransientComponent) {
        r.largestTransientComponent = m;
        r.largestComponentSolver = solver;
    }

    // A large component's scratch is released on the way out, whichever way it goes.
    struct Release {
        Analyzer& a;
        bool large;
        ~Release()
        {
            if (large)
                a.releaseScratch();
        }
    } release{*this, !dense};

    // Escape of each cell: the summed probability of its edges that leave.
    std::vector<double>& escape = escape_;
    escape.assign(m, 0.0);
    for (u32 l = 0; l < m; ++l) {
        const u32 i = cells[l];
        for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e)
            if (comp[P.column[e]] != id)
                escape[l] += P.probability[e];
    }
    std::vector<double>& pi = pi_;
    bool converged = true;
    const double rate = closedUpEscape(cells, m, escape, pi, converged);
    if (!dense)
        Message() << "Markov analysis: transient component of " << m << " cells from cell " << cells[0]
                  << ": escape rate " << rate << " per step (" << lastSweeps << " Gauss-Seidel sweeps)\n";
    if (converged && 1.0 / rate > options.quasiPersistentThreshold) {
        makeQuasi(cells, m, rate, pi, escape);
        if (r.largestComponentSolver == solver && r.largestTransientComponent == m)
            r.largestComponentSolver = std::string(solver) + " escape rate (quasi-persistent, no solve)";
        return;
    }
    // Without a converged escape rate the solve decides, with the exit times
    // (I - P_CC) t = 1 as one more column: their infinity norm is that of the
    // inverse, so a solve that passes its checks with max t <= threshold is as
    // well conditioned as the threshold says.
    const bool exitColumn = !converged;

    // Right-hand sides: one column per target reachable from the component.
    acc.clear();
    for (u32 l = 0; l < m; ++l) {
        const u32 i = cells[l];
        for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e) {
            const u32 j = static_cast<u32>(P.column[e]);
            if (P.probability[e] == 0.0 || comp[j] == id)
                continue;
            for (u64 t = r.entryStart_[j]; t < r.entryStart_[j] + r.entryCount_[j]; ++t)
                acc.add(r.target_[t], 0.0, 0.0);
        }
    }
    acc.sortTouched();
    std::vector<u32>& targets = targets_;
    targets.assign(acc.touched.begin(), acc.touched.end());
    const u32 g = static_cast<u32>(targets.size());
    arma::mat& RX = rx_;
    arma::mat& RB = rb_;
    RX.zeros(m, g + (exitColumn ? 1 : 0));
    RB.zeros(m, g);
    if (exitColumn)
        RX.col(g).ones();
    for (u32 l = 0; l < m; ++l) {
        const u32 i = cells[l];
        for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e) {
            const double p = P.probability[e];
            const u32 j = static_cast<u32>(P.column[e]);
            if (p == 0.0 || comp[j] == id)
                continue;
            for (u64 t = r.entryStart_[j]; t < r.entryStart_[j] + r.entryCount_[j]; ++t) {
                const u32 s = acc.slot[r.target_[t]];
                RX(l, s) += p * r.probability_[t];
                RB(l, s) += p * r.weightedTime_[t];
            }
        }
    }
    acc.clear();

    // I - P_CC, its diagonal the summed probability of each cell's other edges.
    std::vector<double>& diagonal = diagonal_;
    diagonal.assign(m, 0.0);
    arma::mat sparseX, sparseB;
    arma::mat& X = dense ? xs_ : sparseX;
    arma::mat& B = dense ? bs_ : sparseB;
    bool solved = false;
    double norm = 0.0;  // infinity norm of I - P_CC
    arma::mat& Adense = dense_;
    arma::sp_mat Asparse;
    bool factored = false;  // the dense LU, made once for both solves
    // Sums each row's mass that leaves its cell into the diagonal (1 - p_ii
    // without the subtraction) and hands each edge inside the component to inside(l, column, p).
    const auto offDiagonal = [&](const auto& inside) {
        for (u32 l = 0; l < m; ++l) {
            const u32 i = cells[l];
            for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e) {
                const double p = P.probability[e];
                const u32 j = static_cast<u32>(P.column[e]);
                if (p == 0.0 || j == i)
                    continue;
                diagonal[l] += p;
                if (comp[j] == id)
                    inside(l, local[j], p);
            }
        }
    };
    if (dense) {
        Adense.zeros(m, m);
        offDiagonal([&](u32 l, u32 column, double p) { Adense(l, column) -= p; });
        for (u32 l = 0; l < m; ++l) {
            Adense(l, l) += diagonal[l];
            norm = std::max(norm, 2.0 * diagonal[l]);
        }
        lu_ = Adense;
        factored = factorDense(lu_, pivot_);
    } else {
        std::vector<std::array<u32, 2>> at;
        std::vector<double> value;
        offDiagonal([&](u32 l, u32 column, double p) {
            at.push_back({l, column});
            value.push_back(-p);
        });
        for (u32 l = 0; l < m; ++l)
            norm = std::max(norm, 2.0 * diagonal[l]);
        arma::umat locations(2, at.size() + m);
        arma::vec values(at.size() + m);
        for (std::size_t t = 0; t < at.size(); ++t) {
            locations(0, t) = at[t][0];
            locations(1, t) = at[t][1];
            values(t) = value[t];
        }
        for (u32 l = 0; l < m; ++l) {
            locations(0, at.size() + l) = l;
            locations(1, at.size() + l) = l;
            values(at.size() + l) = diagonal[l];
        }
        at.clear();
        at.shrink_to_fit();
        Asparse = arma::sp_mat(true, locations, values, m, m, true, false);
    }
    const auto solve = [&](arma::mat& out, const arma::mat& rhs) {
        if (dense) {
            if (!factored)
                return false;
            out = rhs;
            solveDense(lu_, pivot_, out);
            return true;
        }
        arma::superlu_opts settings;
        settings.allow_ugly = true;  // judged below by the residual and the checks
        settings.equilibrate = false;
        return arma::spsolve(out, Asparse, rhs, "superlu", settings);
    };
    // max |A out - rhs| / (||A|| max |out| + max |rhs|).
    const auto residual = [&](const arma::mat& out, const arma::mat& rhs) {
        double worst = 0.0, largestOut = 0.0, largestRhs = 0.0;
        if (dense) {
            std::vector<double>& column = column_;
            for (arma::uword c = 0; c < out.n_cols; ++c) {
                column.assign(m, 0.0);
                const double* o = out.colptr(c);
                for (u32 j = 0; j < m; ++j) {
                    largestOut = std::max(largestOut, std::fabs(o[j]));
                    if (o[j] == 0.0)
                        continue;
                    const double* a = Adense.colptr(j);
                    for (u32 i = 0; i < m; ++i)
                        column[i] += a[i] * o[j];
                }
                const double* b = rhs.colptr(c);
                for (u32 i = 0; i < m; ++i) {
                    largestRhs = std::max(largestRhs, std::fabs(b[i]));
                    worst = std::max(worst, std::fabs(column[i] - b[i]));
                }
                // A NaN anywhere fails the check.
                if (std::isnan(worst) || std::isnan(largestOut))
                    return static_cast<double>(NAN);
            }
        } else {
            const arma::mat res = Asparse * out - rhs;
            worst = res.n_elem ? arma::abs(res).max() : 0.0;
            largestOut = out.n_elem ? arma::abs(out).max() : 0.0;
            largestRhs = rhs.n_elem ? arma::abs(rhs).max() : 0.0;
        }
        const double scale = norm * largestOut + largestRhs;
        return scale > 0.0 ? worst / scale : 0.0;
    };

    solved = solve(X, RX);
    double res = solved ? residual(X, RX) : INFINITY;
    std::string problem;
    if (!solved)
        problem = "the solver found no solution";
    else if (!(res <= options.solveTolerance))
        problem = "the residual is too large";
    if (problem.empty()) {
        for (u32 l = 0; l < m && problem.empty(); ++l) {
            double sum = 0.0;
            for (u32 s = 0; s < g; ++s) {
                const double x = X(l, s);
                if (!(x >= -options.solveTolerance && x <= 1.0 + options.solveTolerance))
                    problem = "an absorption probability lies outside [0, 1]";
                sum += x;
            }
            if (!(std::fabs(sum - 1.0) <= options.solveTolerance))
                problem = "the absorption probabilities of a cell do not sum to 1";
        }
    }
    if (exitColumn) {
        double exitTime = 0.0;
        for (u32 l = 0; l < m; ++l) {
            exitTime += pi[l] * X(l, g);
            if (problem.empty() && !(X(l, g) >= 1.0 - options.solveTolerance))
                problem = "an exit time is below 1 step";
        }
        if (!problem.empty() || exitTime > options.quasiPersistentThreshold) {
            std::ostringstream text;
            text << "the Gauss-Seidel sweeps for its escape rate did not converge in " << options.maxSweeps
                 << " sweeps (estimate " << rate << " per step)";
            if (problem.empty()) {
                text << "; the solve gives an exit time of " << exitTime << " steps";
                Message() << "Markov analysis: transient component of " << m << " cells from cell " << cells[0]
                          << " taken as quasi-persistent: " << text.str() << '\n';
                makeQuasi(cells, m, 1.0 / exitTime, pi, escape);
            } else {
                text << ", and its solve failed (" << problem << "); taken as quasi-persistent";
                fail(cells, m, "escape-rate", res, text.str());
                makeQuasi(cells, m, rate, pi, escape);
            }
            return;
        }
        Message() << "Markov analysis: transient component of " << m << " cells from cell " << cells[0]
                  << ": the escape-rate sweeps did not converge; the solve gives an exit time of " << exitTime
                  << " steps, not quasi-persistent\n";
        X.shed_col(g);
    }
    if (!dense) {
        pi.clear();
        pi.shrink_to_fit();
    }
    if (problem.empty()) {
        RB += X;
        solved = solve(B, RB);
        res = solved ? residual(B, RB) : INFINITY;
        if (!solved)
            problem = "the solver found no solution for the times";
        else if (!(res <= options.solveTolerance))
            problem = "the residual of the times is too large";
        else if (!B.is_finite())
            problem = "a time is not finite";
    } else {
        B.zeros(m, g);
    }
    if (!problem.empty())
        fail(cells, m, solver, res, problem);
    if (X.n_rows != m || X.n_cols != g)
        X.zeros(m, g);
    if (B.n_rows != m || B.n_cols != g)
        B.zeros(m, g);
    std::vector<double>& x = x_;
    std::vector<double>& b = b_;
    x.resize(g);
    b.resize(g);
    for (u32 l = 0; l < m; ++l) {
        for (u32 s = 0; s < g; ++s) {
            x[s] = X(l, s);
            b[s] = B(l, s);
        }
        storeCell(cells[l], targets, x.data(), b.data());
    }
}

void Analyzer::releaseScratch()
{
    for (std::vector<double>* v : {&escape_, &pi_, &diagonal_, &x_, &b_, &column_}) {
        v->clear();
        v->shrink_to_fit();
    }
    for (std::vector<u32>* v : {&targets_, &pivot_}) {
        v->clear();
        v->shrink_to_fit();
    }
    for (arma::mat* a : {&gth_, &dense_, &lu_, &rx_, &rb_, &xs_, &bs_})
        a->reset();
}

void Analyzer::finish()
{
    // Quasi-persistent groups ordered by smallest cell; entries re-sorted.
    const u32 q = static_cast<u32>(r.quasiPersistentGroups.size());
    std::vector<u32> order(q);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](u32 a, u32 b) { return quasiFirstCell[a] < quasiFirstCell[b]; });
    std::vector<u32> rename(static_cast<std::size_t>(persistentCount) + q);
    for (u32 t = 0; t < persistentCount; ++t)
        rename[t] = t;
    for (u32 k = 0; k < q; ++k)
        rename[persistentCount + order[k]] = persistentCount + k;
    std::vector<QuasiPersistentGroup> sorted;
    sorted.reserve(q);
    for (u32 k = 0; k < q; ++k)
        sorted.push_back(std::move(r.quasiPersistentGroups[order[k]]));
    r.quasiPersistentGroups = std::move(sorted);
    for (QuasiPersistentGroup& group : r.quasiPersistentGroups) {
        for (AbsorptionEntry& e : group.exitDistribution) {
            const u32 t = rename[e.group];
            e.kind = t < persistentCount ? TargetKind::Persistent : TargetKind::QuasiPersistent;
            e.group = t < persistentCount ? t : t - persistentCount;
        }
        std::sort(group.exitDistribution.begin(), group.exitDistribution.end(),
                  [](const AbsorptionEntry& a, const AbsorptionEntry& b) {
                      return a.kind != b.kind ? a.kind < b.kind : a.group < b.group;
                  });
    }
    if (q == 0)
        return;
    for (u32& t : r.target_)
        t = rename[t];
    for (u32& t : r.groupOf_)
        if (t != MarkovAnalysis::noGroup)
            t = rename[t];
    std::vector<std::size_t> idx;
    for (u32 c = 0; c < n; ++c) {
        const u64 s = r.entryStart_[c];
        const u32 cnt = r.entryCount_[c];
        bool inOrder = true;
        for (u32 k = 1; k < cnt; ++k)
            inOrder = inOrder && r.target_[s + k - 1] < r.target_[s + k];
        if (inOrder)
            continue;
        idx.resize(cnt);
        std::iota(idx.begin(), idx.end(), std::size_t{0});
        std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return r.target_[s + a] < r.target_[s + b]; });
        std::vector<u32> tt(cnt);
        std::vector<double> pp(cnt), bb(cnt);
        for (u32 k = 0; k < cnt; ++k) {
            tt[k] = r.target_[s + idx[k]];
            pp[k] = r.probability_[s + idx[k]];
            bb[k] = r.weightedTime_[s + idx[k]];
        }
        for (u32 k = 0; k < cnt; ++k) {
            r.target_[s + k] = tt[k];
            r.probability_[s + k] = pp[k];
            r.weightedTime_[s + k] = bb[k];
        }
    }
}

void Analyzer::run()
{
    n = validate(P, options);
    components = stronglyConnectedComponents(P, n, comp);
    groupMembers();

    // Closed components are the persistent groups, ordered by their smallest cell.
    std::vector<char> closed(components, 1);
    for (u32 i = 0; i < n; ++i)
        for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e)
            if (P.probability[e] != 0.0 && comp[P.column[e]] != comp[i])
                closed[comp[i]] = 0;
    std::vector<u32> persistent;
    for (u32 k = 0; k < components; ++k)
        if (closed[k])
            persistent.push_back(k);
    std::sort(persistent.begin(), persistent.end(),
              [&](u32 a, u32 b) { return members[compStart[a]] < members[compStart[b]]; });
    persistentCount = static_cast<u32>(persistent.size());

    r.entryStart_.assign(n, 0);
    r.entryCount_.assign(n, 0);
    r.groupOf_.assign(n, MarkovAnalysis::noGroup);
    r.target_.reserve(n + n / 4);
    r.probability_.reserve(n + n / 4);
    r.weightedTime_.reserve(n + n / 4);
    r.persistentGroups.resize(persistentCount);
    r.periods.resize(persistentCount);
    for (u32 g = 0; g < persistentCount; ++g) {
        const u32 k = persistent[g];
        const u32* cells = members.data() + compStart[k];
        const u32 m = compStart[k + 1] - compStart[k];
        r.persistentGroups[g].assign(cells, cells + m);
        r.periods[g] = componentPeriod(P, comp, local, cells, m);
        for (u32 l = 0; l < m; ++l)
            storeGroupCell(cells[l], g);
    }
    acc.grow(persistentCount);
    for (u32 k = 0; k < components; ++k)
        if (!closed[k])
            component(k);
    finish();
    if (r.largestTransientComponent == 0 && n > persistentCount) {
        r.largestTransientComponent = 1;
        r.largestComponentSolver = "single";
    }
    Message() << "Markov analysis: " << persistentCount << " persistent groups, " << r.quasiPersistentGroups.size()
              << " quasi-persistent groups, largest transient component " << r.largestTransientComponent
              << " cells (" << r.largestComponentSolver << ")"
              << (r.failures.empty() ? "" : ", SOME SOLVES FAILED") << '\n';
}

}  // namespace

MarkovAnalysis analyzeMarkovChain(const TransitionMatrix& P, const MarkovOptions& options)
{
    MarkovAnalysis result;
    Analyzer(P, options, result).run();
    return result;
}


// ---- queries ----

namespace {

void checkCell(const MarkovAnalysis& a, unsigned long long cell)
{
    if (cell >= a.cellCount())
        throw std::out_of_range("MarkovAnalysis: cell " + std::to_string(cell) + " is out of range for " +
                                std::to_string(a.cellCount()) + " cells");
}

// Position of target t among cell's entries, or -1.
long long findEntry(const MarkovAnalysis& a, unsigned long long cell, std::uint32_t t)
{
    checkCell(a, cell);
    const std::uint64_t s = a.entryStart_[cell];
    const auto begin = a.target_.begin() + static_cast<std::ptrdiff_t>(s);
    const auto end = begin + a.entryCount_[cell];
    const auto it = std::lower_bound(begin, end, t);
    return it != end && *it == t ? static_cast<long long>(it - a.target_.begin()) : -1;
}

}  // namespace

unsigned long long MarkovAnalysis::cellCount() const
{
    return entryCount_.size();
}

long long MarkovAnalysis::persistentGroupOf(unsigned long long cell) const
{
    checkCell(*this, cell);
    const std::uint32_t t = groupOf_[cell];
    return t != noGroup && t < persistentGroups.size() ? static_cast<long long>(t) : -1;
}

long long MarkovAnalysis::quasiPersistentGroupOf(unsigned long long cell) const
{
    checkCell(*this, cell);
    const std::uint32_t t = groupOf_[cell];
    return t != noGroup && t >= persistentGroups.size() ? static_cast<long long>(t - persistentGroups.size()) : -1;
}

double MarkovAnalysis::absorptionProbability(unsigned long long cell, unsigned long long group) const
{
    if (group >= persistentGroups.size())
        throw std::out_of_range("MarkovAnalysis: persistent group " + std::to_string(group) + " does not exist");
    const long long k = findEntry(*this, cell, static_cast<std::uint32_t>(group));
    return k < 0 ? 0.0 : probability_[static_cast<std::size_t>(k)];
}

double MarkovAnalysis::quasiAbsorptionProbability(unsigned long long cell, unsigned long long group) const
{
    if (group >= quasiPersistentGroups.size())
        throw std::out_of_range("MarkovAnalysis: quasi-persistent group " + std::to_string(group) +
                                " does not exist");
    const long long k = findEntry(*this, cell, static_cast<std::uint32_t>(persistentGroups.size() + group));
    return k < 0 ? 0.0 : probability_[static_cast<std::size_t>(k)];
}

double MarkovAnalysis::expectedAbsorptionTime(unsigned long long cell) const
{
    checkCell(*this, cell);
    double sum = 0.0;
    for (std::uint64_t k = entryStart_[cell]; k < entryStart_[cell] + entryCount_[cell]; ++k)
        sum += weightedTime_[k];
    return sum;
}

double MarkovAnalysis::conditionalAbsorptionTime(unsigned long long cell, unsigned long long group) const
{
    if (group >= persistentGroups.size())
        throw std::out_of_range("MarkovAnalysis: persistent group " + std::to_string(group) + " does not exist");
    const long long k = findEntry(*this, cell, static_cast<std::uint32_t>(group));
    return k < 0 ? NAN : weightedTime_[static_cast<std::size_t>(k)] / probability_[static_cast<std::size_t>(k)];
}

double MarkovAnalysis::quasiConditionalAbsorptionTime(unsigned long long cell, unsigned long long group) const
{
    if (group >= quasiPersistentGroups.size())
        throw std::out_of_range("MarkovAnalysis: quasi-persistent group " + std::to_string(group) +
                                " does not exist");
    const long long k = findEntry(*this, cell, static_cast<std::uint32_t>(persistentGroups.size() + group));
    return k < 0 ? NAN : weightedTime_[static_cast<std::size_t>(k)] / probability_[static_cast<std::size_t>(k)];
}

unsigned long long MarkovAnalysis::domicileCount(unsigned long long cell) const
{
    checkCell(*this, cell);
    return entryCount_[cell];
}

MarkovAnalysis::EntryRange MarkovAnalysis::absorption(unsigned long long cell) const
{
    checkCell(*this, cell);
    return EntryRange(this, cell);
}

std::size_t MarkovAnalysis::entryCount(unsigned long long cell) const
{
    checkCell(*this, cell);
    return entryCount_[cell];
}

AbsorptionEntry MarkovAnalysis::entry(unsigned long long cell, std::size_t k) const
{
    checkCell(*this, cell);
    if (k >= entryCount_[cell])
        throw std::out_of_range("MarkovAnalysis: cell " + std::to_string(cell) + " has no entry " +
                                std::to_string(k));
    const std::size_t s = static_cast<std::size_t>(entryStart_[cell]) + k;
    const std::uint32_t t = target_[s];
    const bool quasi = t >= persistentGroups.size();
    return {quasi ? TargetKind::QuasiPersistent : TargetKind::Persistent,
            quasi ? t - persistentGroups.size() : t, probability_[s], weightedTime_[s] / probability_[s]};
}

long long MarkovAnalysis::mostProbablePersistentGroup(unsigned long long cell) const
{
    checkCell(*this, cell);
    long long best = -1;
    double largest = 0.0;
    for (std::uint64_t k = entryStart_[cell]; k < entryStart_[cell] + entryCount_[cell]; ++k) {
        if (target_[k] >= persistentGroups.size())
            break;
        if (probability_[k] > largest) {
            largest = probability_[k];
            best = target_[k];
        }
    }
    return best;
}

}  // namespace tessara
