/// @file
/// Attractors of a solved cell map judged by the true dynamics: joined groups, kinds, true periods, saddles.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include <tessara/analysis/markov.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/core/grid.hpp>
#include <tessara/core/system.hpp>

namespace tessara {

/// What the true orbit of an attractor does at the grid's resolution;
/// fixedPointSet: a curve of fixed points (a continuum of points of rest, such
/// as a pendulum sticking in its dry friction band), on which orbits from
/// different cells come to rest at different points.
enum class AttractorKind { fixedPoint, periodic, aperiodic, fixedPointSet };
/// What a group that is not attracting stands for: a periodic orbit with a
/// multiplier outside the unit circle and one inside (saddle), one with all of
/// them outside (repeller), or a cell cycle with no periodic orbit of the map
/// near it (artefact of the discretisation).
enum class TransientKind { saddle, repeller, artefact };

const char* kindName(AttractorKind kind);   ///< "fixed point", "periodic", "aperiodic", "fixed-point set"
const char* kindName(TransientKind kind);   ///< "saddle", "repeller", "artefact"

/// Settings of identifyAttractors.
struct AttractorSettings {
    unsigned threads = 0;              ///< 0: all cores
    std::uint32_t orbitsPerGroup = 8;  ///< true orbits started from each group's periodic cells
    /// Steps before an orbit is judged: at most this many, fewer once the orbit
    /// has settled on a periodic orbit or keeps to cells it has visited.
    std::uint32_t transientSteps = 2000;
    /// Steps recorded on an aperiodic attractor: at most this many, at least a
    /// quarter, and no more once the latter half of them adds no cell.
    std::uint32_t recordSteps = 4000;
    std::uint32_t maxPeriod = 64;         ///< longest period looked for
    /// Orbits started from about this many cells on a lattice over the whole
    /// grid, to find attractors that no candidate group leads to (0: none).
    std::uint32_t searchStarts = 144;
    /// Two states closer than this (relative to the box diagonal) are one point of an orbit.
    double closeness = 1e-6;
};

/// A periodic orbit of the map located by Newton's method on F^p(x) - x.
struct PeriodicOrbit {
    std::uint32_t period = 0;                        ///< least period; 0: none found
    std::vector<std::vector<double>> points;         ///< x, F(x), ..., F^(p-1)(x)
    std::vector<std::complex<double>> multipliers;   ///< eigenvalues of DF^p, by decreasing modulus
    double residual = 0.0;                           ///< |F^p(x) - x| at the solution
    /// Estimated error of the multipliers' moduli: how far they move when the
    /// difference step of DF^p is ten times larger. Estimated only where a
    /// modulus lies within 0.01 of 1 (0 elsewhere, where no credible error of
    /// the derivative decides stability otherwise).
    double multiplierError = 0.0;
};

/// How far from 1 a multiplier's modulus must lie for the orbit's stability to
/// be decided: 1e-6, or ten times the orbit's multiplierError where that is larger.
double stabilityMargin(const PeriodicOrbit& orbit);
/// Every multiplier inside the unit circle by more than the stability margin.
bool isStable(const PeriodicOrbit& orbit);
/// Not stable, yet no multiplier outside the unit circle by more than the
/// stability margin: a multiplier on the unit circle within the accuracy of the
/// derivative (the identity map, a rotation), so stability is not decided.
bool isNeutral(const PeriodicOrbit& orbit);

/// A curve of fixed points traced at the grid's resolution: the extent of a
/// fixed-point set.
struct FixedPointSet {
    std::vector<std::vector<double>> ends;  ///< its two end points; none for a closed curve
    std::vector<double> lower;              ///< per coordinate, the least value on it
    std::vector<double> upper;              ///< per coordinate, the greatest value on it
    double length = 0.0;                    ///< its length along the curve
};

/// One invariant attracting set at the grid's resolution.
struct Attractor {
    std::uint32_t id = 0;  ///< 1, 2, ...; 0 is the sink
    AttractorKind kind = AttractorKind::fixedPoint;  ///< what its true orbit does
    /// Fixed point and periodic kinds: the orbit. Fixed-point set: one of its
    /// points and the multipliers there transverse to the set (the multiplier 1
    /// along it left out), at the point found where they are largest.
    PeriodicOrbit orbit;
    FixedPointSet fixedSet;                  ///< fixed-point set kind: its extent
    double lyapunov = 0.0;                   ///< largest Lyapunov exponent per step, aperiodic kind (NaN: the map jumps)
    std::vector<std::uint32_t> groups;       ///< the solution's groups joined into it, increasing
    std::vector<std::uint32_t> cycleLengths; ///< lengths of their cell cycles (a detail, not a period)
    std::vector<std::uint32_t> cells;        ///< grid cells its true orbit visits, increasing
    std::vector<double> centroid;            ///< mean of those cells' centres
    /// Periodic kinds: every multiplier inside the unit circle by more than the
    /// stability margin (false where a multiplier lies on it: see isNeutral);
    /// fixed-point set: every multiplier transverse to it.
    bool stable = true;
};

/// A group of the solution that is not attracting.
struct TransientGroup {
    std::uint32_t group = 0;  ///< in the solution's numbering
    TransientKind kind = TransientKind::artefact;  ///< what it stands for
    PeriodicOrbit orbit;                   ///< the orbit it stands for (period 0 for an artefact)
    std::vector<double> location;          ///< orbit point, or the centroid of its cycle cells
    std::uint32_t cycleLength = 0;         ///< of its cell cycle
    /// @{
    /// Where true orbits from its cycle cells end: attractor ids (0: sink) and
    /// their share of the orbits followed, by decreasing share.
    std::vector<std::uint32_t> leadsTo;
    std::vector<double> leadsToShare;
    /// @}
};

/// What identifyAttractors finds.
struct AttractorAnalysis {
    std::vector<Attractor> attractors;           ///< ids 1, 2, ... in order
    std::vector<TransientGroup> transientGroups; ///< by group number
    std::vector<std::uint32_t> groupAttractor;   ///< per solution group: the attractor its cells go to, 0 the sink
    std::vector<std::string> warnings;           ///< what may make the result wrong
};

/// Cells a group offers the identification: where its true orbits start, and
/// how it is judged.
struct CandidateGroup {
    std::vector<std::uint32_t> cells;         ///< where its orbits start; empty: not judged (the sink's group)
    std::uint32_t cycleLength = 0;            ///< its cell cycle's length (or chain period): periods Newton tries
    std::vector<std::uint32_t> cycleLengths;  ///< the cycle lengths an attractor reports as a detail
    /// false: a cell cycle, attracting when it lies on the limit its orbits
    /// reach; true: a (nearly) closed class of a Markov chain, attracting when
    /// the limit lies within its cells.
    bool holdsLimit = false;
};

/// The identification below over any candidate groups: groupAttractor and
/// TransientGroup::group are candidate indices.
AttractorAnalysis identifyAttractors(const System& system, const Grid& grid,
                                     const std::vector<CandidateGroup>& candidates,
                                     const AttractorSettings& settings = {});

/// Follows true orbits from every group's periodic cells (at most orbitsPerGroup
/// of them, spread over the cycle) through a transient, then judges the limit:
/// a periodic orbit (Newton on F^p(x) - x, multipliers from DF^p by central
/// differences), the sink (an orbit that leaves the box), or an aperiodic set
/// (the cells of up to recordSteps steps, with a Lyapunov exponent from a
/// renormalised difference vector). An orbit that keeps near its own cell cycle
/// for twice maxPeriod + 1 steps has settled there: on a stable periodic orbit
/// Newton finds near it, else on an aperiodic set recorded by those steps.
/// Search orbits from about searchStarts lattice cells find attractors that no
/// cycle leads to (each with a warning). Limits that agree are one attractor,
/// two different periodic orbits never, unless both are fixed points on one
/// curve of fixed points: a fixed point with exactly one multiplier 1 (within
/// the stability margin) is followed along its eigenvector in steps of half a
/// cell, each point checked by F(x) = x, and its end points refined by
/// bisection; a curve at least a cell long is one fixed-point set attractor,
/// holding every fixed point found on it and the cells along it. A group belongs to
/// the attractor its orbits reach when its cycle cells lie on or next to the
/// attractor's cells; every other group is transient, and its basin goes to the
/// attractor most of its orbits reach. Throws std::invalid_argument when the
/// solution is not of this grid or the system's dimension is not the grid's.
AttractorAnalysis identifyAttractors(const System& system, const Grid& grid, const CellMapSolution& solution,
                                     const AttractorSettings& settings = {});

/// A persistent or quasi-persistent group of a Markov analysis judged by the
/// true dynamics, as identifyAttractors judges a cell group.
struct GroupDynamics {
    TargetKind persistence = TargetKind::Persistent;  ///< persistent or quasi-persistent
    std::uint32_t group = 0;        ///< its index among the persistent or the quasi-persistent groups
    std::uint64_t chainPeriod = 1;  ///< the chain's period of the group (a detail, not the true period)
    /// Its true orbits stay within its cells: then kind, orbit (periodic kinds),
    /// lyapunov (aperiodic) and stable are those of the attractor it holds;
    /// otherwise transientKind and orbit say what it stands for.
    bool attracting = true;
    AttractorKind kind = AttractorKind::fixedPoint;         ///< attracting: the attractor's kind
    TransientKind transientKind = TransientKind::artefact;  ///< otherwise: what it stands for
    PeriodicOrbit orbit;     ///< the periodic orbit (period 0: none)
    double lyapunov = 0.0;   ///< aperiodic: largest Lyapunov exponent per step (NaN: the map jumps)
    FixedPointSet fixedSet;  ///< fixed-point set kind: its extent
    bool stable = true;      ///< attracting with every multiplier inside the unit circle (isStable)
    std::uint64_t attractorCells = 0;  ///< attracting: cells the attractor's true orbits visit
    /// @{
    /// Not attracting: where true orbits from its cells end, by decreasing
    /// share, as absorption targets of the Markov analysis (persistent groups,
    /// the sink's among them, then the quasi-persistent ones numbered after
    /// them); -1 for an attractor of the dynamics that no attracting group holds.
    std::vector<std::int64_t> leadsTo;
    std::vector<double> leadsToShare;
    /// @}
};

/// The persistent groups but the sink's, then the quasi-persistent ones, each
/// offered with its cells to identifyAttractors (attracting when the limit of
/// its orbits lies within its cells). Warnings of that identification are
/// appended to `warnings` when given.
std::vector<GroupDynamics> identifyMarkovGroups(const System& system, const Grid& grid, const MarkovAnalysis& markov,
                                                const AttractorSettings& settings = {},
                                                std::vector<std::string>* warnings = nullptr);

/// "fixed point", "periodic", "aperiodic" for an attracting group, else its transient kind.
const char* kindName(const GroupDynamics& group);

/// Adds to the warnings what a GCM analysis of the same grid may hide: more
/// than half of the probability mass ending in the sink through
/// quasi-persistent groups, and an attractor that no persistent or
/// quasi-persistent group holds.
void addMarkovWarnings(const MarkovAnalysis& markov, AttractorAnalysis& attractors);

/// Newton's method on F^p(x) - x from x0 with the Jacobian by central
/// differences; the least period among the divisors of p. period 0 when it does
/// not converge.
PeriodicOrbit locatePeriodicOrbit(const System& system, const std::vector<double>& x0, std::uint32_t period,
                                  double scale);

}  // namespace tessara
