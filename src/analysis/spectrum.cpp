// Leading eigenpairs of the transfer operator (dense LAPACK or ARPACK) and the sign split of the second one.
#include <tessara/analysis/spectrum.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include <tessara/core/armadillo.hpp>

namespace tessara {

namespace {

// P restricted to the grid cells, transposed: column i is cell i + 1's row,
// so Pt v is the density v P.
arma::sp_mat transposedBox(const TransitionMatrix& P, std::uint32_t n)
{
    std::vector<arma::uword> loc;
    std::vector<double> val;
    loc.reserve(2 * P.column.size());
    val.reserve(P.column.size());
    for (std::uint32_t r = 1; r <= n; ++r)
        for (unsigned long long e = P.rowStart[r]; e < P.rowStart[r + 1]; ++e)
            if (P.column[e] != 0 && P.probability[e] != 0.0) {
                loc.push_back(static_cast<arma::uword>(P.column[e] - 1));
                loc.push_back(r - 1);
                val.push_back(P.probability[e]);
            }
    const arma::umat locations(loc.data(), 2, val.size(), false, true);
    return arma::sp_mat(true, locations, arma::vec(val.data(), val.size(), false, true), n, n, true, false);
}

bool before(const std::complex<double>& a, const std::complex<double>& b)
{
    if (std::abs(a) != std::abs(b))
        return std::abs(a) > std::abs(b);
    if (a.real() != b.real())
        return a.real() > b.real();
    return a.imag() > b.imag();
}

}  // namespace

TransferSpectrum transferSpectrum(const TransitionMatrix& P, const SpectrumOptions& options)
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
    for (unsigned long long c : P.column)
        if (c > n)
            throw std::invalid_argument("transfer spectrum: a column lies outside the matrix");
    const arma::sp_mat Pt = transposedBox(P, n);

    arma::cx_vec values;
    arma::cx_mat vectors;
    if (n <= options.denseLimit || options.count + 2 >= n) {
        if (!arma::eig_gen(values, vectors, arma::mat(Pt)))
            throw std::runtime_error("transfer spectrum: the dense eigensolver failed");
    } else {
        // Arnoldi for a few eigenvalues of largest magnitude; ARPACK may miss
        // the last of a group of equal moduli, so two more are asked and dropped.
        const unsigned ask = std::min<unsigned>(options.count + 2, n - 2);
        arma::eigs_opts settings;
        settings.tol = options.tolerance;
        // The eigenvalues of a cell map crowd near the unit circle; a wider
        // Krylov space than ARPACK's default 2k + 1 lets them separate.
        settings.subdim = std::min<unsigned>(n - 1, std::max(4 * ask, 40u));
        settings.maxiter = 10000;
        if (!arma::eigs_gen(values, vectors, Pt, ask, "lm", settings))
            throw std::runtime_error("transfer spectrum: the Arnoldi iteration (ARPACK) did not converge");
    }
    std::vector<arma::uword> order(values.n_elem);
    std::iota(order.begin(), order.end(), arma::uword{0});
    std::sort(order.begin(), order.end(), [&](arma::uword a, arma::uword b) { return before(values(a), values(b)); });
    const unsigned k = std::min<unsigned>(options.count, static_cast<unsigned>(values.n_elem));

    TransferSpectrum s;
    s.cells = n;
    s.vectors.resize(std::size_t{k} * n);
    for (unsigned j = 0; j < k; ++j) {
        const std::complex<double> lambda = values(order[j]);
        arma::cx_vec v = vectors.col(order[j]);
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
