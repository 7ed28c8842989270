// Basins with bounds: the cell map's labels, or each cell centre's true orbit followed into a known region.
#include <tessara/analysis/basins.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <omp.h>

#include "core/geometry.hpp"
#include "core/grid_shape.hpp"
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

// The cells of the 3^d block around a cell, itself included: by index offsets
// for a cell off the grid's faces, by coordinates for one on a face. The k-th
// offset holds the step -1, 0 or 1 along axis j in digit j of k in base 3.
class Block {
public:
    explicit Block(const Grid& grid)
        : grid_(grid), shape_(shapeOf(grid)),
          offsets_(geometry::blockOffsets({grid.strides().begin(), grid.strides().end()})), other_(grid.dim())
    {
    }

    // Whether f(k) holds for every cell k of the block around `cell` at `coord`
    // that lies in the grid; stops at the first that does not.
    template <class F>
    bool all(std::uint32_t cell, const std::uint32_t* coord, const F& f)
    {
        const std::size_t d = shape_.dim;
        bool face = false;
        for (std::size_t j = 0; j < d; ++j)
            face = face || coord[j] == 0 || coord[j] + 1 == shape_.cellsPerDim[j];
        for (std::size_t k = 0; k < offsets_.size(); ++k) {
            std::uint32_t neighbour = static_cast<std::uint32_t>(static_cast<std::int64_t>(cell) + offsets_[k]);
            if (face) {
                std::size_t rest = k;
                for (std::size_t j = 0; j < d; ++j, rest /= 3)
                    other_[j] = coord[j] + static_cast<std::uint32_t>(static_cast<int>(rest % 3) - 1);
                neighbour = static_cast<std::uint32_t>(geometry::indexFromCoord(shape_, other_.data()));
                if (neighbour == 0)
                    continue;  // beyond a face
            }
            if (!f(neighbour))
                return false;
        }
        return true;
    }

    const Grid& grid() const { return grid_; }

private:
    const Grid& grid_;
    geometry::Shape shape_;
    std::vector<std::int64_t> offsets_;
    std::vector<std::uint32_t> other_;
};

// The coordinates of the next cell in index order (axis 0 fastest).
void nextCoord(const geometry::Shape& grid, std::uint32_t* coord)
{
    for (std::size_t j = 0; j < grid.dim && ++coord[j] == grid.cellsPerDim[j]; ++j)
        coord[j] = 0;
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
    detail::parallelChunks(n, 16384, threads, [&](std::size_t first, std::size_t last) {
        std::vector<std::uint64_t> c(labels, 0), sure(labels, 0), may(labels, 0);
        std::vector<std::uint32_t> coord(d);
        std::vector<char> seen(labels, 0);
        std::vector<std::uint32_t> touched;
        Block block(grid);
        const geometry::Shape shape = shapeOf(grid);
        grid.cellCoord(static_cast<std::uint32_t>(first + 1), coord.data());
        for (std::size_t i = first + 1; i <= last; ++i, nextCoord(shape, coord.data())) {
            const std::uint32_t cell = static_cast<std::uint32_t>(i);
            const std::uint32_t own = b.label[cell];
            ++c[own];
            const bool open = undecided[cell] != 0;
            // Most cells lie inside their basin: every neighbour carries their label.
            if (!open && block.all(cell, coord.data(), [&](std::uint32_t k) { return b.label[k] == own; })) {
                ++sure[own];
                continue;
            }
            touched.clear();
            block.all(cell, coord.data(), [&](std::uint32_t k) {
                const std::uint32_t l = b.label[k];
                if (l != own && !seen[l]) {
                    seen[l] = 1;
                    touched.push_back(l);
                }
                return true;
            });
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


// Erodes `clear` along axis j: a cell stays clear when it and the `runs` cells
// on either side of it along the axis lie in the grid and are clear. Pieces of
// up to 128 neighbouring lines are swept along the axis together, counting the
// run of clear cells that ends in each: the cell `runs` behind stays clear
// when that run holds 2 runs + 1 cells.
void erodeAlong(const Grid& grid, std::size_t j, std::uint32_t runs, unsigned threads, std::vector<std::uint8_t>& clear)
{
    const std::uint64_t inner = grid.strides()[j];
    const std::uint32_t cells = grid.cellsPerDim()[j];
    const std::uint64_t block = inner * cells;
    const std::uint64_t width = std::min<std::uint64_t>(inner, 128);
    const std::uint64_t pieces = (inner + width - 1) / width;
    const std::uint32_t span = 2 * runs + 1;
    if (inner == 1) {
        detail::parallelChunks(grid.cellCount() / block, 64, threads, [&](std::size_t first, std::size_t last) {
            for (std::size_t line = first; line < last; ++line) {
                std::uint8_t* cell = &clear[1 + line * block];
                std::uint32_t run = 0;
                for (std::uint32_t k = 0; k < cells; ++k) {
                    run = cell[k] != 0 ? std::min(run + 1, span) : 0;
                    if (k >= runs)
                        cell[k - runs] = run == span ? 1 : 0;
                }
                std::fill(cell + (cells - std::min(cells, runs)), cell + cells, std::uint8_t{0});
            }
        });
        return;
    }
    detail::parallelChunks(grid.cellCount() / block * pieces, 1, threads, [&](std::size_t first, std::size_t last) {
        std::vector<std::uint32_t> run(width);
        for (std::size_t p = first; p < last; ++p) {
            const std::uint64_t begin = 1 + p / pieces * block + p % pieces * width;
            const std::uint64_t w = std::min(width, inner - p % pieces * width);
            std::fill(run.begin(), run.end(), 0u);
            for (std::uint32_t k = 0; k < cells; ++k) {
                std::uint8_t* row = &clear[begin + k * inner];
                for (std::uint64_t i = 0; i < w; ++i)
                    run[i] = row[i] != 0 ? std::min(run[i] + 1, span) : 0;
                if (k >= runs) {
                    std::uint8_t* behind = row - runs * inner;
                    for (std::uint64_t i = 0; i < w; ++i)
                        behind[i] = run[i] == span ? 1 : 0;
                }
            }
            for (std::uint32_t k = cells - std::min(cells, runs); k < cells; ++k)
                std::fill_n(&clear[begin + k * inner], w, std::uint8_t{0});
        }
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
    std::vector<std::uint8_t> clear(static_cast<std::size_t>(n) + 1, 0);
    detail::parallelChunks(n, 16384, threads, [&](std::size_t first, std::size_t last) {
        std::vector<std::uint32_t> coord(d);
        Block block(grid);
        const geometry::Shape shape = shapeOf(grid);
        grid.cellCoord(static_cast<std::uint32_t>(first + 1), coord.data());
        for (std::size_t i = first + 1; i <= last; ++i, nextCoord(shape, coord.data())) {
            const std::uint32_t cell = static_cast<std::uint32_t>(i);
            const std::uint32_t own = labelOf(cell);
            clear[cell] = own != noLabel &&
                          block.all(cell, coord.data(), [&](std::uint32_t k) { return labelOf(k) == own; });
        }
    });
    // The cells clear within radius r less one are those within radius r / 2
    // less one eroded by r / 2 more.
    std::vector<std::uint8_t> reach(clear.size(), 0);
    for (std::uint32_t radius = 2; radius <= widest; radius *= 2) {
        for (std::size_t j = 0; j < d; ++j)
            erodeAlong(grid, j, radius == 2 ? 1 : radius / 2, threads, clear);
        // Only cells at least the radius away from every face count: line by
        // line along axis 0, the other coordinates checked once per line.
        const std::uint32_t along = grid.cellsPerDim()[0];
        detail::parallelChunks(n / along, 64, threads, [&](std::size_t first, std::size_t last) {
            std::vector<std::uint32_t> coord(d);
            for (std::size_t line = first; line < last; ++line) {
                const auto start = static_cast<std::uint32_t>(1 + line * along);
                grid.cellCoord(start, coord.data());
                bool inside = along > 2 * radius;
                for (std::size_t j = 1; j < d && inside; ++j)
                    inside = coord[j] >= radius && coord[j] + radius < grid.cellsPerDim()[j];
                if (!inside)
                    continue;
                for (std::uint32_t c = start + radius; c < start + along - radius; ++c)
                    if (clear[c] != 0)
                        reach[c] = static_cast<std::uint8_t>(radius);
            }
        });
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

// Whether every point of the lattice of stride `stride` within `stride` cells
// of `cell` (two or three per axis) lies in the grid, is decided (`fate` is
// `decided`) and carries `expected`.
bool latticeAgrees(const geometry::Shape& grid, std::uint32_t cell, std::uint32_t stride, std::uint32_t expected,
                   const std::vector<std::uint32_t>& label, const std::vector<std::uint8_t>& fate,
                   std::uint8_t decided, std::vector<std::uint32_t>& scratch)
{
    const std::size_t d = grid.dim;
    std::uint32_t* first = scratch.data();
    std::uint32_t* count = first + d;
    std::uint32_t* point = count + d;
    std::uint32_t* step = point + d;
    geometry::coordFromIndex(grid, cell, first);
    for (std::size_t j = 0; j < d; ++j) {
        const std::uint32_t below = first[j] / stride * stride;
        // On the lattice: the point and one on either side (below 0 wraps to outside the grid); between two: both.
        count[j] = below == first[j] ? 3 : 2;
        first[j] = below == first[j] ? below - stride : below;
        point[j] = first[j];
        step[j] = 0;
    }
    while (true) {
        const auto k = static_cast<std::uint32_t>(geometry::indexFromCoord(grid, point));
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

double distance(const double* x, const double* y, std::size_t d)
{
    double s = 0.0;
    for (std::size_t j = 0; j < d; ++j)
        s += (x[j] - y[j]) * (x[j] - y[j]);
    return std::sqrt(s);
}

// Where one orbit stands: steps taken, steps on one aperiodic attractor's
// cells, and the step of its reference state (held beside it).
struct Walk {
    std::uint32_t n = 0;
    std::uint32_t dwellId = 0;
    std::uint32_t dwell = 0;
    std::uint32_t referenceStep = 0;
};

enum class Verdict { going, decided, undecided };

// The rules that end an orbit of the orbit method, with what they read: the
// grid, the traps and attractor cells, the cell map's labels and reach, and
// the labels decided so far (`fate[cell] == decided`).
struct OrbitEnds {
    const Grid& grid;
    geometry::Shape shape;
    const std::vector<Trap>& traps;
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& region;  // sorted (cell, attractor id)
    const std::vector<std::uint64_t>& regionBlocks;  // a bit per 64 cells: some of them in the region
    const std::vector<std::uint8_t>& reach;
    const std::vector<std::uint32_t>& groupLabel;
    const CellMapSolution& solution;
    const std::vector<std::uint32_t>& label;
    const std::vector<std::uint8_t>& fate;
    const std::uint8_t& decided;
    std::uint32_t maxSteps;
    std::uint32_t dwellSteps;
    double returnTolerance;

    std::uint32_t regionOf(std::uint32_t cell) const
    {
        if ((regionBlocks[cell >> 12] >> (cell >> 6 & 63) & 1) == 0)
            return 0;
        const auto it = std::lower_bound(region.begin(), region.end(), std::make_pair(cell, 0u));
        return it != region.end() && it->first == cell ? it->second : 0;
    }

    std::uint32_t cellOf(const double* x) const { return static_cast<std::uint32_t>(geometry::indexFromState(shape, x)); }

    // The verdict on the orbit at x, in cell `at` (cellOf(x)) of reach `deep`
    // (reach[at]), after walk.n steps. It ends when it leaves
    // the box (the sink), enters a trap, dwells on an aperiodic attractor or,
    // once it has left its start, enters a cell deep inside a basin of the
    // coarser levels' lattice (of stride `known`, 0 for none): a cell within
    // which the cell map gives one label to every cell out to twice the
    // stride, and every lattice point out to the stride is decided with that
    // label. It ends undecided when it returns to a state it held or runs out
    // of steps.
    Verdict check(const double* x, std::uint32_t at, std::uint8_t deep, Walk& walk, double* reference,
                  std::uint32_t known, std::uint32_t& id, std::vector<std::uint32_t>& scratch) const
    {
        const std::size_t d = grid.dim();
        id = 0;
        if (at == 0)
            return Verdict::decided;  // left the box (or not finite): the sink
        for (const Trap& t : traps)
            for (const Vec& p : t.points)
                if (distance(x, p.memptr(), d) <= t.radius) {
                    id = t.id;
                    return Verdict::decided;
                }
        if (!region.empty()) {
            const std::uint32_t on = regionOf(at);
            walk.dwell = on != 0 && on == walk.dwellId ? walk.dwell + 1 : (on != 0 ? 1 : 0);
            walk.dwellId = on;
            if (walk.dwell >= std::max<std::uint32_t>(dwellSteps, 1)) {
                id = on;
                return Verdict::decided;
            }
        }
        if (known != 0 && walk.n > 0 && deep >= 2 * known &&
            latticeAgrees(shape, at, known, groupLabel[solution.group[at]], label, fate, decided, scratch)) {
            id = groupLabel[solution.group[at]];
            return Verdict::decided;
        }
        // A state the orbit returns to (within rounding) lies on a periodic orbit
        // that none of the rules decided and none ever will. References at
        // steps 1, 2, 4, ... find any period (Brent, 1980).
        if (walk.dwell == 0 && walk.referenceStep > 0 && distance(x, reference, d) <= returnTolerance)
            return Verdict::undecided;
        if (walk.n == 2 * walk.referenceStep || walk.n == 1) {
            std::copy(x, x + d, reference);
            walk.referenceStep = walk.n;
        }
        return walk.n >= maxSteps ? Verdict::undecided : Verdict::going;
    }
};

// Follows the orbits of items 0..count-1 in lockstep batches: each thread
// takes a batch of items, start(item, x, coord) writes an item's first state
// (false: the item has none; coord is room for dim coordinates), and every live orbit of the batch advances one step per
// System::stepMany call until the rules end it; finish(item, decided, id)
// takes the result. Each orbit's steps and verdict are those of following it
// alone. The first `accurateSteps` steps are taken by `accurate`, the rest by
// `model`.
template <class Start, class Finish>
void followOrbits(const OrbitEnds& ends, std::uint32_t known, const System& accurate, const System& model,
                  std::uint32_t accurateSteps, std::size_t count, unsigned threads, const Start& start,
                  const Finish& finish)
{
    const std::size_t d = ends.grid.dim();
    // Batches as large as a costly model call wants, and enough of them for every thread.
    const std::size_t team = threads == 0 ? static_cast<std::size_t>(omp_get_max_threads()) : threads;
    const std::size_t batch = std::clamp<std::size_t>(count / (8 * team), 64, 1024);
    detail::parallelChunks(count, batch, threads, [&](std::size_t first, std::size_t last) {
        const std::size_t size = last - first;
        std::vector<double> x(size * d), image(size * d), reference(size * d);
        std::vector<Walk> walk(size);
        std::vector<std::size_t> item(size);
        std::vector<std::uint32_t> cell(size);
        std::vector<std::uint8_t> deep(size);
        std::vector<std::uint32_t> scratch(4 * d);
        std::size_t live = 0;
        std::uint32_t id = 0;
        for (std::size_t k = first; k < last; ++k) {
            double* at = &x[live * d];
            if (!start(k, at, scratch.data()))
                continue;
            walk[live] = Walk{};
            const std::uint32_t origin = ends.cellOf(at);
            const Verdict v =
                ends.check(at, origin, ends.reach[origin], walk[live], &reference[live * d], known, id, scratch);
            if (v == Verdict::going)
                item[live++] = k;
            else
                finish(k, v == Verdict::decided, id);
        }
        for (std::uint32_t n = 1; live > 0; ++n) {
            (n <= accurateSteps ? accurate : model).stepMany(live, x.data(), image.data());
            // The cells and their reach first, in a loop of independent loads, which the
            // processor overlaps: on a large grid most of them miss the cache.
            for (std::size_t i = 0; i < live; ++i) {
                cell[i] = ends.cellOf(&image[i * d]);
                deep[i] = ends.reach[cell[i]];
            }
            std::size_t kept = 0;
            for (std::size_t i = 0; i < live; ++i) {
                walk[i].n = n;
                const Verdict v =
                    ends.check(&image[i * d], cell[i], deep[i], walk[i], &reference[i * d], known, id, scratch);
                if (v != Verdict::going) {
                    finish(item[i], v == Verdict::decided, id);
                    continue;
                }
                if (kept != i) {
                    walk[kept] = walk[i];
                    item[kept] = item[i];
                    std::copy(&reference[i * d], &reference[i * d] + d, &reference[kept * d]);
                }
                std::copy(&image[i * d], &image[i * d] + d, &x[kept * d]);
                ++kept;
            }
            live = kept;
        }
    });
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
// undecided cell is added in full. `followed` runs once the orbits are done,
// before the per-cell flags are allocated: the caller lets go of its scratch.
template <class Follow, class MapLabel, class Followed>
void estimateErrors(const Grid& grid, std::size_t attractorCount, const BasinSettings& settings, Basins& b,
                    const std::vector<std::uint8_t>& undecided, const Follow& follow, const MapLabel& mapLabel,
                    const Followed& followed)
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
    // Per open cell: the twin's verdict, and for a sampled cell (slot > 0) its
    // extra points' labels at extra[(slot - 1) k ...]; open cells may be most of the grid.
    std::vector<std::uint32_t> slot(open.size(), 0);
    std::vector<std::uint32_t> twin(open.size(), 0);
    std::uint32_t sampledCount = 0;
    for (std::size_t i = 0; i < open.size(); ++i) {
        if (unitFraction(mix(open[i], 0)) < share)
            slot[i] = ++sampledCount;
        twin[i] = b.label[open[i]];
    }
    std::vector<std::uint32_t> extra(static_cast<std::size_t>(sampledCount) * k, 0);
    // Point s of open cell i is item i (k + 1) + s: the twin (s = 0), then the extra points of a sampled cell.
    const bool twins = settings.sensitivityOffset > 0.0;
    const geometry::Shape shape = shapeOf(grid);
    auto start = [&](std::size_t item, double* x, std::uint32_t* coord) {
        const std::size_t i = item / (k + 1);
        const std::size_t s = item % (k + 1);
        if (s == 0 ? !twins : slot[i] == 0)
            return false;
        geometry::cellCenter(shape, open[i], coord, x);
        for (std::size_t j = 0; j < d; ++j)
            if (s == 0)  // an irrational direction, so that the twin lies on no symmetry line of the grid
                x[j] += settings.sensitivityOffset * grid.cellSize()[j] * (j % 2 == 0 ? 1.0 : 0.6180339887498949);
            else
                x[j] += (unitFraction(mix(open[i], 1 + (s - 1) * d + j)) - 0.5) * grid.cellSize()[j];
        return true;
    };
    // A point whose orbit decides nothing takes the cell map's label.
    auto finish = [&](std::size_t item, bool decided, std::uint32_t label) {
        const std::size_t i = item / (k + 1);
        const std::size_t s = item % (k + 1);
        (s == 0 ? twin[i] : extra[(slot[i] - 1) * std::size_t{k} + s - 1]) = decided ? label : mapLabel(open[i]);
    };
    follow(open.size() * (k + 1), start, finish);
    followed();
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
        if (slot[i] == 0)
            continue;
        ++b.sampledCells;
        std::fill(hits.begin(), hits.end(), 0u);
        ++hits[b.label[open[i]]];
        for (std::uint32_t s = 0; s < k; ++s)
            ++hits[extra[(slot[i] - 1) * std::size_t{k} + s]];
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
    if (orbit.period == 0 || !isStable(orbit))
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
    // Cells of the aperiodic attractors and fixed-point sets (and of periodic ones without a trap), with their ids.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> region;
    for (const Attractor& a : attractors.attractors) {
        const bool point = a.kind == AttractorKind::fixedPoint || a.kind == AttractorKind::periodic;
        const double r = point ? trappingRadius(orbits, a.orbit, diagonal) : 0.0;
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
    std::vector<std::uint64_t> regionBlocks((static_cast<std::size_t>(grid.cellCount()) >> 12) + 1, 0);
    for (const auto& [cell, id] : region)
        regionBlocks[cell >> 12] |= std::uint64_t{1} << (cell >> 6 & 63);

    // The cell map's label of each group, none for a transient group (a guess).
    std::vector<std::uint32_t> groupLabel(attractors.groupAttractor.begin(), attractors.groupAttractor.end());
    for (const TransientGroup& t : attractors.transientGroups)
        groupLabel[t.group] = noLabel;
    const std::uint32_t coarsest = coarsestStride(grid);
    const double returnTolerance = 1e-11 * diagonal;
    // Before the per-cell results, so that its scratch and theirs are never held together.
    std::vector<std::uint8_t> reach = uniformReach(grid, solution, groupLabel, 2 * coarsest, settings.threads);
    Basins b;
    b.method = BasinMethod::orbit;
    b.accurateOrbits = accurate != nullptr;
    b.label.assign(solution.group.size(), 0);
    // Per cell: 0 not followed yet, 1 decided by its orbit, 2 undecided; once
    // every cell is followed, 1 marks the undecided ones and 0 the decided.
    std::vector<std::uint8_t> fate(solution.group.size(), 0);
    std::uint8_t decidedFate = 1;

    const OrbitEnds ends{grid,     shapeOf(grid), traps,    region, regionBlocks,          reach,
                         groupLabel, solution, b.label, fate,
                         decidedFate, settings.maxSteps, settings.dwellSteps, returnTolerance};
    // An orbit that lingers past a quarter of maxSteps is sensitive at any
    // accuracy: the model's own step goes on, at a fraction of the accurate copy's cost.
    const std::uint32_t accurateSteps = settings.maxSteps / 4;
    // Coarse to fine: each level reads only the labels of coarser ones, so the
    // labels do not depend on the number of threads. Level l holds the cells
    // whose coordinates are all multiples of its stride coarsest >> l, and
    // not all of twice it (but for level 0); item k is the k-th point of the
    // stride's lattice, axis 0 fastest.
    std::size_t levels = 1;
    for (std::uint32_t s = coarsest; s > 1; s /= 2)
        ++levels;
    const std::size_t d = grid.dim();
    for (std::size_t level = 0; level < levels; ++level) {
        const std::uint32_t stride = coarsest >> level;
        const std::uint32_t known = level == 0 ? 0 : 2 * stride;
        std::vector<std::uint32_t> points(d);
        std::size_t count = 1;
        for (std::size_t j = 0; j < d; ++j) {
            points[j] = (grid.cellsPerDim()[j] + stride - 1) / stride;
            count *= points[j];
        }
        // The cell of item k, 0 for a point of a coarser level; its coordinates into coord (if not null).
        auto cellOf = [&](std::size_t k, std::uint32_t* coord) -> std::uint32_t {
            std::uint32_t cell = 1;
            bool coarser = level > 0;
            for (std::size_t j = 0; j < d; ++j) {
                const auto c = static_cast<std::uint32_t>(k % points[j]) * stride;
                k /= points[j];
                coarser = coarser && c % (2 * stride) == 0;
                cell += c * grid.strides()[j];
                if (coord != nullptr)
                    coord[j] = c;
            }
            return coarser ? 0 : cell;
        };
        auto start = [&](std::size_t k, double* x, std::uint32_t* coord) {
            if (cellOf(k, coord) == 0)
                return false;
            for (std::size_t j = 0; j < d; ++j)
                x[j] = geometry::centreAlong(ends.shape, j, coord[j]);
            return true;
        };
        auto finish = [&](std::size_t k, bool decided, std::uint32_t id) {
            const std::uint32_t cell = cellOf(k, nullptr);
            fate[cell] = decided ? 1 : 2;
            b.label[cell] = decided ? id : attractors.groupAttractor[solution.group[cell]];
        };
        followOrbits(ends, known, orbits, system, accurateSteps, count, settings.threads, start, finish);
    }
    // The fates become the undecided cells' marks in place.
    std::vector<std::uint8_t>& undecided = fate;
    for (std::uint8_t& u : undecided) {
        u = u == 2 ? 1 : 0;
        b.undecided += u;
    }
    decidedFate = 0;
    boundLabels(grid, attractors.attractors.size(), settings.threads, b, undecided);
    // The fate of any point of an uncertain cell (a twin or an extra sample):
    // its own orbit, ended early (after its first step) only in a cell deep
    // inside a basin whose every neighbour's orbit is decided with that
    // basin's label; the cell map's label when it decides nothing.
    auto follow = [&](std::size_t count, const auto& start, const auto& finish) {
        followOrbits(ends, 1, orbits, system, accurateSteps, count, settings.threads, start, finish);
    };
    auto mapLabel = [&](std::uint32_t cell) { return attractors.groupAttractor[solution.group[cell]]; };
    // The orbits' scratch goes before the sensitive flags come: at most 7 bytes per cell beside the solution.
    auto followed = [&] {
        std::vector<std::uint8_t>().swap(reach);
        std::vector<std::uint8_t>().swap(fate);
    };
    estimateErrors(grid, attractors.attractors.size(), settings, b, undecided, follow, mapLabel, followed);
    return b;
}

}  // namespace tessara
