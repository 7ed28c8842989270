/// @file
/// How intertwined the basins of a grid are: basin entropy, the uncertainty exponent and the boundary's dimension.
#pragma once

#include <cstdint>
#include <vector>

#include <tessara/core/grid.hpp>
#include <tessara/core/system.hpp>

namespace tessara {

/// @file
/// Every function here reads a basin label per cell index: labels[k] for the
/// grid cells k = 1 to grid.cellCount(), labels[0] the sink's (states outside
/// the box). The labels are any numbers; equal numbers are one basin. For the
/// simple mapping they are CellMapSolution::group, for the generalized one the
/// most probable persistent group. A labels array of another size throws
/// std::invalid_argument.

/// Basin entropy over boxes of epsilon^dim cells (Daza et al., 2016), natural
/// logarithm. A box holding cells of n basins in proportions p_j has entropy
/// -sum p_j ln p_j; S_b is the mean over all boxes, S_bb the mean over the boxes
/// that hold more than one basin. Only whole boxes count: the last cells of a
/// dimension whose count epsilon does not divide are left out.
struct BasinEntropy {
    std::uint32_t epsilon = 0;         ///< box side in cells
    std::uint32_t basins = 0;          ///< distinct labels among the grid cells
    std::uint64_t boxes = 0;           ///< boxes used
    std::uint64_t boundaryBoxes = 0;   ///< boxes holding more than one basin
    double entropy = 0.0;              ///< S_b
    double boundaryEntropy = 0.0;      ///< S_bb; 0 without boundary boxes
    /// S_bb > ln 2: a sufficient condition for a fractal boundary. False says
    /// nothing either way.
    bool fractalBoundary = false;
};

/// Throws std::invalid_argument for epsilon 0 or larger than the cells of any dimension.
BasinEntropy basinEntropy(const Grid& grid, const std::vector<std::uint32_t>& labels, std::uint32_t epsilon = 5);

/// A least-squares line y = intercept + slope x, the standard error of the
/// slope (from the residuals, n - 2 degrees of freedom; 0 for two points) and
/// the points used.
struct LineFit {
    double slope = 0.0;         ///< slope
    double intercept = 0.0;     ///< intercept
    double slopeError = 0.0;    ///< standard error of the slope
    std::uint32_t points = 0;   ///< points used
};
/// Throws std::invalid_argument for fewer than two points, arrays of unequal
/// length, or all x equal.
LineFit fitLine(const std::vector<double>& x, const std::vector<double>& y);

/// The basin of a state as the grid decides it with the model's help: the state
/// is mapped step by step until it lies in a cell whose neighbours (the 3^dim - 1
/// cells around) all share its label, and takes that label. A state outside the
/// box takes the sink's label. After maxSteps steps without such a cell the
/// state takes the label of the cell it is in, and counts as undecided.
class BasinOracle {
public:
    /// The grid, labels and model must outlive the oracle.
    BasinOracle(const Grid& grid, const std::vector<std::uint32_t>& labels, const System& model,
                unsigned maxSteps = 1000);
    /// The label of `state`; `decided` says whether a settled cell was reached.
    std::uint32_t label(const double* state, bool& decided) const;

private:
    const Grid& grid_;
    const std::vector<std::uint32_t>& labels_;
    const System& model_;
    unsigned maxSteps_;
    std::vector<std::uint8_t> settled_;  ///< per cell index: all neighbours share its label
};

/// Cells whose 3^dim block (the cell and the neighbours inside the grid) holds
/// one label only, as BasinOracle decides; per cell index, the sink's entry 0.
std::vector<std::uint8_t> settledCells(const Grid& grid, const std::vector<std::uint32_t>& labels);

/// The uncertainty exponent (McDonald, Grebogi, Ott & Yorke, 1985): the share
/// f(eps) of states whose basin changes when they are moved by eps in a random
/// direction behaves as eps^alpha, and the boundary's dimension is
/// dim - alpha. Scales are in cell widths (a move of eps u_k cellSize_k along
/// axis k, u a random unit vector).
struct UncertaintyOptions {
    /// Scales at and above one cell are decided by the grid's labels alone: the
    /// state is a cell centre, the moved state takes its cell's label. Empty:
    /// 1, 2, 4, ... up to a quarter of the smallest cell count.
    std::vector<double> gridScales;
    /// With a model, scales below one cell too, both states (a random state of
    /// a random cell and the moved one) decided by a BasinOracle. Empty: 1/2,
    /// 1/4, ..., 1/32. Ignored without a model.
    std::vector<double> modelScales;
    const System* model = nullptr;   ///< for the scales below one cell; none: the grid alone
    unsigned maxSteps = 1000;        ///< of the oracle
    std::uint64_t samples = 200000;  ///< pairs drawn per scale
    std::uint64_t seed = 1;          ///< of the random draws
};

/// The share of uncertain pairs at one scale.
struct UncertaintyPoint {
    double epsilon = 0.0;       ///< in cell widths
    std::uint64_t pairs = 0;    ///< pairs counted: moves that leave the box are not
    std::uint64_t uncertain = 0;  ///< pairs whose labels differ
    std::uint64_t undecided = 0;  ///< oracle answers without a settled cell
    bool model = false;         ///< decided with the model
    /// f(eps): uncertain / pairs (0 without pairs).
    double fraction() const { return pairs == 0 ? 0.0 : static_cast<double>(uncertain) / static_cast<double>(pairs); }
};

/// What uncertaintyExponent finds.
struct UncertaintyExponent {
    std::vector<UncertaintyPoint> points;  ///< decreasing scales: the grid's, then the model's
    LineFit fit;                           ///< ln f against ln eps over the points with f > 0
    double alpha = 0.0;                    ///< the uncertainty exponent: the fit's slope
    double alphaError = 0.0;               ///< its standard error
    double boundaryDimension = 0.0;        ///< dim - alpha
};

/// Throws std::invalid_argument for a scale that is not positive and finite, a
/// grid scale below 1 or a model scale of 1 and more, no samples, or fewer than
/// 5 scales in all (a small grid needs a model), and std::runtime_error when
/// fewer than 3 scales find uncertain pairs (no boundary to speak of).
UncertaintyExponent uncertaintyExponent(const Grid& grid, const std::vector<std::uint32_t>& labels,
                                        const UncertaintyOptions& options = {});

/// The box-counting dimension of the boundary: the cells with a face neighbour
/// (one step along one axis) of another label, covered by boxes of s^dim cells
/// for s = 1, 2, 4 and so on up to a quarter of the smallest cell count; the slope of
/// ln N(s) against ln(1/s).
struct BoxDimension {
    std::uint64_t boundaryCells = 0;      ///< cells of the boundary
    std::vector<std::uint32_t> boxSizes;  ///< s, increasing
    std::vector<std::uint64_t> boxes;  ///< N(s) per size
    LineFit fit;                          ///< ln N(s) against ln(1/s)
    double dimension = 0.0;               ///< the fit's slope
    double dimensionError = 0.0;          ///< its standard error
};
/// Throws std::invalid_argument for a grid with fewer than 16 cells in a
/// dimension (too few sizes for a fit) and std::runtime_error without boundary cells.
BoxDimension boundaryBoxDimension(const Grid& grid, const std::vector<std::uint32_t>& labels);

}  // namespace tessara
