/// @file
/// Simple cell mapping: periodic groups, their domains, merging, and result images.
#pragma once

#include <string>
#include <vector>

#include <tessara/core/armadillo.hpp>

#include <tessara/core/system.hpp>
#include <tessara/legacy/cell.hpp>

namespace tessara {

/// How the result images colour a cell: by its group, by its step number, or in grey.
enum class ColoringMethod { ByGroup = 0, ByStep = 1, Grayscale = 2 };

/// HSV with components in [0, 1] (hue 1 = a full turn) to RGB in [0, 1].
arma::Col<double> hsv2rgb(const arma::Col<double>& hsv);

/// Simple cell mapping of a system over a box. Group 0 is always the sink's;
/// groups are numbered in the order they are discovered by increasing cell index.
class SCM {
public:
    System* system;  ///< not owned
    arma::Col<double> center;             ///< centre of the box
    arma::Col<double> width;              ///< width of the box
    arma::Col<unsigned int> cellsPerDim;  ///< cells per dimension
    CellStateSpace cellStateSpace;        ///< the cell records; set by init
    unsigned long long totalCells = 0;  ///< set by init
    unsigned long long numberOfPGs = 0;  ///< groups found, the sink's included
    std::vector<unsigned long long> periodicity;                  ///< period of each group
    std::vector<std::vector<unsigned long long>> periodicGroups;  ///< periodic cells of each group

    /// The analysis of `system` over the box; nothing is mapped before init.
    SCM(System* system, arma::Col<double> center, arma::Col<double> width,
        arma::Col<unsigned int> cellsPerDim);

    /// Maps every cell afresh; the groups of an earlier solve are dropped.
    void init();
    /// Finds every cell's group and step number; false before init.
    bool solve();
    /// Joins groups whose periodic cells are neighbours: `passes` passes of the engine's merge (0: none).
    void mergeAdjacentPGs(unsigned long long passes);

    /// Displayable colour (red, green, blue in 0..255) of a cell's group and step.
    arma::Col<unsigned int> createRgbColor(unsigned long long group, unsigned long long step,
                                           ColoringMethod method) const;
    /// One pixel per cell; dimension xDim across, yDim upwards (JPEG) or
    /// downwards (GIF). Pixel column c, row r shows the cell whose coordinate
    /// has c in entry xDim, r in entry yDim and 0 in every other entry.
    /// The two real arguments are accepted and unused.
    /// @{
    bool generateJpeg(std::string fileName, unsigned long long xDim, unsigned long long yDim,
                      ColoringMethod method, double, double) const;
    bool generateGif(std::string fileName, unsigned long long xDim, unsigned long long yDim,
                     ColoringMethod method, double, double) const;
    /// @}

protected:
    /// Forgets the groups that solve and mergeAdjacentPGs found.
    void clearGroups();
};

}  // namespace tessara
