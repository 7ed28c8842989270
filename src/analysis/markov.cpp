// Markov-chain analysis of a generalized cell map: persistent groups and periods,
// absorption probabilities and times component by component in reverse
// topological order, quasi-persistent groups.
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
// - The escape rate of a component of several cells is sum_i nu_i e_i, with e_i
//   the summed probability of cell i's edges that leave the component and nu
//   its quasi-stationary distribution (the left eigenvector of the component's
//   block Q for its largest eigenvalue lambda, summing to 1): then the rate is
//   exactly 1 - lambda. nu starts from the stationary distribution of the
//   component closed up (the escaping mass kept at its cell, found without
//   subtraction, stationary.cpp), which gives 1 - lambda to first order in the
//   escape probabilities only: where the escape is concentrated on a few cells
//   (a chaotic attractor leaking at its edges) it can be several times too
//   large. The lazy power iteration nu <- nu (I + Q) / 2 then refines it, also
//   without subtraction, so escape rates far below the rounding unit keep their
//   relative accuracy, and it converges for periodic components too.
#include <tessara/analysis/markov.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>

#include <tessara/core/output.hpp>

#include "analysis/markov_graph.hpp"
#include "analysis/markov_solvers.hpp"
#include "analysis/markov_stationary.hpp"
#include "analysis/markov_table.hpp"

namespace tessara {

namespace {

using markov::u32;
using markov::u64;

class Analyzer {
public:
    Analyzer(const TransitionMatrix& P_, const MarkovOptions& options_, u32 n, MarkovAnalysis& result)
        : P(P_),
          options(options_),
          comps(markov::stronglyConnectedComponents(P_, n)),
          persistent(markov::takeClosedComponents(P_, comps)),
          table(result, std::move(comps.next))
    {
    }

    void run();

private:
    const TransitionMatrix& P;
    const MarkovOptions& options;
    // The components first: their search runs before the table's per-cell
    // arrays exist, and their chain becomes the table's slots.
    markov::Components comps;
    std::vector<std::vector<u32>> persistent;  // the closed components' cells, until the table has them
    AbsorptionTable table;
    markov::Accumulator acc;
    unsigned lastSweeps = 0;
    // Scratch of the component solves, kept from one component to the next so
    // that the many small components allocate nothing (released after a large one).
    std::vector<double> escape_, pi_, x_, b_;
    std::vector<u32> targets_;
    std::vector<std::size_t> innerStart_;
    std::vector<u32> innerTo_;
    std::vector<double> innerP_;
    arma::mat gth_, rx_, rb_, xs_, bs_;
    markov::DenseComponentSolver dense_;
    void releaseScratch();
    // Whether the component of these cells may be taken as quasi-persistent for its exit time.
    bool mayBeQuasi(const u32* cells, u32 m) const
    {
        const u32 first = *std::min_element(cells, cells + m);
        return std::find(options.notQuasiPersistent.begin(), options.notQuasiPersistent.end(), first) ==
               options.notQuasiPersistent.end();
    }

    void singleCell(u32 cell);
    void component(const u32* cells, u32 m);
    void escapes(const u32* cells, u32 m);
    double closedUpEscape(const u32* cells, u32 m, bool& converged);
    u32 rightHandSides(const u32* cells, u32 m, bool exitColumn);
    void solveComponent(markov::ComponentSolver& solver, const u32* cells, u32 m, bool exitColumn,
                        double rate);
    std::string probabilityProblem(const arma::mat& X, u32 m, u32 g) const;
    bool quasiFromExitTimes(const arma::mat& X, const u32* cells, u32 m, u32 g, double rate, double residual,
                            std::string& problem);
    void makeQuasi(const u32* cells, u32 m, double rate);
    void fail(const u32* cells, u32 m, const char* solver, double residual, const std::string& reason);
    // Adds the entries of cell j, weighted by p, to the accumulator.
    void addEntries(u32 j, double p)
    {
        table.forEachEntry(j, [&](u32 t, double x, double b) { acc.add(t, p * x, p * b); });
    }
};

void Analyzer::releaseScratch()
{
    for (std::vector<double>* v : {&escape_, &pi_, &x_, &b_}) {
        v->clear();
        v->shrink_to_fit();
    }
    targets_.clear();
    targets_.shrink_to_fit();
    innerStart_.clear();
    innerStart_.shrink_to_fit();
    innerTo_.clear();
    innerTo_.shrink_to_fit();
    innerP_.clear();
    innerP_.shrink_to_fit();
    for (arma::mat* a : {&gth_, &rx_, &rb_, &xs_, &bs_})
        a->reset();
    dense_.release();
}

void Analyzer::fail(const u32* cells, u32 m, const char* solver, double residual, const std::string& reason)
{
    SolveFailure f{cells[0], m, solver, residual, reason};
    Message() << "Markov analysis: the " << solver << " solve of the transient component of " << m
              << " cells from cell " << cells[0] << " failed its checks (relative residual " << residual
              << "): " << reason << "; its results are not to be trusted\n";
    table.addFailure(std::move(f));
}

// Uses escape_ and pi_ of the component (one entry each for a single cell).
void Analyzer::makeQuasi(const u32* cells, u32 m, double rate)
{
    const std::vector<double>& pi = pi_;
    const std::vector<double>& escape = escape_;
    QuasiPersistentGroup q;
    q.cells.assign(cells, cells + m);
    q.period = m == 1 ? 1 : markov::componentPeriod(P, cells, m);
    q.escapeRate = rate;
    q.expectedExitTime = 1.0 / rate;
    // Exit distribution: the escaping flow pi_i P_ij (j outside) carried by j's results.
    acc.clear();
    for (u32 l = 0; l < m; ++l) {
        const u32 i = cells[l];
        if (escape[l] == 0.0)
            continue;
        for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e) {
            const double p = P.probability[e];
            const u32 j = static_cast<u32>(P.column[e]);
            if (p == 0.0 || markov::Components::contains(cells, m, j))
                continue;
            addEntries(j, pi[l] * p);
        }
    }
    acc.sortTouched();
    double total = 0.0;
    for (double v : acc.x)
        total += v;
    for (std::size_t k = 0; k < acc.touched.size(); ++k) {
        // Kinds and final numbers are filled in by finish(); the provisional target is kept in group.
        q.exitDistribution.push_back({TargetKind::Persistent, acc.touched[k], acc.x[k] / total,
                                      acc.x[k] > 0.0 ? acc.b[k] / acc.x[k] : NAN});
    }
    acc.clear();
    table.addQuasiGroup(std::move(q));
    acc.grow(table.targetCount());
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
        addEntries(j, p);
    }
    if (1.0 / s > options.quasiPersistentThreshold && mayBeQuasi(&i, 1)) {
        pi_.assign(1, 1.0);
        escape_.assign(1, s);
        acc.clear();
        makeQuasi(&i, 1, s);
        return;
    }
    acc.sortTouched();
    for (std::size_t k = 0; k < acc.touched.size(); ++k) {
        acc.x[k] /= s;
        acc.b[k] = (acc.b[k] + acc.x[k]) / s;
    }
    table.storeCell(i, acc.touched, acc.x.data(), acc.b.data());
    acc.clear();
}

// escape_[l]: the summed probability of cell l's edges that leave the component.
void Analyzer::escapes(const u32* cells, u32 m)
{
    escape_.assign(m, 0.0);
    for (u32 l = 0; l < m; ++l) {
        const u32 i = cells[l];
        for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e)
            if (!markov::Components::contains(cells, m, P.column[e]))
                escape_[l] += P.probability[e];
    }
}

// pi_, the stationary distribution of the component closed up, and the escape
// rate sum pi_l escape_l.
double Analyzer::closedUpEscape(const u32* cells, u32 m, bool& converged)
{
    const StationaryOptions stationary{options.denseLimit, options.maxSweeps, options.sweepTolerance};
    markov::closedUpStationary(
        P, cells, m,
        [&](u32 j) { return markov::Components::find(cells, m, j); },
        escape_,
        stationary, gth_, pi_, converged, lastSweeps);
    double rate = 0.0;
    for (u32 l = 0; l < m; ++l)
        rate += pi_[l] * escape_[l];
    if (m == 1 || !converged)
        return rate;
    // The quasi-stationary distribution by the lazy power iteration from pi,
    // over the internal edges in local numbering (innerStart_[l] on for cell l).
    innerStart_.assign(1, 0);
    innerTo_.clear();
    innerP_.clear();
    for (u32 l = 0; l < m; ++l) {
        const u32 i = cells[l];
        for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e)
            if (const u32 k = markov::Components::find(cells, m, P.column[e]); k != markov::unassigned) {
                innerTo_.push_back(k);
                innerP_.push_back(P.probability[e]);
            }
        innerStart_.push_back(innerTo_.size());
    }
    converged = false;
    x_.assign(m, 0.0);
    for (unsigned sweep = 0; sweep < options.maxSweeps; ++sweep) {
        for (u32 l = 0; l < m; ++l)
            x_[l] = 0.5 * pi_[l];
        for (u32 l = 0; l < m; ++l)
            for (std::size_t e = innerStart_[l]; e < innerStart_[l + 1]; ++e)
                x_[innerTo_[e]] += 0.5 * pi_[l] * innerP_[e];
        double total = 0.0;
        for (double v : x_)
            total += v;
        double next = 0.0;
        for (u32 l = 0; l < m; ++l) {
            pi_[l] = x_[l] / total;
            next += pi_[l] * escape_[l];
        }
        const bool settled = std::abs(next - rate) <= options.sweepTolerance * next;
        rate = next;
        if (settled) {
            converged = true;
            break;
        }
    }
    return rate;
}

// Right-hand sides rx_, rb_ of the solves: one column per target reachable from
// the component (targets_), and with exitColumn one more column of ones for the
// exit times. Returns the number of targets.
u32 Analyzer::rightHandSides(const u32* cells, u32 m, bool exitColumn)
{
    acc.clear();
    for (u32 l = 0; l < m; ++l) {
        const u32 i = cells[l];
        for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e) {
            const u32 j = static_cast<u32>(P.column[e]);
            if (P.probability[e] == 0.0 || markov::Components::contains(cells, m, j))
                continue;
            table.forEachEntry(j, [&](u32 t, double, double) { acc.add(t, 0.0, 0.0); });
        }
    }
    acc.sortTouched();
    targets_.assign(acc.touched.begin(), acc.touched.end());
    const u32 g = static_cast<u32>(targets_.size());
    rx_.zeros(m, g + (exitColumn ? 1 : 0));
    rb_.zeros(m, g);
    if (exitColumn)
        rx_.col(g).ones();
    for (u32 l = 0; l < m; ++l) {
        const u32 i = cells[l];
        for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e) {
            const double p = P.probability[e];
            const u32 j = static_cast<u32>(P.column[e]);
            if (p == 0.0 || markov::Components::contains(cells, m, j))
                continue;
            table.forEachEntry(j, [&](u32 t, double x, double b) {
                const u32 s = acc.slot[t];
                rx_(l, s) += p * x;
                rb_(l, s) += p * b;
            });
        }
    }
    acc.clear();
    return g;
}

// Why the probabilities X (m cells, g targets) are not to be trusted, or "".
std::string Analyzer::probabilityProblem(const arma::mat& X, u32 m, u32 g) const
{
    std::string problem;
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
    return problem;
}

// Without a converged escape rate the exit times, column g of X, decide: a
// component whose solve failed or whose mean exit time (over pi_) exceeds the
// threshold becomes quasi-persistent (true). Otherwise the column is dropped.
bool Analyzer::quasiFromExitTimes(const arma::mat& X, const u32* cells, u32 m, u32 g, double rate,
                                  double residual, std::string& problem)
{
    double exitTime = 0.0;
    if (problem.empty()) {
        for (u32 l = 0; l < m; ++l) {
            exitTime += pi_[l] * X(l, g);
            if (problem.empty() && !(X(l, g) >= 1.0 - options.solveTolerance))
                problem = "an exit time is below 1 step";
        }
    }
    if (!problem.empty() || (exitTime > options.quasiPersistentThreshold && mayBeQuasi(cells, m))) {
        std::ostringstream text;
        text << "the Gauss-Seidel sweeps for its escape rate did not converge in " << options.maxSweeps
             << " sweeps (estimate " << rate << " per step)";
        if (problem.empty()) {
            text << "; the solve gives an exit time of " << exitTime << " steps";
            Message() << "Markov analysis: transient component of " << m << " cells from cell " << cells[0]
                      << " taken as quasi-persistent: " << text.str() << '\n';
            makeQuasi(cells, m, 1.0 / exitTime);
        } else {
            text << ", and its solve failed (" << problem << "); taken as quasi-persistent";
            fail(cells, m, "escape-rate", residual, text.str());
            makeQuasi(cells, m, rate);
        }
        return true;
    }
    Message() << "Markov analysis: transient component of " << m << " cells from cell " << cells[0]
              << ": the escape-rate sweeps did not converge; the solve gives an exit time of " << exitTime
              << " steps, not quasi-persistent\n";
    return false;
}

// The probabilities X from (I - P_CC) X = RX, then the weighted times B from
// (I - P_CC) B = RB + X, each checked, and the cells' entries stored.
void Analyzer::solveComponent(markov::ComponentSolver& solver, const u32* cells, u32 m, bool exitColumn,
                              double rate)
{
    const bool dense = &solver == &dense_;
    const u32 g = static_cast<u32>(targets_.size());
    arma::mat sparseX, sparseB;
    arma::mat& X = dense ? xs_ : sparseX;
    arma::mat& B = dense ? bs_ : sparseB;
    bool solved = solver.solve(X, rx_);
    double res = solved ? solver.residual(X, rx_) : INFINITY;
    std::string problem;
    if (!solved)
        problem = "the solver found no solution";
    else if (!(res <= options.solveTolerance))
        problem = "the residual is too large";
    if (problem.empty())
        problem = probabilityProblem(X, m, g);
    if (exitColumn) {
        if (quasiFromExitTimes(X, cells, m, g, rate, res, problem))
            return;
        X.shed_col(g);
    }
    if (!dense) {
        pi_.clear();
        pi_.shrink_to_fit();
    }
    if (problem.empty()) {
        rb_ += X;
        solved = solver.solve(B, rb_);
        res = solved ? solver.residual(B, rb_) : INFINITY;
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
        fail(cells, m, solver.name(), res, problem);
    if (X.n_rows != m || X.n_cols != g)
        X.zeros(m, g);
    if (B.n_rows != m || B.n_cols != g)
        B.zeros(m, g);
    x_.resize(g);
    b_.resize(g);
    for (u32 l = 0; l < m; ++l) {
        for (u32 s = 0; s < g; ++s) {
            x_[s] = X(l, s);
            b_[s] = B(l, s);
        }
        table.storeCell(cells[l], targets_, x_.data(), b_.data());
    }
}

void Analyzer::component(const u32* cells, u32 m)
{
    if (m == 1) {
        singleCell(cells[0]);
        return;
    }
    const bool dense = m <= options.denseLimit;
    const char* solverName = dense ? "dense" : "sparse";
    if (m > table.largestComponent())
        table.setLargest(m, solverName);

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

    escapes(cells, m);
    bool converged = true;
    const double rate = closedUpEscape(cells, m, converged);
    if (!dense)
        Message() << "Markov analysis: transient component of " << m << " cells from cell " << cells[0]
                  << ": escape rate " << rate << " per step (" << lastSweeps << " Gauss-Seidel sweeps)\n";
    if (converged && 1.0 / rate > options.quasiPersistentThreshold && mayBeQuasi(cells, m)) {
        makeQuasi(cells, m, rate);
        if (table.largestSolver() == solverName && table.largestComponent() == m)
            table.setLargest(m, std::string(solverName) + " escape rate (quasi-persistent, no solve)");
        return;
    }
    // Without a converged escape rate the solve decides, with the exit times
    // (I - P_CC) t = 1 as one more column: their infinity norm is that of the
    // inverse, so a solve that passes its checks with max t <= threshold is as
    // well conditioned as the threshold says.
    const bool exitColumn = !converged;
    rightHandSides(cells, m, exitColumn);
    if (dense) {
        dense_.assemble(P, cells, m);
        solveComponent(dense_, cells, m, exitColumn, rate);
    } else {
        markov::SparseComponentSolver sparse;
        sparse.assemble(P, cells, m);
        solveComponent(sparse, cells, m, exitColumn, rate);
    }
}

void Analyzer::run()
{
    const u32 n = static_cast<u32>(P.rowStart.size() - 1);
    // Closed components are the persistent groups, ordered by their smallest cell.
    for (const std::vector<u32>& cells : persistent) {
        const u32 m = static_cast<u32>(cells.size());
        table.addPersistentGroup(cells.data(), m, markov::componentPeriod(P, cells.data(), m));
    }
    std::vector<std::vector<u32>>().swap(persistent);
    const u32 persistentCount = table.persistentCount();
    acc.grow(persistentCount);
    // The transient components in the chain's order, which their solves overwrite cell by cell.
    std::vector<u32> scratch;
    comps.forEach(
        comps.head, [this](u32 c) { return table.link(c); }, scratch,
        [this](const u32* cells, u32 m) { component(cells, m); });
    table.finish();
    if (table.largestComponent() == 0 && n > persistentCount)
        table.setLargest(1, "single");
    Message() << "Markov analysis: " << persistentCount << " persistent groups, "
              << table.targetCount() - persistentCount
              << " quasi-persistent groups, largest transient component " << table.largestComponent()
              << " cells (" << table.largestSolver() << ")"
              << (table.failureCount() == 0 ? "" : ", SOME SOLVES FAILED") << '\n';
}

}  // namespace

MarkovAnalysis analyzeMarkovChain(const TransitionMatrix& P, const MarkovOptions& options)
{
    const u32 n = markov::validate(P, options);
    MarkovAnalysis result;
    Analyzer(P, options, n, result).run();
    return result;
}

}  // namespace tessara
