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

constexpr std::uint32_t noLabel = 0xffffffffu;

// The coordinates of the next cell in index order (axis 0 fastest).
void nextCoord(const Grid& grid, std::uint32_t* coord)
{
    for (std::size_t j = 0; j < grid.dim() && ++coord[j] == grid.cellsPerDim()[j]; ++j)
        coord[j] = 0;
}

// Calls line(first) on `threads` threads for the index of the first cell of
// every line of cells along axis j.
template <class Line>
void forEachLine(const Grid& grid, std::size_t j, unsigned threads, const Line& line)
{
    const std::uint32_t stride = grid.strides()[j];
    const std::uint64_t block = std::uint64_t{stride} * grid.cellsPerDim()[j];
    detail::parallelChunks(grid.cellCount() / grid.cellsPerDim()[j], 256, threads,
                           [&](std::size_t first, std::size_t last) {
                               for (std::size_t k = first; k < last; ++k)
                                   line(static_cast<std::uint32_t>(k / stride * block + k % stride + 1));
                           });
}

// For every cell, the largest of the radii 2, 4, ..., `widest` within which
// every cell around it (the cube of that radius, inside the grid) carries its
// label; 0 for none. `groupLabel` gives each group's label, noLabel for a group
// whose label is a guess. Computed as the cells settled within the radius less
// one (a cell is settled when it and every neighbour carry one label), eroded
// along one axis after the other, in a byte per cell.
std::vector<std::uint8_t> uniformReach(const Grid& grid, const CellMapSolution& solution,
                                       const std::vector<std::uint32_t>& groupLabel, std::uint32_t widest,
                                       unsigned threads)
{
    const std::uint32_t n = grid.cellCount();
    const std::size_t d = grid.dim();
    auto labelOf = [&](std::uint32_t cell) { return groupLabel[solution.group[cell]]; };
    // Index offsets of the 3^d block around a cell off the grid's faces; the
    // k-th holds the step -1, 0 or 1 along axis j in digit j of k in base 3.
    std::vector<std::int64_t> offsets{0};
    for (std::size_t j = 0; j < d; ++j) {
        std::vector<std::int64_t> wider;
        for (std::int64_t step : {-1, 0, 1})
            for (std::int64_t o : offsets)
                wider.push_back(o + step * static_cast<std::int64_t>(grid.strides()[j]));
        offsets.swap(wider);
    }
    std::vector<std::uint8_t> settled(static_cast<std::size_t>(n) + 1, 0);
    detail::parallelChunks(n, 4096, threads, [&](std::size_t first, std::size_t last) {
        std::vector<std::uint32_t> coord(d), other(d);
        grid.cellCoord(static_cast<std::uint32_t>(first + 1), coord.data());
        for (std::size_t i = first + 1; i <= last; ++i, nextCoord(grid, coord.data())) {
            const std::uint32_t cell = static_cast<std::uint32_t>(i);
            const std::uint32_t own = labelOf(cell);
            if (own == noLabel)
                continue;
            bool face = false;
            for (std::size_t j = 0; j < d; ++j)
                face = face || coord[j] == 0 || coord[j] + 1 == grid.cellsPerDim()[j];
            bool same = true;
            for (std::size_t k = 0; k < offsets.size() && same; ++k) {
                std::uint32_t neighbour = static_cast<std::uint32_t>(static_cast<std::int64_t>(cell) + offsets[k]);
                if (face) {
                    // A neighbour beyond a face is none.
                    std::size_t rest = k;
                    for (std::size_t j = 0; j < d; ++j, rest /= 3)
                        other[j] = coord[j] + static_cast<std::uint32_t>(static_cast<int>(rest % 3) - 1);
                    neighbour = grid.indexFromCoord(other.data());
                    if (neighbour == 0)
                        continue;
                }
                same = labelOf(neighbour) == own;
            }
            settled[cell] = same ? 1 : 0;
        }
    });
    std::vector<std::uint8_t> reach(settled.size(), 0);
    for (std::uint32_t radius = 2; radius <= widest; radius *= 2) {
        const std::uint32_t runs = radius - 1;
        std::vector<std::uint8_t> clear = settled;
        for (std::size_t j = 0; j < d; ++j) {
            const std::uint32_t stride = grid.strides()[j];
            const std::uint32_t cells = grid.cellsPerDim()[j];
            forEachLine(grid, j, threads, [&](std::uint32_t first) {
                // Runs of clear cells on either side of each cell of the line,
                // capped at what the radius needs.
                std::vector<std::uint8_t> below(cells, 0), above(cells, 0);
                for (std::uint32_t k = 1, c = first + stride; k < cells; ++k, c += stride)
                    below[k] = clear[c - stride]
                                   ? static_cast<std::uint8_t>(std::min<std::uint32_t>(below[k - 1] + 1u, runs))
                                   : 0;
                for (std::uint32_t k = cells - 1, c = first + (cells - 1) * stride; k-- > 0;) {
                    c -= stride;
                    above[k] = clear[c + stride]
                                   ? static_cast<std::uint8_t>(std::min<std::uint32_t>(above[k + 1] + 1u, runs))
                                   : 0;
                }
                for (std::uint32_t k = 0, c = first; k < cells; ++k, c += stride)
                    clear[c] = clear[c] && below[k] >= runs && above[k] >= runs ? 1 : 0;
            });
        }
        // Only cells at least the radius away from every face count.
        std::vector<std::uint32_t> coord(d, 0);
        for (std::uint32_t c = 1; c <= n; ++c, nextCoord(grid, coord.data())) {
            bool inside = clear[c] != 0;
            for (std::size_t j = 0; j < d && inside; ++j)
                inside = coord[j] >= radius && coord[j] + radius < grid.cellsPerDim()[j];
            if (inside)
                reach[c] = static_cast<std::uint8_t>(radius);
        }
    }
    return reach;
}

// The coarsest stride of the orbit method's levels: 8 cells, less on a grid
// with fewer than 32 cells along some axis.
std::uint32_t coarsestStride(const Grid& grid)
{
    const std::uint32_t fewest = *std::min_element(grid.cellsPerDim().begin(), grid.cellsPerDim().end());
    std::uint32_t stride = 8;
    while (stride > 1 && fewest / stride < 4)
        stride /= 2;
    return stride;
}

// A cell's level in the orbit method's coarse-to-fine order, from its
// coordinates: 0 when they are all multiples of `coarsest`, l when they are all
// multiples of coarsest >> l and the cell lies in no coarser level.
std::size_t strideLevel(const std::vector<std::uint32_t>& coord, std::uint32_t coarsest)
{
    std::size_t level = 0;
    for (std::uint32_t c : coord)
        for (std::uint32_t s = coarsest >> level; s > 1 && c % s != 0; s /= 2)
            ++level;
    return level;
}

// Whether every point of the lattice of stride `stride` within `stride` cells
// of `cell` (two or three per axis) lies in the grid, is decided (`fate` is
// `decided`) and carries `expected`.
bool latticeAgrees(const Grid& grid, std::uint32_t cell, std::uint32_t stride, std::uint32_t expected,
                   const std::vector<std::uint32_t>& label, const std::vector<std::uint8_t>& fate,
                   std::uint8_t decided, std::vector<std::uint32_t>& scratch)
{
    const std::size_t d = grid.dim();
    std::uint32_t* first = scratch.data();
    std::uint32_t* count = first + d;
    std::uint32_t* point = count + d;
    std::uint32_t* step = point + d;
    grid.cellCoord(cell, first);
    for (std::size_t j = 0; j < d; ++j) {
        const std::uint32_t below = first[j] / stride * stride;
        // On the lattice: the point and one on either side (below 0 wraps to outside the grid); between two: both.
        count[j] = below == first[j] ? 3 : 2;
        first[j] = below == first[j] ? below - stride : below;
        point[j] = first[j];
        step[j] = 0;
    }
    while (true) {
        const std::uint32_t k = grid.indexFromCoord(point);
        if (k == 0 || fate[k] != decided || label[k] != expected)
            return false;
        std::size_t j = 0;
        while (j < d && step[j] + 1 == count[j]) {
            step[j] = 0;
            point[j] = first[j];
            ++j;
        }
        if (j == d)
            return true;
        ++step[j];
        point[j] += stride;
    }
}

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
    // The model's accurate copy follows the orbits where it has one, if asked.
    const std::unique_ptr<System> accurate = settings.accurateOrbits ? system.accurate() : nullptr;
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

    // The cell map's label of each group, none for a transient group (a guess).
    std::vector<std::uint32_t> groupLabel(attractors.groupAttractor.begin(), attractors.groupAttractor.end());
    for (const TransientGroup& t : attractors.transientGroups)
        groupLabel[t.group] = noLabel;
    const std::uint32_t coarsest = coarsestStride(grid);
    const double returnTolerance = 1e-11 * diagonal;
    // Before the per-cell results, so that its scratch and theirs are never held together.
    const std::vector<std::uint8_t> reach = uniformReach(grid, solution, groupLabel, 2 * coarsest, settings.threads);
    Basins b;
    b.method = BasinMethod::orbit;
    b.accurateOrbits = accurate != nullptr;
    b.label.assign(solution.group.size(), 0);
    // Per cell: 0 not followed yet, 1 decided by its orbit, 2 undecided; once
    // every cell is followed, 1 marks the undecided ones and 0 the decided.
    std::vector<std::uint8_t> fate(solution.group.size(), 0);
    std::uint8_t decidedFate = 1;

    // The orbit of a cell centre until it leaves the box, enters a trap, dwells
    // on an aperiodic attractor or, once it has left its own cell's centre,
    // enters a cell deep inside a basin of the coarser levels' lattice (of
    // stride `known`, 0 for none): a cell within which the cell map gives one
    // label to every cell out to twice the stride, and every lattice point out
    // to the stride is decided with that label. False when it decides nothing.
    auto follow = [&](std::uint32_t known, Vec& x, std::vector<std::uint32_t>& scratch, std::uint32_t& label) {
        label = 0;
        std::uint32_t dwellId = 0;
        std::uint32_t dwell = 0;
        // A state the orbit returns to (within rounding) lies on a periodic orbit
        // that none of the rules decided and none ever will: the orbit ends there,
        // undecided. References at steps 1, 2, 4, ... find any period (Brent, 1980).
        Vec reference = x;
        std::uint32_t referenceStep = 0;
        for (std::uint32_t n = 0; n <= settings.maxSteps; ++n) {
            // An orbit that lingers this long is sensitive at any accuracy: the
            // model's own step goes on, at a fraction of the accurate copy's cost.
            if (n > 0)
                x = n <= settings.maxSteps / 4 ? orbits.step(x) : system.step(x);
            const std::uint32_t at = x.is_finite() ? grid.indexFromState(x.memptr()) : 0;
            if (at == 0)
                return true;  // left the box: the sink
            for (const Trap& t : traps)
                for (const Vec& p : t.points)
                    if (arma::norm(x - p) <= t.radius) {
                        label = t.id;
                        return true;
                    }
            if (!region.empty()) {
                const std::uint32_t id = regionOf(at);
                dwell = id != 0 && id == dwellId ? dwell + 1 : (id != 0 ? 1 : 0);
                dwellId = id;
                if (dwell >= std::max<std::uint32_t>(settings.dwellSteps, 1)) {
                    label = id;
                    return true;
                }
            }
            if (known != 0 && n > 0 && reach[at] >= 2 * known &&
                latticeAgrees(grid, at, known, groupLabel[solution.group[at]], b.label, fate, decidedFate, scratch)) {
                label = groupLabel[solution.group[at]];
                return true;
            }
            if (dwell == 0 && referenceStep > 0 && arma::norm(x - reference) <= returnTolerance)
                return false;
            if (n == 2 * referenceStep || n == 1) {
                reference = x;
                referenceStep = n;
            }
        }
        return false;
    };
    // Coarse to fine: each level reads only the labels of coarser ones, so the
    // labels do not depend on the number of threads.
    // A level's cells are picked out by their coordinates, not listed.
    std::size_t levels = 1;
    for (std::uint32_t s = coarsest; s > 1; s /= 2)
        ++levels;
    for (std::size_t level = 0; level < levels; ++level) {
        const std::uint32_t known = level == 0 ? 0 : coarsest >> (level - 1);
        detail::parallelChunks(grid.cellCount(), 4096, settings.threads, [&](std::size_t first, std::size_t last) {
            Vec x(grid.dim());
            std::vector<std::uint32_t> scratch(4 * grid.dim());
            std::vector<std::uint32_t> coord(grid.dim());
            grid.cellCoord(static_cast<std::uint32_t>(first + 1), coord.data());
            for (std::size_t i = first + 1; i <= last; ++i, nextCoord(grid, coord.data())) {
                if (strideLevel(coord, coarsest) != level)
                    continue;
                const std::uint32_t cell = static_cast<std::uint32_t>(i);
                std::uint32_t label = 0;
                grid.cellCenter(cell, x.memptr());
                if (follow(known, x, scratch, label)) {
                    fate[cell] = 1;
                } else {
                    label = attractors.groupAttractor[solution.group[cell]];
                    fate[cell] = 2;
                }
                b.label[cell] = label;
            }
        });
    }
    // The fates become the undecided cells' marks in place.
    std::vector<std::uint8_t>& undecided = fate;
    for (std::uint8_t& u : undecided) {
        u = u == 2 ? 1 : 0;
        b.undecided += u;
    }
    decidedFate = 0;
    boundLabels(grid, attractors.attractors.size(), settings.threads, b, undecided);
    // The fate of any point x of `cell` (a twin or an extra sample): its own
    // orbit, ended early (after its first step) only in a cell deep inside a
    // basin whose every neighbour's orbit is decided with that basin's label;
    // the cell map's label when it decides nothing.
    auto pointFate = [&](Vec x, std::uint32_t cell, bool& done) {
        std::vector<std::uint32_t> scratch(4 * grid.dim());
        std::uint32_t label = 0;
        done = follow(1, x, scratch, label);
        return done ? label : attractors.groupAttractor[solution.group[cell]];
    };
    estimateErrors(grid, attractors.attractors.size(), settings, b, undecided, pointFate);
    return b;
}

}  // namespace tessara
