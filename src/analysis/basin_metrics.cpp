// Basin entropy, the uncertainty exponent and the box-counting dimension of a labelled grid.
#include <tessara/analysis/basin_metrics.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "grid_walk.hpp"

namespace tessara {

namespace {

// Every function here that takes a label array passes it through this check before indexing,
// BasinOracle through settledCells. Afterwards labels[0] belongs to the sink and labels[1] to
// labels[cellCount] to the cells, so a 1-based cell index can be used directly without subtracting
// one.
void checkLabels(const Grid& grid, const std::vector<std::uint32_t>& labels)
{
    // Widened to 64 bits before the addition, so a cell count at the top of a narrower type cannot
    // wrap to 0.
    const std::uint64_t expected = std::uint64_t{grid.cellCount()} + 1;
    if (labels.size() != expected) {
        std::ostringstream text;
        text << "basin labels: " << labels.size() << " entries for a grid of " << grid.cellCount()
             << " cells (expected " << expected << ", the sink's first)";
        throw std::invalid_argument(text.str());
    }
}

std::uint32_t smallestCount(const Grid& grid)
{
    return *std::min_element(grid.cellsPerDim().begin(), grid.cellsPerDim().end());
}

// Shannon entropy with the natural log, where each pair is a label and its cell count. A count
// must be above zero, or log(0) would turn the sum into NaN; basinEntropy adds a label with a
// count of 1. A box of 4 cells split 3 to 1 gives 0.216 + 0.347 = 0.562.
double entropyOf(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& counts, double total)
{
    double s = 0.0;
    for (const auto& c : counts) {
        const double p = static_cast<double>(c.second) / total;
        s -= p * std::log(p);
    }
    return s;
}

// A unit vector of dim entries, uniform over directions, from counter-based
// random numbers (the same for every thread count).
void randomDirection(std::uint64_t key, std::size_t dim, double* u)
{
    double norm = 0.0;
    // An all-zero vector has no direction and would be divided by zero below, so it is drawn
    // again. The key keeps advancing between attempts, so the retry sees new numbers.
    do {
        norm = 0.0;
        // Each pass uses two keys even when dim is odd and the last sine has no place to go. The
        // key is a by-value copy, so the caller's own key does not move.
        for (std::size_t k = 0; k < dim; k += 2) {
            // Box-Muller: two normal numbers per pair of uniforms.
            const double r = std::sqrt(-2.0 * std::log(1.0 - walk::uniform(key++)));
            const double t = 6.283185307179586 * walk::uniform(key++);
            u[k] = r * std::cos(t);
            if (k + 1 < dim)
                u[k + 1] = r * std::sin(t);
        }
        for (std::size_t k = 0; k < dim; ++k)
            norm += u[k] * u[k];
    } while (norm == 0.0);
    // Independent normal numbers have no preferred direction, so scaling the vector to length 1
    // leaves it uniform over directions. Normalising uniform coordinates instead would favour the
    // corners of a cube.
    norm = std::sqrt(norm);
    for (std::size_t k = 0; k < dim; ++k)
        u[k] /= norm;
}

}  // namespace

// Cuts the grid into boxes of epsilon cells a side, takes the entropy of the labels within each
// box, and averages it twice: over all boxes, and over only those that hold more than one label.
BasinEntropy basinEntropy(const Grid& grid, const std::vector<std::uint32_t>& labels, std::uint32_t epsilon)
{
    checkLabels(grid, labels);
    // Both limits matter to the divisions below: epsilon is a divisor, and an epsilon above the
    // smallest dimension would give zero boxes there and so a zero box count under the final mean.
    if (epsilon == 0 || epsilon > smallestCount(grid)) {
        std::ostringstream text;
        text << "basin entropy: boxes of " << epsilon << " cells do not fit a grid whose smallest dimension has "
             << smallestCount(grid) << " cells";
        throw std::invalid_argument(text.str());
    }
    const std::size_t dim = grid.dim();
    const auto& n = grid.cellsPerDim();
    const auto& stride = grid.strides();
    // Boxes per dimension; the boxes are walked slab by slab along the last
    // dimension, each slab's sums kept apart and added in order, so the result
    // is the same on any number of threads.
    std::vector<std::uint64_t> perDim(dim);
    std::uint64_t boxesPerSlab = 1;
    for (std::size_t k = 0; k < dim; ++k) {
        // Integer division leaves out the cells that do not fill a whole box: 10 cells with
        // epsilon 3 give 3 boxes, and the tenth cell enters no entropy.
        perDim[k] = n[k] / epsilon;
        if (k + 1 < dim)
            boxesPerSlab *= perDim[k];
    }
    const std::uint64_t slabs = perDim[dim - 1];
    const std::uint64_t cellsPerBox = walk::power(epsilon, dim);
    std::vector<double> slabEntropy(slabs, 0.0), slabBoundaryEntropy(slabs, 0.0);
    std::vector<std::uint64_t> slabBoundaryBoxes(slabs, 0);
#pragma omp parallel
    {
        // Declared inside the parallel region, so each thread has its own scratch buffers and
        // reuses them from box to box.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;
        std::vector<std::uint32_t> box(dim), offset(dim);
#pragma omp for schedule(dynamic, 1)
        // A slab is handled by one thread, which writes only that slab's entries of the shared
        // vectors, so no locking is needed.
        for (std::uint64_t slab = 0; slab < slabs; ++slab) {
            for (std::uint64_t b = 0; b < boxesPerSlab; ++b) {
                // Splits b into box coordinates for all but the last dimension, dimension 0
                // fastest. With 4 and 3 boxes in the first two dimensions, b = 6 gives box[0] = 2,
                // then rest = 1 and box[1] = 1.
                std::uint64_t rest = b;
                for (std::size_t k = 0; k + 1 < dim; ++k) {
                    box[k] = static_cast<std::uint32_t>(rest % perDim[k]);
                    rest /= perDim[k];
                }
                box[dim - 1] = static_cast<std::uint32_t>(slab);
                // Starts at 1 because index 0 is the sink. With strides 1 and 8 and epsilon 2, box
                // (1, 2) begins at 1 + 2 + 32 = 35.
                std::uint64_t corner = 1;
                for (std::size_t k = 0; k < dim; ++k)
                    corner += std::uint64_t{box[k]} * epsilon * stride[k];
                counts.clear();
                std::fill(offset.begin(), offset.end(), 0u);
                // Rows along dimension 0, the others stepped like an odometer.
                for (std::uint64_t row = 0; row < cellsPerBox / epsilon; ++row) {
                    std::uint64_t start = corner;
                    for (std::size_t k = 1; k < dim; ++k)
                        start += std::uint64_t{offset[k]} * stride[k];
                    for (std::uint32_t i = 0; i < epsilon; ++i) {
                        const std::uint32_t l = labels[start + i];
                        auto it = std::find_if(counts.begin(), counts.end(),
                                               [l](const auto& c) { return c.first == l; });
                        if (it == counts.end())
                            counts.emplace_back(l, 1u);
                        else
                            ++it->second;
                    }
                    // Dimension 1 moves fastest and a full wheel carries into the next: with
                    // epsilon 2 in three dimensions the offsets run (0,0), (1,0), (0,1), (1,1). In
                    // one dimension the loop is empty and the box is a single row.
                    for (std::size_t k = 1; k < dim; ++k) {
                        if (++offset[k] < epsilon)
                            break;
                        offset[k] = 0;
                    }
                }
                // A box with one label has entropy 0, so skipping it leaves the overall sum
                // unchanged; it still counts in result.boxes, but not among the boundary boxes.
                if (counts.size() > 1) {
                    const double s = entropyOf(counts, static_cast<double>(cellsPerBox));
                    slabEntropy[slab] += s;
                    slabBoundaryEntropy[slab] += s;
                    ++slabBoundaryBoxes[slab];
                }
            }
        }
    }
    BasinEntropy result;
    result.epsilon = epsilon;
    result.boxes = boxesPerSlab * slabs;
    double total = 0.0, boundary = 0.0;
    for (std::uint64_t s = 0; s < slabs; ++s) {
        total += slabEntropy[s];
        boundary += slabBoundaryEntropy[s];
        result.boundaryBoxes += slabBoundaryBoxes[s];
    }
    result.entropy = total / static_cast<double>(result.boxes);
    // Without boundary boxes the mean would be 0/0, so it is set to 0, which also keeps
    // fractalBoundary false.
    result.boundaryEntropy = result.boundaryBoxes == 0 ? 0.0 : boundary / static_cast<double>(result.boundaryBoxes);
    // A box with two labels reaches at most log 2, at an even split, so a mean above it needs some
    // boxes with three or more labels. The test is sufficient, not necessary: a fractal boundary
    // can stay below the threshold.
    result.fractalBoundary = result.boundaryEntropy > std::log(2.0);
    // Takes the whole label array, so it also covers the cells that the boxes left out at the
    // upper edges.
    result.basins = walk::distinctLabels(labels);
    return result;
}

// Ordinary least squares about the means. The points (0,0), (1,1), (2,1) give sxx = 2 and sxy = 1,
// so the slope is 0.5 and the intercept 1/6.
LineFit fitLine(const std::vector<double>& x, const std::vector<double>& y)
{
    if (x.size() != y.size() || x.size() < 2)
        throw std::invalid_argument("line fit: needs two or more points with an x and a y each");
    const double n = static_cast<double>(x.size());
    double mx = 0.0, my = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= n;
    my /= n;
    double sxx = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxx += (x[i] - mx) * (x[i] - mx);
        sxy += (x[i] - mx) * (y[i] - my);
    }
    if (sxx == 0.0)
        throw std::invalid_argument("line fit: all points have the same x");
    LineFit fit;
    fit.slope = sxy / sxx;
    fit.intercept = my - fit.slope * mx;
    fit.points = static_cast<std::uint32_t>(x.size());
    // Two points fit a line exactly and leave n - 2 = 0 to divide by, so slopeError then keeps the
    // value LineFit starts with. For the three points (0,0), (1,1), (2,1), ss = 1/6 and the error
    // is sqrt(1/12) = 0.289.
    if (x.size() > 2) {
        double ss = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double r = y[i] - fit.intercept - fit.slope * x[i];
            ss += r * r;
        }
        fit.slopeError = std::sqrt(ss / (n - 2.0) / sxx);
    }
    return fit;
}

// Marks a cell with 1 when every cell that the neighbourhood walk visits around it has the same
// label. Entry 0, the sink's, stays 0, so callers must test for the sink separately.
std::vector<std::uint8_t> settledCells(const Grid& grid, const std::vector<std::uint32_t>& labels)
{
    checkLabels(grid, labels);
    // One byte per cell lets threads write neighbouring entries at the same time; the packed bits
    // of std::vector<bool> would share bytes and race.
    std::vector<std::uint8_t> settled(labels.size(), 0);
    const walk::Neighbourhood around(grid);
    const std::int64_t cells = grid.cellCount();
#pragma omp parallel
    {
        std::vector<std::uint32_t> coord(grid.dim());
#pragma omp for schedule(static)
        for (std::int64_t c = 1; c <= cells; ++c) {
            const auto k = static_cast<std::uint32_t>(c);
            grid.cellCoord(k, coord.data());
            const std::uint32_t own = labels[k];
            bool same = true;
            // The callback can only clear the flag, so the order in which neighbours are visited
            // does not matter.
            around.forEach(k, coord.data(), [&](std::uint64_t j) {
                if (labels[j] != own)
                    same = false;
            });
            settled[k] = same ? 1 : 0;
        }
    }
    return settled;
}

BasinOracle::BasinOracle(const Grid& grid, const std::vector<std::uint32_t>& labels, const System& model,
                         unsigned maxSteps)
    : grid_(grid), labels_(labels), model_(model), maxSteps_(maxSteps), settled_(settledCells(grid, labels))
{
    // Runs after the member initialisers, so labels of the wrong size are reported first, by
    // settledCells. The check matters because label() copies grid.dim() values and hands them to
    // the model.
    if (model.dim != grid.dim())
        throw std::invalid_argument("basin oracle: the model's dimension differs from the grid's");
}

// Follows the model from the given state until it reaches the sink or a cell whose neighbours
// share its label, and returns that cell's label. It works on a copy, so the caller's state is
// unchanged.
std::uint32_t BasinOracle::label(const double* state, bool& decided) const
{
    arma::Col<double> x(grid_.dim());
    std::copy(state, state + grid_.dim(), x.memptr());
    for (unsigned s = 0;; ++s) {
        // A step that returns a vector of another length is treated as having gone to the sink,
        // which avoids reading a state of the wrong size.
        const std::uint32_t k = x.n_elem == grid_.dim() ? grid_.indexFromState(x.memptr()) : 0;
        // The sink has to be tested by itself, since settled_[0] is 0 and the walk would otherwise
        // go on stepping from there.
        if (k == 0 || settled_[k]) {
            decided = true;
            return labels_[k];
        }
        // Tested after the cell lookup, so the state reached by the last allowed step is still
        // examined. With maxSteps 0 only the starting cell is looked at. The label returned here
        // is just that of the last cell, which decided = false tells the caller.
        if (s == maxSteps_) {
            decided = false;
            return labels_[k];
        }
        x = model_.step(x);
    }
}

// For each scale, draws pairs of states that distance apart and counts the pairs whose labels
// differ. The slope of log fraction against log scale is the exponent. Scales of a cell or more
// compare stored labels; smaller ones follow the model through BasinOracle.
UncertaintyExponent uncertaintyExponent(const Grid& grid, const std::vector<std::uint32_t>& labels,
                                        const UncertaintyOptions& options)
{
    checkLabels(grid, labels);
    if (options.samples == 0)
        throw std::invalid_argument("uncertainty exponent: no samples per scale");
    // By default the scales double from one cell up to a quarter of the smallest dimension: 100
    // cells give 1, 2, 4, 8 and 16. Without a model, 64 cells is the smallest size whose defaults
    // reach the five scales required below.
    std::vector<double> gridScales = options.gridScales;
    if (gridScales.empty())
        for (double s = 1.0; s <= smallestCount(grid) / 4.0; s *= 2.0)
            gridScales.push_back(s);
    // The defaults are 1/2, 1/4, 1/8, 1/16 and 1/32 of a cell. Model scales given without a model
    // are ignored.
    std::vector<double> modelScales;
    if (options.model != nullptr) {
        modelScales = options.modelScales;
        if (modelScales.empty())
            for (double s = 0.5; s >= 1.0 / 32.0; s /= 2.0)
                modelScales.push_back(s);
    }
    for (double s : gridScales)
        if (!(std::isfinite(s) && s >= 1.0))
            throw std::invalid_argument("uncertainty exponent: a grid scale must be finite and at least one cell");
    for (double s : modelScales)
        if (!(std::isfinite(s) && s > 0.0 && s < 1.0))
            throw std::invalid_argument("uncertainty exponent: a model scale must lie between 0 and one cell");
    if (gridScales.size() + modelScales.size() < 5) {
        std::ostringstream text;
        text << "uncertainty exponent: " << gridScales.size() + modelScales.size()
             << " scales, at least 5 needed; the grid decides scales of 1 cell up to a quarter of its "
             << smallestCount(grid) << " cells"
             << (options.model == nullptr ? ", and a model would add the scales below one cell" : "");
        throw std::invalid_argument(text.str());
    }
    // Sorting through reverse iterators puts the largest first. As grid scales are at least 1 and
    // model scales below 1, the points come out in falling order of epsilon across both lists.
    std::sort(gridScales.rbegin(), gridScales.rend());
    std::sort(modelScales.rbegin(), modelScales.rend());

    const std::size_t dim = grid.dim();
    const std::vector<double>& h = grid.cellSize();
    const double cells = grid.cellCount();
    // Built once, before the scale loop, because its constructor scans the whole grid; the threads
    // then share it through the const label().
    std::unique_ptr<BasinOracle> oracle;
    if (options.model != nullptr)
        oracle = std::make_unique<BasinOracle>(grid, labels, *options.model, options.maxSteps);

    UncertaintyExponent result;
    const std::size_t scales = gridScales.size() + modelScales.size();
    for (std::size_t si = 0; si < scales; ++si) {
        const bool byModel = si >= gridScales.size();
        const double eps = byModel ? modelScales[si - gridScales.size()] : gridScales[si];
        std::uint64_t pairs = 0, uncertain = 0, undecided = 0;
        const auto samples = static_cast<std::int64_t>(options.samples);
#pragma omp parallel reduction(+ : pairs, uncertain, undecided)
        {
            std::vector<double> x(dim), y(dim), u(dim);
#pragma omp for schedule(dynamic, 256)
            // Each pair's key comes from the seed, the scale index and the sample index, not from
            // the thread, and the counters are integers, so the schedule cannot change the result.
            // The scale index sits above bit 40, so keys of different scales stay apart for sample
            // counts up to 2^40.
            for (std::int64_t i = 0; i < samples; ++i) {
                // Eight random numbers per coordinate and pair at most.
                std::uint64_t key = walk::mix(options.seed, (std::uint64_t{si} << 40) + static_cast<std::uint64_t>(i)) ;
                // Picks a cell from 1 to cellCount, leaving out the sink. The min guards against a
                // product that rounds up to cells: with 100 cells, a draw of 0.999 gives floor 99
                // and cell 100.
                const auto cell = static_cast<std::uint32_t>(1 + std::min(cells - 1.0, std::floor(walk::uniform(key++) * cells)));
                grid.cellCenter(cell, x.data());
                if (byModel)
                    for (std::size_t k = 0; k < dim; ++k)
                        x[k] += (walk::uniform(key++) - 0.5) * h[k];
                randomDirection(key, dim, u.data());
                // The distance is measured in cell widths per dimension. With eps 4, widths of 0.1
                // and direction (0.6, 0.8), y lies 0.24 and 0.32 from x.
                for (std::size_t k = 0; k < dim; ++k)
                    y[k] = x[k] + eps * u[k] * h[k];
                const std::uint32_t moved = grid.indexFromState(y.data());
                // A partner that lands in the sink drops the pair before it is counted, so pairs
                // can be smaller than options.samples, more so at large scales.
                if (moved == 0)
                    continue;
                ++pairs;
                if (byModel) {
                    bool a = true, b = true;
                    // A pair that reaches the step limit is counted as undecided once, even if
                    // both ends do, and its last labels are still compared. It can therefore add
                    // to uncertain as well.
                    const std::uint32_t la = oracle->label(x.data(), a);
                    const std::uint32_t lb = oracle->label(y.data(), b);
                    if (!a || !b)
                        ++undecided;
                    if (la != lb)
                        ++uncertain;
                } else if (labels[cell] != labels[moved]) {
                    ++uncertain;
                }
            }
        }
        UncertaintyPoint p;
        p.epsilon = eps;
        p.pairs = pairs;
        p.uncertain = uncertain;
        p.undecided = undecided;
        p.model = byModel;
        result.points.push_back(p);
    }
    // Scales without an uncertain pair would give log(0), so they stay out of the fit, though
    // their points remain in the result.
    std::vector<double> lx, ly;
    for (const UncertaintyPoint& p : result.points)
        if (p.uncertain > 0) {
            lx.push_back(std::log(p.epsilon));
            ly.push_back(std::log(p.fraction()));
        }
    if (lx.size() < 3) {
        std::ostringstream text;
        text << "uncertainty exponent: only " << lx.size() << " of " << scales
             << " scales found states of uncertain basin; the grid shows too little boundary for a fit";
        throw std::runtime_error(text.str());
    }
    result.fit = fitLine(lx, ly);
    // The uncertain fraction scales as epsilon^alpha, and the boundary's dimension is the space's
    // dimension minus alpha. If halving epsilon takes the fraction from 0.2 to 0.141, alpha is 0.5
    // and a plane grid has a boundary of dimension 1.5.
    result.alpha = result.fit.slope;
    result.alphaError = result.fit.slopeError;
    result.boundaryDimension = static_cast<double>(dim) - result.alpha;
    return result;
}

// Marks the boundary cells, then repeatedly merges boxes two by two along each dimension and
// counts the occupied ones. The slope of log count against -log size is the dimension.
BoxDimension boundaryBoxDimension(const Grid& grid, const std::vector<std::uint32_t>& labels)
{
    checkLabels(grid, labels);
    const std::size_t dim = grid.dim();
    // With 16 cells the sizes 1, 2 and 4 are used, the three points that fitLine needs to give a
    // slope error.
    if (smallestCount(grid) < 16)
        throw std::invalid_argument("box-counting dimension: needs 16 or more cells in every dimension");
    const auto& n = grid.cellsPerDim();
    const auto& stride = grid.strides();
    // Level 0: the boundary cells, a byte per grid cell (index k - 1), found
    // row by row along dimension 0 (the other coordinates fixed per row).
    std::vector<std::uint8_t> level(grid.cellCount(), 0);
    const std::uint32_t n0 = n[0];
    const auto rows = static_cast<std::int64_t>(grid.cellCount() / n0);
    std::uint64_t boundary = 0;
#pragma omp parallel reduction(+ : boundary)
    {
        std::vector<std::uint32_t> coord(dim);
#pragma omp for schedule(static)
        for (std::int64_t row = 0; row < rows; ++row) {
            const std::uint64_t first = static_cast<std::uint64_t>(row) * n0 + 1;
            grid.cellCoord(static_cast<std::uint32_t>(first), coord.data());
            // One side of each differing pair only, so a smooth boundary is one cell thick.
            std::vector<std::uint64_t> up;
            // Collects the strides to the upper neighbours that exist. The coordinates above
            // dimension 0 are fixed along a row, so one list serves all its cells; the neighbour
            // along dimension 0 is checked per cell, which stops the last cell from comparing with
            // the next row.
            for (std::size_t d = 1; d < dim; ++d)
                if (coord[d] + 1 < n[d])
                    up.push_back(stride[d]);
            for (std::uint32_t i = 0; i < n0; ++i) {
                const std::uint64_t k = first + i;
                const std::uint32_t own = labels[k];
                bool edge = i + 1 < n0 && labels[k + 1] != own;
                for (std::size_t u = 0; u < up.size() && !edge; ++u)
                    edge = labels[k + up[u]] != own;
                level[k - 1] = edge ? 1 : 0;
                boundary += edge ? 1 : 0;
            }
        }
    }
    // Also protects the fit: with at least one occupied cell, merging keeps at least one occupied
    // box at every level, so no count reaches log(0).
    if (boundary == 0)
        throw std::runtime_error("box-counting dimension: no boundary cells, every cell has the same basin");
    BoxDimension result;
    result.boundaryCells = boundary;
    // Each level's boxes of side 2s from the boxes of side s: a box is
    // occupied when one of its 2^dim halves is. Coarse rows (along dimension
    // 0) are filled in parallel, each from its 2^(dim-1) fine rows.
    std::vector<std::uint64_t> size(n.begin(), n.end());
    std::vector<double> lx, ly;
    for (std::uint32_t s = 1; s <= smallestCount(grid) / 4; s *= 2) {
        if (s > 1) {
            std::vector<std::uint64_t> coarse(dim), fineStride(dim), coarseStride(dim);
            std::uint64_t total = 1;
            for (std::size_t d = 0; d < dim; ++d) {
                // Rounds up, so 5 boxes become 3 and the last one is only half filled. Rounding
                // down would lose boundary cells at the upper edge.
                coarse[d] = (size[d] + 1) / 2;
                fineStride[d] = d == 0 ? 1 : fineStride[d - 1] * size[d - 1];
                coarseStride[d] = d == 0 ? 1 : coarseStride[d - 1] * coarse[d - 1];
                total *= coarse[d];
            }
            std::vector<std::uint8_t> next(total, 0);
            const auto coarseRows = static_cast<std::int64_t>(total / coarse[0]);
            const std::uint64_t halves = std::uint64_t{1} << (dim - 1);
            // Threads only where a level is large enough to pay for them.
#pragma omp parallel for schedule(static) if (level.size() > (1u << 20))
            for (std::int64_t row = 0; row < coarseRows; ++row) {
                std::uint8_t* out = next.data() + static_cast<std::uint64_t>(row) * coarse[0];
                for (std::uint64_t h = 0; h < halves; ++h) {
                    // The fine row: coordinate 2 c_d + bit d of h along each dimension d >= 1.
                    std::uint64_t rest = static_cast<std::uint64_t>(row), start = 0;
                    bool inside = true;
                    for (std::size_t d = 1; d < dim; ++d) {
                        // For row 6 with coarse[1] = 4 and h = 2, dimension 1 gives 2 * 2 + 0 = 4,
                        // then rest = 1 and dimension 2 gives 2 * 1 + 1 = 3.
                        const std::uint64_t c = 2 * (rest % coarse[d]) + ((h >> (d - 1)) & 1);
                        rest /= coarse[d];
                        // An odd size leaves the last coarse box without its upper half: of 5 fine
                        // boxes, coarse box 2 would take 4 and 5, and 5 does not exist. Such a row
                        // is skipped, as reading it would hit another row or run past the array.
                        inside = inside && c < size[d];
                        start += c * fineStride[d];
                    }
                    if (!inside)
                        continue;
                    const std::uint8_t* in = level.data() + start;
                    // Fine boxes 2j and 2j + 1 both fall into coarse box j. The OR keeps each byte
                    // at 0 or 1, which lets the count below simply add the bytes.
                    for (std::uint64_t i = 0; i < size[0]; ++i)
                        out[i / 2] |= in[i];
                }
            }
            // Both are replaced only after the merge has finished, since it reads the fine level
            // and its sizes throughout. They must change together, as the next pass derives its
            // strides from size.
            level = std::move(next);
            size = coarse;
        }
        std::uint64_t occupied = 0;
        const auto boxes = static_cast<std::int64_t>(level.size());
#pragma omp parallel for schedule(static) reduction(+ : occupied) if (level.size() > (1u << 20))
        for (std::int64_t b = 0; b < boxes; ++b)
            occupied += level[static_cast<std::size_t>(b)];
        result.boxSizes.push_back(s);
        result.boxes.push_back(occupied);
        // The count grows as s^-D, so negating log s makes the slope D itself. Counts of 64, 32
        // and 16 at sizes 1, 2 and 4 give a dimension of 1.
        lx.push_back(-std::log(static_cast<double>(s)));
        ly.push_back(std::log(static_cast<double>(occupied)));
    }
    result.fit = fitLine(lx, ly);
    result.dimension = result.fit.slope;
    result.dimensionError = result.fit.slopeError;
    return result;
}

}  // namespace tessara
