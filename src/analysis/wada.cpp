// The merging-method Wada test: boundaries of each basin against the rest, dilated and compared.
#include <tessara/analysis/wada.hpp>

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <tessara/analysis/basin_metrics.hpp>

#include "grid_walk.hpp"

namespace tessara {

// Decides whether the basins of a labelled grid share one common boundary, and words the verdict.
// Each cell gets a bit mask of the basins in its block, and cells with two or more bits form the
// boundary. The boundary part of each basin is then grown step by step over neighbouring cells,
// which tells how far every boundary cell lies from all of them. Boundary cells still too far from
// some basin are sampled again at finer points if a model is given. The share left uncovered at
// the end chooses the verdict.
const char* wadaVerdictText(WadaVerdict verdict)
{
    switch (verdict) {
    case WadaVerdict::Wada:
        return "Wada";
    case WadaVerdict::NotWada:
        return "not Wada";
    case WadaVerdict::Undetermined:
        break;
    }
    return "undetermined at this resolution";
}

// Throws std::invalid_argument for input it cannot judge. The counts and shares in the result
// refer to boundary cells, not to all cells of the grid.
WadaResult wadaTest(const Grid& grid, const std::vector<std::uint32_t>& labels, const WadaOptions& options)
{
    // The count is widened to 64 bits before 1 is added. Passing this check also means entry 0
    // exists, so begin() + 1 below is valid.
    if (labels.size() != std::uint64_t{grid.cellCount()} + 1)
        throw std::invalid_argument("Wada test: the labels must hold one entry per cell index, the sink's first");
    if (options.refineSamples == 0)
        throw std::invalid_argument("Wada test: refineSamples must be at least 1");
    // The sink's own entry is skipped, so its label counts as a basin only if some cell carries
    // it. Sorted and without duplicates, the list gives each label a position, which is its bit
    // number in the masks.
    std::vector<std::uint32_t> basins(labels.begin() + 1, labels.end());
    std::sort(basins.begin(), basins.end());
    basins.erase(std::unique(basins.begin(), basins.end()), basins.end());
    if (basins.size() < 3) {
        std::ostringstream text;
        text << "Wada test: needs three or more basins, the grid has " << basins.size();
        throw std::invalid_argument(text.str());
    }
    // One bit per basin must fit a 64-bit mask.
    if (basins.size() > 64)
        throw std::invalid_argument("Wada test: more than 64 basins");
    // Stays null without a model, and the refinement near the end is then skipped.
    std::unique_ptr<BasinOracle> oracle;
    if (options.model != nullptr)
        oracle = std::make_unique<BasinOracle>(grid, labels, *options.model, options.maxSteps);

    const auto m = static_cast<std::uint32_t>(basins.size());
    // Three basins give binary 111. With 64 the shift would be by the full width of the type,
    // which is undefined, hence the separate case.
    const std::uint64_t all = m == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << m) - 1;
    auto bit = [&](std::uint32_t label) -> std::uint64_t {
        // A label that no cell carries yields 0 and so adds nothing to a mask.
        const auto it = std::lower_bound(basins.begin(), basins.end(), label);
        return it != basins.end() && *it == label ? std::uint64_t{1} << (it - basins.begin()) : 0;
    };
    const walk::Neighbourhood around(grid);
    const std::int64_t cells = grid.cellCount();
    const std::size_t dim = grid.dim();

    // The basins in each cell's block.
    std::vector<std::uint64_t> mask(labels.size(), 0);
#pragma omp parallel
    {
        std::vector<std::uint32_t> coord(dim);
#pragma omp for schedule(static)
        for (std::int64_t c = 1; c <= cells; ++c) {
            const auto k = static_cast<std::uint32_t>(c);
            grid.cellCoord(k, coord.data());
            std::uint64_t b = bit(labels[k]);
            // Neighbours often repeat a label; remembering the last one saves a binary search for
            // each repeat.
            std::uint32_t last = labels[k];
            around.forEach(k, coord.data(), [&](std::uint64_t j) {
                if (labels[j] != last) {
                    last = labels[j];
                    b |= bit(last);
                }
            });
            mask[k] = b;
        }
    }
    // Clearing the lowest set bit leaves something only if two or more are set: 0110 & 0101 =
    // 0100, but 0100 & 0011 = 0.
    auto onBoundary = [&](std::uint64_t k) { return (mask[k] & (mask[k] - 1)) != 0; };

    WadaResult result;
    result.basins = m;
    std::uint64_t touchingAll = 0;
    for (std::uint64_t k = 1; k < labels.size(); ++k)
        if (onBoundary(k)) {
            ++result.boundaryCells;
            if (mask[k] == all)
                ++touchingAll;
        }
    // Also keeps the divisions by boundaryCells below from dividing by zero.
    if (result.boundaryCells == 0)
        throw std::invalid_argument("Wada test: the basins share no boundary cells");
    result.touchingAllShare = static_cast<double>(touchingAll) / static_cast<double>(result.boundaryCells);

    // needed[k]: the largest over j of the distance from boundary cell k to
    // B_j, in steps to a neighbour; R + 1 stands for farther than R.
    const std::uint32_t R = options.maxRadius;
    const auto far = static_cast<std::uint8_t>(std::min<std::uint32_t>(R + 1, 255));
    if (R >= 255)
        throw std::invalid_argument("Wada test: maxRadius must be below 255");
    std::vector<std::uint8_t> needed(labels.size(), 0), dist(labels.size()), before;
    for (std::uint32_t j = 0; j < m; ++j) {
        const std::uint64_t bj = std::uint64_t{1} << j;
        // B_j starts as the boundary cells with basin j in their block, at distance 0. Every other
        // cell starts at far, including those off the boundary, through which the distance may
        // also spread.
        for (std::uint64_t k = 1; k < labels.size(); ++k)
            dist[k] = onBoundary(k) && (mask[k] & bj) ? 0 : far;
        for (std::uint32_t t = 1; t <= R; ++t) {
            before = dist;  // read the last step's distances, write this one's
#pragma omp parallel
            {
                std::vector<std::uint32_t> coord(dim);
#pragma omp for schedule(static)
                for (std::int64_t c = 1; c <= cells; ++c) {
                    const auto k = static_cast<std::uint32_t>(c);
                    // A distance once set is final, since steps run in increasing order and the
                    // first to reach a cell is the shortest.
                    if (dist[k] != far)
                        continue;
                    grid.cellCoord(k, coord.data());
                    bool reached = false;
                    around.forEach(k, coord.data(), [&](std::uint64_t i) { reached = reached || before[i] == t - 1; });
                    if (reached)
                        dist[k] = static_cast<std::uint8_t>(t);
                }
            }
        }
        // Keeping the maximum over all basins means a cell counts as covered at radius r only when
        // every B_j is within r.
        for (std::uint64_t k = 1; k < labels.size(); ++k)
            needed[k] = std::max(needed[k], dist[k]);
    }
    // Slots 0 to R hold the distances reached, and slot R + 1 the cells that missed some basin.
    std::vector<std::uint64_t> atRadius(std::size_t{R} + 2, 0);
    for (std::uint64_t k = 1; k < labels.size(); ++k)
        if (onBoundary(k))
            ++atRadius[needed[k]];
    std::uint64_t covered = 0;
    // R + 1 stays if no radius covers everything; otherwise the first r that does is kept. With R
    // = 2 and counts 4, 3, 2, 1 the shares are 0.4, 0.7 and 0.9, the radius is 3 and one cell
    // stays uncovered.
    result.radius = R + 1;
    for (std::uint32_t r = 0; r <= R; ++r) {
        covered += atRadius[r];
        result.coveredShare.push_back(static_cast<double>(covered) / static_cast<double>(result.boundaryCells));
        if (covered == result.boundaryCells && result.radius > R)
            result.radius = r;
    }
    result.uncovered = result.boundaryCells - covered;

    if (oracle && result.uncovered > 0) {
        const std::vector<double>& h = grid.cellSize();
        const std::uint32_t q = options.refineSamples;
        const std::uint64_t perCell = walk::power(q, dim);
        std::vector<std::uint32_t> todo;
        // Cells beyond maxRefinedCells are not sampled and remain uncovered, so a low limit can
        // hold back a Wada verdict.
        for (std::uint64_t k = 1; k < labels.size() && todo.size() < options.maxRefinedCells; ++k)
            if (onBoundary(k) && needed[k] > R)
                todo.push_back(static_cast<std::uint32_t>(k));
        std::uint64_t found = 0;
        const auto count = static_cast<std::int64_t>(todo.size());
#pragma omp parallel reduction(+ : found)
        {
            std::vector<std::uint32_t> coord(dim);
            std::vector<std::uint64_t> block;
            std::vector<double> centre(dim), x(dim);
#pragma omp for schedule(dynamic, 1)
            // Sampling stops as soon as all basins are seen, so the cost differs from cell to cell
            // and threads take them one at a time.
            for (std::int64_t t = 0; t < count; ++t) {
                const std::uint32_t k = todo[static_cast<std::size_t>(t)];
                grid.cellCoord(k, coord.data());
                block.assign(1, k);
                around.forEach(k, coord.data(), [&](std::uint64_t j) { block.push_back(j); });
                // Basins already known from the grid count, so samples need only find the missing
                // ones.
                std::uint64_t seen = mask[k];
                for (std::size_t b = 0; b < block.size() && seen != all; ++b) {
                    grid.cellCenter(static_cast<std::uint32_t>(block[b]), centre.data());
                    for (std::uint64_t s = 0; s < perCell && seen != all; ++s) {
                        // The digits of s in base q pick the sample's place along each dimension.
                        // For q = 3, s = 5 gives digits 2 and 1: a third of a cell above the
                        // centre in the first dimension, on the centre in the second.
                        std::uint64_t rest = s;
                        for (std::size_t d = 0; d < dim; ++d) {
                            const double i = static_cast<double>(rest % q);
                            rest /= q;
                            x[d] = centre[d] + ((i + 0.5) / q - 0.5) * h[d];
                        }
                        bool decided = true;
                        seen |= bit(oracle->label(x.data(), decided));
                    }
                }
                if (seen == all)
                    ++found;
            }
        }
        result.refinedCells = todo.size();
        result.refinedCovered = found;
        result.uncovered -= found;
    }
    result.uncoveredShare = static_cast<double>(result.uncovered) / static_cast<double>(result.boundaryCells);
    // Wada needs every boundary cell covered, by dilation or by refinement. A remainder below
    // notWadaShare is left undetermined.
    if (result.uncovered == 0)
        result.verdict = WadaVerdict::Wada;
    else if (result.uncoveredShare >= options.notWadaShare)
        result.verdict = WadaVerdict::NotWada;
    else
        result.verdict = WadaVerdict::Undetermined;
    return result;
}

}  // namespace tessara
