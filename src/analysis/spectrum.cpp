// Leading eigenpairs of the transfer operator, block by block (dense LAPACK or ARPACK), and the sign split of the second one.
#include <tessara/analysis/spectrum.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include <tessara/core/armadillo.hpp>

namespace tessara {

namespace {

// A set of grid cells (increasing) with its local numbering, and its
// transposed block of P: column l is the row of cell cells[l] within the set,
// so Bt v is the density v P restricted to the set.
struct Block {
    std::vector<std::uint32_t> cells;
    arma::sp_mat Bt;
};

arma::sp_mat transposedBlock(const TransitionMatrix& P, const std::vector<std::uint32_t>& cells,
                             const std::vector<std::uint32_t>& local, const std::vector<std::uint32_t>& owner,
                             std::uint32_t id)
{
    std::vector<arma::uword> loc;
    std::vector<double> val;
    for (std::size_t l = 0; l < cells.size(); ++l)
        for (unsigned long long e = P.rowStart[cells[l]]; e < P.rowStart[cells[l] + 1]; ++e) {
            const auto j = static_cast<std::size_t>(P.column[e]);
            if (j != 0 && owner[j] == id && P.probability[e] != 0.0) {
                loc.push_back(local[j]);
                loc.push_back(l);
                val.push_back(P.probability[e]);
            }
        }
    const arma::umat locations(loc.data(), 2, val.size(), false, true);
    return arma::sp_mat(true, locations, arma::vec(val.data(), val.size(), false, true), cells.size(), cells.size(),
                        true, false);
}

// All of P's grid cells, for the residual of the finished eigenvectors.
arma::sp_mat transposedBox(const TransitionMatrix& P, std::uint32_t n)
{
    std::vector<std::uint32_t> cells(n), local(std::size_t{n} + 1), owner(std::size_t{n} + 1, 1);
    std::iota(cells.begin(), cells.end(), 1u);
    std::iota(local.begin(), local.end(), 0u);
    for (std::uint32_t& l : local)
        l = l == 0 ? 0 : l - 1;
    return transposedBlock(P, cells, local, owner, 1);
}

bool before(const std::complex<double>& a, const std::complex<double>& b)
{
    if (std::abs(a) != std::abs(b))
        return std::abs(a) > std::abs(b);
    if (a.real() != b.real())
        return a.real() > b.real();
    return a.imag() > b.imag();
}

// The leading eigenpairs of one block: all of them (LAPACK) for a small
// block, else the Arnoldi iteration (ARPACK) asked for two more than needed
// (it may miss the last of a group of equal moduli). A persistent group's
// block is stochastic and irreducible: its largest moduli come straight out.
// The transient block's leading eigenvalues crowd just below 1 (slowly
// leaking regions), where the plain iteration stalls; it is run in
// shift-invert mode about a shift just above 1 instead, which gives the
// eigenvalues nearest 1 (SuperLU factorises the shifted block).
void blockEigenpairs(const arma::sp_mat& Bt, bool transient, unsigned count, const SpectrumOptions& options,
                     arma::cx_vec& values, arma::cx_mat& vectors)
{
    const arma::uword m = Bt.n_rows;
    if (m <= options.denseLimit || count + 2 >= m) {
        if (!arma::eig_gen(values, vectors, arma::mat(Bt)))
            throw std::runtime_error("transfer spectrum: the dense eigensolver failed");
        return;
    }
    arma::eigs_opts settings;
    settings.tol = options.tolerance;
    // Shift-invert ranks by distance from the shift, not by modulus: twice
    // as many give the modulus order room to come out right.
    const auto ask = static_cast<unsigned>(std::min<arma::uword>(transient ? 2 * count + 2 : count + 2, m - 2));
    settings.subdim = static_cast<unsigned>(std::min<arma::uword>(m - 1, std::max(4u * ask, 40u)));
    settings.maxiter = 10000;
    const bool converged = transient ? arma::eigs_gen(values, vectors, Bt, ask, options.shift, settings)
                                     : arma::eigs_gen(values, vectors, Bt, ask, "lm", settings);
    if (!converged)
        throw std::runtime_error("transfer spectrum: the Arnoldi iteration (ARPACK) did not converge");
}

// x (lambda I - B) = b for x over a persistent group, B its block: with
// A = B^T, (lambda I - A) x = b, in real arithmetic (a 2m system for a
// complex lambda). SuperLU.
bool solveShifted(const arma::sp_mat& At, std::complex<double> lambda, const arma::cx_vec& b, arma::cx_vec& x)
{
    const arma::uword m = At.n_rows;
    const arma::sp_mat I = arma::speye<arma::sp_mat>(m, m);
    if (lambda.imag() == 0.0) {
        const arma::sp_mat M = lambda.real() * I - At;
        arma::mat rhs(m, 2), sol;
        rhs.col(0) = arma::real(b);
        rhs.col(1) = arma::imag(b);
        if (!arma::spsolve(sol, M, rhs, "superlu"))
            return false;
        x = arma::cx_vec(sol.col(0), sol.col(1));
        return true;
    }
    const arma::sp_mat D = lambda.real() * I - At, E = lambda.imag() * I;
    const arma::sp_mat M = arma::join_cols(arma::join_rows(D, -E), arma::join_rows(E, D));
    arma::vec rhs = arma::join_cols(arma::vec(arma::real(b)), arma::vec(arma::imag(b))), sol;
    if (!arma::spsolve(sol, M, rhs, "superlu"))
        return false;
    x = arma::cx_vec(sol.head(m), sol.tail(m));
    return true;
}

}  // namespace

TransferSpectrum transferSpectrum(const TransitionMatrix& P, const MarkovAnalysis& markov,
                                  const SpectrumOptions& options)
{
    if (P.rowStart.size() < 3)
        throw std::invalid_argument("transfer spectrum: the matrix has no grid cells");
    const auto n = static_cast<std::uint32_t>(P.rowStart.size() - 2);
    if (options.count == 0 || options.count > n) {
        std::ostringstream text;
        text << "transfer spectrum: " << options.count << " eigenpairs asked of " << n
             << " cells; ask at least one and no more than the cells";
        throw std::invalid_argument(text.str());
    }
    if (markov.cellCount() != std::uint64_t{n} + 1)
        throw std::invalid_argument("transfer spectrum: the Markov analysis is of another matrix");
    for (unsigned long long c : P.column)
        if (c > n)
            throw std::invalid_argument("transfer spectrum: a column lies outside the matrix");

    // The box's matrix is block triangular over its persistent groups (closed:
    // they never reach the sink) and the transient cells, so its eigenvalues
    // are those of the blocks. Solving the blocks apart keeps the eigenvalue 1
    // of each attractor, which a Krylov method sees only once when it repeats.
    std::vector<Block> blocks;
    std::vector<std::uint32_t> owner(std::size_t{n} + 1, 0), local(std::size_t{n} + 1, 0);
    for (const auto& group : markov.persistentGroups) {
        if (group.empty() || group.front() == 0)
            continue;  // the sink's group
        blocks.emplace_back();
        for (unsigned long long c : group) {
            owner[c] = static_cast<std::uint32_t>(blocks.size());
            local[c] = static_cast<std::uint32_t>(blocks.back().cells.size());
            blocks.back().cells.push_back(static_cast<std::uint32_t>(c));
        }
    }
    const std::size_t groups = blocks.size();
    const auto transientId = static_cast<std::uint32_t>(groups + 1);
    blocks.emplace_back();
    for (std::uint32_t c = 1; c <= n; ++c)
        if (owner[c] == 0) {
            owner[c] = transientId;
            local[c] = static_cast<std::uint32_t>(blocks.back().cells.size());
            blocks.back().cells.push_back(c);
        }
    if (blocks.back().cells.empty())
        blocks.pop_back();

    struct Candidate {
        std::complex<double> lambda;
        std::size_t block;
        arma::cx_vec vector;
    };
    std::vector<Candidate> candidates;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        blocks[b].Bt = transposedBlock(P, blocks[b].cells, local, owner, static_cast<std::uint32_t>(b + 1));
        if (blocks[b].cells.size() == 1) {
            candidates.push_back({std::complex<double>(blocks[b].Bt(0, 0), 0.0), b, arma::cx_vec(1, arma::fill::ones)});
            continue;
        }
        arma::cx_vec values;
        arma::cx_mat vectors;
        blockEigenpairs(blocks[b].Bt, b >= groups, options.count, options, values, vectors);
        for (arma::uword j = 0; j < values.n_elem; ++j) {
            // A substochastic block has no eigenvalue beyond the unit circle.
            if (!(std::abs(values(j)) <= 1.0 + 1e-9))
                throw std::runtime_error("transfer spectrum: the eigensolver returned an eigenvalue of modulus " +
                                         std::to_string(std::abs(values(j))) + ", beyond the unit circle");
            candidates.push_back({values(j), b, vectors.col(j)});
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& x, const Candidate& y) { return before(x.lambda, y.lambda); });
    const auto k = static_cast<unsigned>(std::min<std::size_t>(options.count, candidates.size()));
    const arma::sp_mat Pt = transposedBox(P, n);

    TransferSpectrum s;
    s.cells = n;
    s.vectors.assign(std::size_t{k} * n, 0.0);
    for (unsigned j = 0; j < k; ++j) {
        const Candidate& cand = candidates[j];
        const std::complex<double> lambda = cand.lambda;
        arma::cx_vec v(n, arma::fill::zeros);
        const Block& home = blocks[cand.block];
        for (std::size_t l = 0; l < home.cells.size(); ++l)
            v(home.cells[l] - 1) = cand.vector(l);
        if (cand.block >= groups) {
            // A transient eigenvalue: the mass its density sends into each
            // persistent group continues there, v_g (lambda I - P_gg) = v_T P_Tg.
            std::vector<arma::cx_vec> inflow(groups);
            for (std::size_t l = 0; l < home.cells.size(); ++l) {
                const std::uint32_t c = home.cells[l];
                for (unsigned long long e = P.rowStart[c]; e < P.rowStart[c + 1]; ++e) {
                    const auto t = static_cast<std::size_t>(P.column[e]);
                    if (t == 0 || owner[t] > groups)
                        continue;
                    arma::cx_vec& b = inflow[owner[t] - 1];
                    if (b.n_elem == 0)
                        b.zeros(blocks[owner[t] - 1].cells.size());
                    b(local[t]) += cand.vector(l) * P.probability[e];
                }
            }
            for (std::size_t g = 0; g < groups; ++g) {
                if (inflow[g].n_elem == 0)
                    continue;
                arma::cx_vec x;
                if (!solveShifted(blocks[g].Bt, lambda, inflow[g], x))
                    throw std::runtime_error("transfer spectrum: the solve for an eigenvector's part in a "
                                             "persistent group failed");
                for (std::size_t l = 0; l < blocks[g].cells.size(); ++l)
                    v(blocks[g].cells[l] - 1) = x(l);
            }
        }
        const arma::uword top = arma::abs(v).index_max();
        v *= std::conj(v(top)) / std::abs(v(top));
        v /= arma::accu(arma::abs(v));
        v(top) = std::abs(v(top));
        s.eigenvalues.push_back(lambda);
        const arma::vec re = arma::real(v), im = arma::imag(v);
        const arma::vec rr = Pt * re - lambda.real() * re + lambda.imag() * im;
        const arma::vec ri = Pt * im - lambda.real() * im - lambda.imag() * re;
        s.residual = std::max(s.residual, std::max(arma::abs(rr).max(), arma::abs(ri).max()));
        std::copy(v.begin(), v.end(), s.vectors.begin() + static_cast<std::ptrdiff_t>(std::size_t{j} * n));
    }

    // The almost-invariant split: the first real, positive eigenvalue after the leading one.
    for (unsigned j = 1; j < k && s.setVector < 0; ++j) {
        const std::complex<double> l = s.eigenvalues[j];
        if (std::fabs(l.imag()) <= 1e-9 * std::max(1.0, std::abs(l)) && l.real() > 0.0)
            s.setVector = static_cast<int>(j);
    }
    if (s.setVector < 0)
        return s;
    const auto j = static_cast<std::size_t>(s.setVector);
    std::vector<double> w(n), u(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        w[i] = s.vectors[j * n + i].real();
        u[i] = s.vectors[i].real();
    }
    if (std::abs(s.eigenvalues[j] - s.eigenvalues[0]) <= 1e-9 && std::fabs(s.eigenvalues[0].imag()) <= 1e-9) {
        // A repeated eigenvalue: any mix of the two is an eigenvector, so take
        // the part of the second orthogonal to the first.
        const double wu = std::inner_product(w.begin(), w.end(), u.begin(), 0.0);
        const double uu = std::inner_product(u.begin(), u.end(), u.begin(), 0.0);
        for (std::uint32_t i = 0; i < n; ++i)
            w[i] -= wu / uu * u[i];
        // Of one sign, that part lives where the first does not (two closed
        // sets, say): the difference of the two, scaled alike, splits them.
        const bool positive = std::all_of(w.begin(), w.end(), [](double x) { return x >= 0.0; });
        const bool negative = std::all_of(w.begin(), w.end(), [](double x) { return x <= 0.0; });
        if (positive || negative) {
            const double wn = std::sqrt(std::inner_product(w.begin(), w.end(), w.begin(), 0.0));
            for (std::uint32_t i = 0; i < n; ++i)
                w[i] = std::fabs(u[i]) / std::sqrt(uu) - std::fabs(w[i]) / wn;
        }
    }
    double top = 0.0;
    for (double x : w)
        top = std::max(top, std::fabs(x));
    const double tiny = 1e-10 * top;
    std::vector<std::int8_t> side(std::size_t{n} + 1, 0);  // per cell index: +1, -1, or 0 in neither
    for (std::uint32_t i = 0; i < n; ++i)
        side[i + 1] = w[i] > tiny ? 1 : (w[i] < -tiny ? -1 : 0);
    for (const std::int8_t sign : {std::int8_t{1}, std::int8_t{-1}}) {
        AlmostInvariantSet set;
        double stay = 0.0;
        for (std::uint32_t c = 1; c <= n; ++c) {
            if (side[c] != sign)
                continue;
            set.cells.push_back(c);
            for (unsigned long long e = P.rowStart[c]; e < P.rowStart[c + 1]; ++e)
                if (side[P.column[e]] == sign)
                    stay += P.probability[e];
        }
        if (set.cells.empty())
            continue;
        set.staying = stay / static_cast<double>(set.cells.size());
        s.sets.push_back(std::move(set));
    }
    return s;
}

}  // namespace tessara
