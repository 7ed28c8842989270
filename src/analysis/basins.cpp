// Basins with bounds: the cell map's labels, or each cell centre's true orbit followed into a known region.
#include <tessara/analysis/basins.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "parallel_for.hpp"

namespace tessara {

const char* methodName(BasinMethod method)
{
    return method == BasinMethod::orbit ? "orbit" : "cell map";
}

namespace {

using Vec = arma::Col<double>;

double boxDiagonal(const Grid& grid)
{
    double s = 0.0;
    for (double w : grid.width())
        s += w * w;
    return std::sqrt(s);
}

// Unit directions for the sampled sphere: 16 angles in the plane, otherwise the
// axes and the diagonals of the cube.
std::vector<Vec> sphereDirections(std::size_t dim)
{
    std::vector<Vec> directions;
    if (dim == 2) {
        for (int k = 0; k < 16; ++k) {
            const double t = 2.0 * M_PI * k / 16.0;
            directions.push_back(Vec{std::cos(t), std::sin(t)});
        }
        return directions;
    }
    for (std::size_t j = 0; j < dim; ++j)
        for (double sign : {-1.0, 1.0}) {
            Vec e(dim, arma::fill::zeros);
            e(j) = sign;
            directions.push_back(e);
        }
    if (dim <= 4)
        for (std::size_t bits = 0; bits < (std::size_t{1} << dim); ++bits) {
            Vec e(dim);
            for (std::size_t j = 0; j < dim; ++j)
                e(j) = (bits >> j) & 1u ? 1.0 : -1.0;
            directions.push_back(e / std::sqrt(static_cast<double>(dim)));
        }
    return directions;
}

// Labels and their bounds from one labelling; `undecided` marks cells of no own label.
void boundLabels(const Grid& grid, std::size_t attractorCount, unsigned threads, Basins& b,
                 const std::vector<std::uint8_t>& undecided)
{
    const std::uint32_t n = grid.cellCount();
    const std::size_t labels = attractorCount + 1;
    const std::size_t d = grid.dim();
    b.uncertain.assign(static_cast<std::size_t>(n) + 1, 0);
    std::vector<std::uint64_t> count(labels, 0), certain(labels, 0), mayBe(labels, 0);
    std::mutex lock;
    detail::parallelChunks(n, 4096, threads, [&](std::size_t first, std::size_t last) {
        std::vector<std::uint64_t> c(labels, 0), sure(labels, 0), may(labels, 0);
        std::vector<std::uint32_t> coord(d), other(d);
        std::vector<char> seen(labels, 0);
        std::vector<std::uint32_t> touched;
        for (std::size_t i = first + 1; i <= last; ++i) {
            const std::uint32_t cell = static_cast<std::uint32_t>(i);
            const std::uint32_t own = b.label[cell];
            ++c[own];
            grid.cellCoord(cell, coord.data());
            touched.clear();
            // Every neighbour in the 3^d block around the cell.
            std::vector<int> offset(d, -1);
            while (true) {
                for (std::size_t j = 0; j < d; ++j)
                    other[j] = coord[j] + static_cast<std::uint32_t>(offset[j]);
                const std::uint32_t k = grid.indexFromCoord(other.data());
                if (k != 0 && k != cell) {
                    const std::uint32_t l = b.label[k];
                    if (l != own && !seen[l]) {
                        seen[l] = 1;
                        touched.push_back(l);
                    }
                }
                std::size_t j = 0;
                while (j < d && offset[j] == 1)
                    offset[j++] = -1;
                if (j == d)
                    break;
                ++offset[j];
            }
            const bool open = undecided[cell] != 0;
            if (touched.empty() && !open) {
                ++sure[own];
            } else {
                b.uncertain[cell] = 1;
                if (open) {
                    for (std::size_t l = 0; l < labels; ++l)
                        if (l != own)
                            ++may[l];
                } else {
                    for (std::uint32_t l : touched)
                        ++may[l];
                }
            }
            for (std::uint32_t l : touched)
                seen[l] = 0;
        }
        const std::lock_guard<std::mutex> guard(lock);
        for (std::size_t l = 0; l < labels; ++l) {
            count[l] += c[l];
            certain[l] += sure[l];
            mayBe[l] += may[l];
        }
    });
    b.fractions.clear();
    b.uncertainCells = 0;
    for (std::size_t l = 0; l < labels; ++l)
        b.uncertainCells += count[l] - certain[l];
    for (std::size_t l = 0; l < labels; ++l) {
        BasinFraction f;
        f.id = static_cast<std::uint32_t>(l);
        f.cells = count[l];
        f.fraction = static_cast<double>(count[l]) / n;
        f.lower = static_cast<double>(certain[l]) / n;
        f.upper = static_cast<double>(count[l] + mayBe[l]) / n;
        b.fractions.push_back(f);
    }
}

void checkInputs(const Grid& grid, const CellMapSolution& solution, const AttractorAnalysis& attractors)
{
    if (solution.group.size() != static_cast<std::size_t>(grid.cellCount()) + 1 ||
        attractors.groupAttractor.size() != solution.groupCount())
        throw std::invalid_argument("basins: the solution or the attractors are not of this grid");
}

// A stable periodic attractor's orbit points and trapping radius.
struct Trap {
    std::uint32_t id;
    std::vector<Vec> points;
    double radius;
};


// A 64-bit mix of the cell index and a counter (splitmix64), the same on every thread count.
std::uint64_t mix(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t z = a * 0x9E3779B97F4A7C15ull + b + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double unitFraction(std::uint64_t h)
{
    return static_cast<double>(h >> 11) * 0x1.0p-53;
}

// The 95 % half-widths of the orbit method's fractions. The centre label of an
// uncertain cell is taken as one sample of its cell, so the fraction of label l
// has the variance sum p(1 - p) / N^2 over the uncertain cells, p the share of
// the cell that is l's. It is estimated from samplesPerCell extra points (and
// the centre) in a hashed sample of the uncertain cells, by the unbiased
// s (m - s) / (m (m - 1)) of s hits among m points. A sensitive centre (its
// twin ends elsewhere) may differ from its true fate: variance 1/2 for each
// label of the two, counted twice, since one twin lands in the other basin
// with a chance of at most one half and so finds at most half of them. Every
// undecided cell is added in full.
template <class Fate>
void estimateErrors(const Grid& grid, std::size_t attractorCount, const BasinSettings& settings, Basins& b,
                    const std::vector<std::uint8_t>& undecided, const Fate& fate)
{
    const std::size_t d = grid.dim();
    const std::size_t labels = attractorCount + 1;
    std::vector<std::uint32_t> open;  // uncertain cells with a decided centre
    for (std::size_t c = 1; c < b.uncertain.size(); ++c)
        if (b.uncertain[c] != 0 && undecided[c] == 0)
            open.push_back(static_cast<std::uint32_t>(c));
    const double share =
        open.empty() ? 0.0 : std::min(1.0, static_cast<double>(settings.sampleCells) / static_cast<double>(open.size()));
    const std::uint32_t k = std::max<std::uint32_t>(settings.samplesPerCell, 1);
    // Per open cell: the twin's verdict, and for a sampled cell its extra points' labels.
    std::vector<std::uint8_t> sampled(open.size(), 0);
    std::vector<std::uint32_t> twin(open.size(), 0);
    std::vector<std::uint32_t> extra(open.size() * k, 0);
    detail::parallelChunks(open.size(), 64, settings.threads, [&](std::size_t first, std::size_t last) {
        Vec centre(d), x(d);
        bool decided = false;
        for (std::size_t i = first; i < last; ++i) {
            const std::uint32_t cell = open[i];
            grid.cellCenter(cell, centre.memptr());
            if (settings.sensitivityOffset > 0.0) {
                // An irrational direction, so that the twin lies on no symmetry line of the grid.
                x = centre;
                for (std::size_t j = 0; j < d; ++j)
                    x(j) += settings.sensitivityOffset * grid.cellSize()[j] * (j % 2 == 0 ? 1.0 : 0.6180339887498949);
                twin[i] = fate(x, cell, decided);
            } else {
                twin[i] = b.label[cell];
            }
            if (unitFraction(mix(cell, 0)) >= share)
                continue;
            sampled[i] = 1;
            for (std::uint32_t s = 0; s < k; ++s) {
                for (std::size_t j = 0; j < d; ++j)
                    x(j) = centre(j) + (unitFraction(mix(cell, 1 + s * d + j)) - 0.5) * grid.cellSize()[j];
                extra[i * k + s] = fate(x, cell, decided);
            }
        }
    });
    // Sums in cell order, so that the result does not depend on the threads.
    b.sensitive.assign(b.uncertain.size(), 0);
    std::vector<double> q(labels, 0.0), flips(labels, 0.0);
    std::vector<std::uint32_t> hits(labels, 0);
    const double m = static_cast<double>(k + 1);
    for (std::size_t i = 0; i < open.size(); ++i) {
        if (twin[i] != b.label[open[i]]) {
            b.sensitive[open[i]] = 1;
            ++b.sensitiveCells;
            ++flips[twin[i]];
            ++flips[b.label[open[i]]];
        }
        if (sampled[i] == 0)
            continue;
        ++b.sampledCells;
        std::fill(hits.begin(), hits.end(), 0u);
        ++hits[b.label[open[i]]];
        for (std::uint32_t s = 0; s < k; ++s)
            ++hits[extra[i * k + s]];
        for (std::size_t l = 0; l < labels; ++l)
            q[l] += hits[l] * (m - hits[l]) / (m * (m - 1.0));
    }
    const double n = grid.cellCount();
    const double samplingCells = static_cast<double>(open.size());
    for (std::size_t l = 0; l < labels; ++l) {
        const double meanQ = b.sampledCells > 0 ? q[l] / static_cast<double>(b.sampledCells) : 0.0;
        const double variance = (samplingCells * meanQ + flips[l]) / (n * n);
        b.fractions[l].error95 = 1.96 * std::sqrt(variance) + static_cast<double>(b.undecided) / n;
    }
}

}  // namespace

double trappingRadius(const System& system, const PeriodicOrbit& orbit, double diagonal)
{
    if (orbit.period == 0 || orbit.multipliers.empty() || std::abs(orbit.multipliers.front()) >= 1.0)
        return 0.0;
    const std::size_t dim = orbit.points.front().size();
    const std::vector<Vec> directions = sphereDirections(dim);
    auto drawnIn = [&](double r) {
        for (const std::vector<double>& p : orbit.points) {
            const Vec centre(p);
            for (const Vec& e : directions) {
                Vec x = centre + r * e;
                bool in = false;
                for (int k = 0; k < 50 && !in; ++k) {
                    for (std::uint32_t s = 0; s < orbit.period; ++s)
                        x = system.step(x);
                    if (!x.is_finite())
                        return false;
                    in = arma::norm(x - centre) <= 0.1 * r;
                }
                if (!in)
                    return false;
            }
        }
        return true;
    };
    for (double r = 0.05 * diagonal; r > 1e-9 * diagonal; r *= 0.5)
        if (drawnIn(r))
            return r;
    return 0.0;
}

Basins cellMapBasins(const Grid& grid, const CellMapSolution& solution, const AttractorAnalysis& attractors)
{
    checkInputs(grid, solution, attractors);
    Basins b;
    b.method = BasinMethod::cellMap;
    b.label.resize(solution.group.size());
    for (std::size_t c = 0; c < solution.group.size(); ++c)
        b.label[c] = attractors.groupAttractor[solution.group[c]];
    b.label[0] = 0;
    // A transient group's cells take the attractor most of its orbits reach:
    // their label is a guess, open to every attractor.
    std::vector<std::uint8_t> transient(solution.groupCount(), 0);
    for (const TransientGroup& t : attractors.transientGroups)
        transient[t.group] = 1;
    std::vector<std::uint8_t> open(b.label.size(), 0);
    for (std::size_t c = 1; c < solution.group.size(); ++c)
        open[c] = transient[solution.group[c]];
    boundLabels(grid, attractors.attractors.size(), 0, b, open);
    return b;
}

Basins orbitBasins(const System& system, const Grid& grid, const CellMapSolution& solution,
                   const AttractorAnalysis& attractors, const BasinSettings& settings)
{
    checkInputs(grid, solution, attractors);
    if (system.dim != grid.dim())
        throw std::invalid_argument("orbitBasins: the system's dimension is not the grid's");
    // The model's accurate copy follows the orbits where it has one.
    const std::unique_ptr<System> accurate = system.accurate();
    const System& orbits = accurate ? *accurate : system;
    const double diagonal = boxDiagonal(grid);
    std::vector<Trap> traps;
    // Cells of the aperiodic attractors (and of periodic ones without a trap), with their ids.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> region;
    for (const Attractor& a : attractors.attractors) {
        const double r = a.kind == AttractorKind::aperiodic ? 0.0 : trappingRadius(orbits, a.orbit, diagonal);
        if (r > 0.0) {
            Trap t{a.id, {}, r};
            for (const std::vector<double>& p : a.orbit.points)
                t.points.emplace_back(p);
            traps.push_back(std::move(t));
        } else {
            for (std::uint32_t c : a.cells)
                region.emplace_back(c, a.id);
        }
    }
    std::sort(region.begin(), region.end());
    auto regionOf = [&](std::uint32_t cell) -> std::uint32_t {
        const auto it = std::lower_bound(region.begin(), region.end(), std::make_pair(cell, 0u));
        return it != region.end() && it->first == cell ? it->second : 0;
    };

    // The fate of the point x of `cell`: the label of the region its orbit
    // reaches, or the cell map's label of the cell when it reaches none.
    auto fate = [&](Vec x, std::uint32_t cell, bool& decided) {
        std::uint32_t label = 0;
        decided = false;
        std::uint32_t dwellId = 0;
        std::uint32_t dwell = 0;
        for (std::uint32_t n = 0; n <= settings.maxSteps && !decided; ++n) {
            // An orbit that lingers this long is sensitive at any accuracy: the
            // model's own step goes on, at a fraction of the accurate copy's cost.
            if (n > 0)
                x = n <= settings.maxSteps / 4 ? orbits.step(x) : system.step(x);
            const std::uint32_t at = x.is_finite() ? grid.indexFromState(x.memptr()) : 0;
            if (at == 0) {
                decided = true;  // left the box: the sink
                break;
            }
            for (const Trap& t : traps) {
                for (const Vec& p : t.points)
                    if (arma::norm(x - p) <= t.radius) {
                        label = t.id;
                        decided = true;
                        break;
                    }
                if (decided)
                    break;
            }
            if (decided || region.empty())
                continue;
            const std::uint32_t id = regionOf(at);
            dwell = id != 0 && id == dwellId ? dwell + 1 : (id != 0 ? 1 : 0);
            dwellId = id;
            if (dwell >= std::max<std::uint32_t>(settings.dwellSteps, 1)) {
                label = id;
                decided = true;
            }
        }
        return decided ? label : attractors.groupAttractor[solution.group[cell]];
    };

    Basins b;
    b.method = BasinMethod::orbit;
    b.accurateOrbits = accurate != nullptr;
    b.label.assign(solution.group.size(), 0);
    std::vector<std::uint8_t> undecided(solution.group.size(), 0);
    detail::parallelChunks(grid.cellCount(), 256, settings.threads, [&](std::size_t first, std::size_t last) {
        Vec x(grid.dim());
        for (std::size_t i = first + 1; i <= last; ++i) {
            const std::uint32_t cell = static_cast<std::uint32_t>(i);
            grid.cellCenter(cell, x.memptr());
            bool decided = false;
            b.label[cell] = fate(x, cell, decided);
            undecided[cell] = decided ? 0 : 1;
        }
    });
    for (std::uint8_t u : undecided)
        b.undecided += u;
    boundLabels(grid, attractors.attractors.size(), settings.threads, b, undecided);
    estimateErrors(grid, attractors.attractors.size(), settings, b, undecided, fate);
    return b;
}

}  // namespace tessara
