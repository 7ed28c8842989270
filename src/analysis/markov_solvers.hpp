// Solves with I - P_CC of one transient component C: dense LU or sparse SuperLU behind one interface.
#pragma once

#include <vector>

#include <tessara/core/armadillo.hpp>

#include "analysis/markov_graph.hpp"

namespace tessara::markov {

// I - P_CC of a transient component, its diagonal formed as the summed
// probability of each cell's edges to other cells (1 - p_ii without the
// subtraction, so a cell's escape is never lost to cancellation).
class ComponentSolver {
public:
    virtual ~ComponentSolver() = default;
    // Sets up I - P_CC for the m cells cells[0..m) (increasing) of a component.
    virtual void assemble(const TransitionMatrix& P, const u32* cells, u32 m) = 0;
    // out = (I - P_CC)^-1 rhs; false if the solver found no solution.
    virtual bool solve(arma::mat& out, const arma::mat& rhs) = 0;
    // max |A out - rhs| / (||A||inf max |out| + max |rhs|), NaN if any entry is NaN.
    virtual double residual(const arma::mat& out, const arma::mat& rhs) = 0;
    virtual const char* name() const = 0;

protected:
    std::vector<double> diagonal_;
    double norm_ = 0.0;  // infinity norm of I - P_CC
    // Sums each row's mass that leaves its cell into diagonal_ and hands each
    // edge inside the component to inside(l, column, p); sets norm_.
    template <class Inside>
    void offDiagonal(const TransitionMatrix& P, const u32* cells, u32 m,
                     const Inside& inside);
};

// LU with partial pivoting of the dense matrix, factored once for the
// probabilities and the times; its scratch is kept from one component to the
// next, so that the many small components allocate nothing.
class DenseComponentSolver final : public ComponentSolver {
public:
    void assemble(const TransitionMatrix& P, const u32* cells, u32 m) override;
    bool solve(arma::mat& out, const arma::mat& rhs) override;
    double residual(const arma::mat& out, const arma::mat& rhs) override;
    const char* name() const override { return "dense"; }
    void release();

private:
    arma::mat a_, lu_;
    std::vector<u32> pivot_;
    std::vector<double> column_;
    bool factored_ = false;
};

// SuperLU through Armadillo's spsolve, judged by the residual and the checks
// of the caller, not by SuperLU's own conditioning estimate.
class SparseComponentSolver final : public ComponentSolver {
public:
    void assemble(const TransitionMatrix& P, const u32* cells, u32 m) override;
    bool solve(arma::mat& out, const arma::mat& rhs) override;
    double residual(const arma::mat& out, const arma::mat& rhs) override;
    const char* name() const override { return "sparse"; }

private:
    arma::sp_mat a_;
};

// LU factorisation with partial pivoting of a square matrix, in place, and the
// solves with its factors (see markov_solvers.cpp).
bool factorDense(arma::mat& lu, std::vector<u32>& pivot);
void solveDense(const arma::mat& lu, const std::vector<u32>& pivot, arma::mat& x);

}  // namespace tessara::markov
