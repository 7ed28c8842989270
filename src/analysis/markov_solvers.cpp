// The component solvers of the Markov analysis: dense LU with partial pivoting, sparse SuperLU.
#include "analysis/markov_solvers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace tessara::markov {

// Computes what both solvers build their matrix from: diagonal_ sums each cell's probabilities of
// moving to another cell, in or out of the component, while inside receives the moves within it.
// Summing them, rather than taking 1 minus the probability of staying, avoids cancellation when
// that is close to 1. diagonal_ is complete only after the call.
template <class Inside>
void ComponentSolver::offDiagonal(const TransitionMatrix& P, const u32* cells, u32 m,
                                  const Inside& inside)
{
    diagonal_.assign(m, 0.0);
    for (u32 l = 0; l < m; ++l) {
        const u32 i = cells[l];
        for (u64 e = P.rowStart[i]; e < P.rowStart[i + 1]; ++e) {
            const double p = P.probability[e];
            const u32 j = static_cast<u32>(P.column[e]);
            if (p == 0.0 || j == i)
                continue;
            diagonal_[l] += p;
            const u32 k = Components::find(cells, m, j);
            if (k != unassigned)
                inside(l, k, p);
        }
    }
    // A row's entries inside add up to at most its diagonal, so twice the diagonal bounds the
    // absolute row sum. With 0.3 inside and 0.2 outside, the diagonal is 0.5 and the row sum 0.8,
    // within 1.0.
    norm_ = 0.0;
    for (u32 l = 0; l < m; ++l)
        norm_ = std::max(norm_, 2.0 * diagonal_[l]);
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
        // The offset is formed in std::size_t because k * m can overflow 32 bits, as 65536 * 65537
        // does.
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
        // The multipliers already stored on the left move along with their rows, which lets
        // solveDense apply all swaps before it eliminates. Rows (1, 2) and (4, 2) end up as (4, 2)
        // and (0.25, 1.5).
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
        // Swaps are replayed in the order they were made, as later ones act on rows already moved.
        // With the factors (4, 2) and (0.25, 1.5), the right-hand side (3, 6) becomes (6, 3), then
        // (6, 1.5), and back substitution gives (1, 1).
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
        // The division needs factors for which factorDense returned true: only then is no pivot
        // zero.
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

void DenseComponentSolver::assemble(const TransitionMatrix& P, const u32* cells, u32 m)
{
    a_.zeros(m, m);
    // Subtracting instead of assigning adds up repeated entries for the same column.
    offDiagonal(P, cells, m, [&](u32 l, u32 column, double p) { a_(l, column) -= p; });
    for (u32 l = 0; l < m; ++l)
        a_(l, l) += diagonal_[l];
    // factorDense overwrites its argument, and residual still needs the matrix itself.
    lu_ = a_;
    factored_ = factorDense(lu_, pivot_);
}

// Can be called again for other right-hand sides without a new factorisation. If that failed, out
// is left untouched.
bool DenseComponentSolver::solve(arma::mat& out, const arma::mat& rhs)
{
    if (!factored_)
        return false;
    out = rhs;
    solveDense(lu_, pivot_, out);
    return true;
}

// The largest entry of a_ * out - rhs, divided by the sizes of matrix, solution and right-hand
// side, so that scaling the system does not change the result.
double DenseComponentSolver::residual(const arma::mat& out, const arma::mat& rhs)
{
    const u32 m = static_cast<u32>(a_.n_rows);
    double worst = 0.0, largestOut = 0.0, largestRhs = 0.0;
    for (arma::uword c = 0; c < out.n_cols; ++c) {
        column_.assign(m, 0.0);
        const double* o = out.colptr(c);
        for (u32 j = 0; j < m; ++j) {
            largestOut = std::max(largestOut, std::fabs(o[j]));
            if (o[j] == 0.0)
                continue;
            const double* a = a_.colptr(j);
            for (u32 i = 0; i < m; ++i)
                column_[i] += a[i] * o[j];
        }
        const double* b = rhs.colptr(c);
        for (u32 i = 0; i < m; ++i) {
            largestRhs = std::max(largestRhs, std::fabs(b[i]));
            worst = std::max(worst, std::fabs(column_[i] - b[i]));
        }
        // A NaN anywhere fails the check.
        if (std::isnan(worst) || std::isnan(largestOut))
            return static_cast<double>(NAN);
    }
    const double scale = norm_ * largestOut + largestRhs;
    return scale > 0.0 ? worst / scale : 0.0;
}

// clear() alone would keep the capacity. Afterwards assemble has to run before solve or residual
// is used again.
void DenseComponentSolver::release()
{
    for (std::vector<double>* v : {&diagonal_, &column_}) {
        v->clear();
        v->shrink_to_fit();
    }
    pivot_.clear();
    pivot_.shrink_to_fit();
    a_.reset();
    lu_.reset();
}

void SparseComponentSolver::assemble(const TransitionMatrix& P, const u32* cells, u32 m)
{
    std::vector<std::array<u32, 2>> at;
    std::vector<double> value;
    offDiagonal(P, cells, m, [&](u32 l, u32 column, double p) {
        at.push_back({l, column});
        value.push_back(-p);
    });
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
        values(at.size() + l) = diagonal_[l];
    }
    // The pairs are copied by now; freeing them lowers the peak memory while the sparse matrix is
    // built.
    at.clear();
    at.shrink_to_fit();
    // The first flag adds up values at repeated locations, in line with the dense solver. The
    // second has the entries sorted, since they come row by row and Armadillo stores by column.
    a_ = arma::sp_mat(true, locations, values, m, m, true, false);
}

// Each call factors the matrix anew, so several right-hand sides are best passed as columns of one
// rhs.
bool SparseComponentSolver::solve(arma::mat& out, const arma::mat& rhs)
{
    arma::superlu_opts settings;
    settings.allow_ugly = true;  // judged by the residual and the checks
    settings.equilibrate = false;
    return arma::spsolve(out, a_, rhs, "superlu", settings);
}

// The same measure as in the dense solver, so the results of both can be compared.
double SparseComponentSolver::residual(const arma::mat& out, const arma::mat& rhs)
{
    const arma::mat res = a_ * out - rhs;
    // Armadillo raises an error for max() of an empty matrix, hence the tests of n_elem.
    const double worst = res.n_elem ? arma::abs(res).max() : 0.0;
    const double largestOut = out.n_elem ? arma::abs(out).max() : 0.0;
    const double largestRhs = rhs.n_elem ? arma::abs(rhs).max() : 0.0;
    const double scale = norm_ * largestOut + largestRhs;
    return scale > 0.0 ? worst / scale : 0.0;
}

}  // namespace tessara::markov
