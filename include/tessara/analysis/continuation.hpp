/// @file
/// Continuation of attractors across a sweep: matching the attractors of consecutive runs.
#pragma once

#include <cstdint>
#include <vector>

namespace tessara {

/// An attractor of one run as continuation sees it: its attractor cells (grid
/// indices, increasing) and the centroid of those cells in box coordinates
/// scaled to the unit square (each coordinate divided by the box width), so
/// that every dimension weighs the same.
struct AttractorFootprint {
    std::vector<std::uint32_t> cells;  ///< attractor cells, increasing
    std::vector<double> centroid;      ///< scaled to the unit square
};

/// The footprint of an attractor with these cells (any order) and this centroid
/// in state coordinates, in the box of that centre and those full widths.
AttractorFootprint attractorFootprint(std::vector<std::uint32_t> cells, std::vector<double> centroid,
                                      const std::vector<double>& center, const std::vector<double>& width);

/// The ids of the current attractors, continued from the previous run's.
///
/// The rule (docs/continuation.md):
///  1. Overlap. Every pair of a previous and a current attractor that share
///     attractor cells is a candidate; pairs are taken by decreasing number of
///     shared cells (ties: the earlier previous, then the earlier current
///     attractor), each attractor matched at most once.
///  2. Nearest centroid. The attractors left on both sides are paired by
///     increasing distance of their scaled centroids (same tie rule), as long as
///     the distance is at most maxCentroidDistance.
///  3. A matched current attractor takes its partner's id; every other one gets
///     the next new id, in table order. A previous attractor left unmatched ends.
/// Returns the ids of the current attractors; nextId is the first unused id and
/// is advanced past the new ones.
std::vector<std::uint32_t> continueAttractors(const std::vector<AttractorFootprint>& previous,
                                              const std::vector<std::uint32_t>& previousIds,
                                              const std::vector<AttractorFootprint>& current,
                                              std::uint32_t& nextId, double maxCentroidDistance = 0.25);

/// Number of cells two increasing index lists share.
std::size_t sharedCells(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

}  // namespace tessara
