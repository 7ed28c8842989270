/// @file
/// The transfer operator's leading eigenvalues and eigenvectors, and the almost-invariant sets they show.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include <tessara/analysis/markov.hpp>
#include <tessara/core/transitions.hpp>

namespace tessara {

/// The transfer operator of a generalized cell map acts on densities over the
/// grid cells: a density (row vector) v becomes v P. The sink is left out (rows
/// and columns 1 .. N only), so mass that leaves the box is lost and the
/// eigenvalues are those of the box's substochastic matrix: 1 for each
/// persistent group inside the box, just below 1 for slowly leaking
/// (almost-invariant) regions, on the unit circle for periodic groups.
///
/// The box's matrix is block triangular over its persistent groups (closed
/// sets) and its transient cells, so its eigenvalues are those of the blocks;
/// each block is solved apart, and the eigenvalue 1 of every attractor is
/// found, which a Krylov method over the whole matrix sees only once when it
/// repeats. A transient eigenvalue's eigenvector is completed in the groups its
/// mass flows into by a sparse solve (SuperLU) per group. The transient
/// block, whose eigenvalues crowd just below 1, is solved in shift-invert mode
/// (see shift).
struct SpectrumOptions {
    unsigned count = 6;        ///< eigenpairs, largest magnitudes first
    /// Blocks up to this size (or count + 2) are solved dense (all eigenvalues,
    /// LAPACK), larger ones by Arnoldi iteration (ARPACK through Armadillo's
    /// eigs_gen).
    unsigned long long denseLimit = 400;
    double tolerance = 0.0;    ///< of the Arnoldi iteration; 0: machine precision
    /// Shift of the transient block's shift-invert iteration: its eigenvalues
    /// nearest this come out, which are its leading ones unless a rotation
    /// gives complex ones of larger modulus farther from 1.
    double shift = 1.0 + 1e-3;
};

/// A set of cells the transfer operator almost keeps: the probability that a
/// state drawn uniformly from its cells is in it after one step.
struct AlmostInvariantSet {
    std::vector<std::uint32_t> cells;  ///< increasing cell indices
    double staying = 0.0;              ///< the probability of staying
};

/// What transferSpectrum finds.
struct TransferSpectrum {
    std::uint32_t cells = 0;  ///< N, the grid cells
    /// Decreasing magnitude (ties: larger real part, then larger imaginary part).
    std::vector<std::complex<double>> eigenvalues;
    /// Left eigenvectors (v P = lambda v), column after column: entry i of
    /// vector k, for cell i + 1, is vectors[k * cells + i]. Each is scaled to a
    /// 1-norm of 1 with its largest entry real and positive.
    std::vector<std::complex<double>> vectors;
    /// max over k of |v_k P - lambda_k v_k|_inf (with |v_k|_1 = 1).
    double residual = 0.0;
    /// @{
    /// The sign structure of the first real eigenvector after the leading one
    /// (made orthogonal to the leading one where their eigenvalues agree): the
    /// cells where it is positive and those where it is negative, each skipped
    /// when empty. setVector is its index, -1 if no eigenvector qualifies.
    int setVector = -1;
    std::vector<AlmostInvariantSet> sets;
    /// @}
};

/// `markov` is the analysis of P (its persistent groups give the blocks).
/// Throws std::invalid_argument for a matrix with no grid cells, count 0 or
/// above the grid cells, or an analysis of another size, and
/// std::runtime_error when an Arnoldi iteration does not converge or a
/// solve fails.
TransferSpectrum transferSpectrum(const TransitionMatrix& P, const MarkovAnalysis& markov,
                                  const SpectrumOptions& options = {});

}  // namespace tessara
