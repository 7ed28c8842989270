// Attractor identification: true orbits from the cell groups, periodic orbits by Newton, Lyapunov estimates.
#include <tessara/analysis/attractors.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <iomanip>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "core/geometry.hpp"
#include "core/grid_shape.hpp"
#include "parallel_for.hpp"

namespace tessara {

const char* kindName(AttractorKind kind)
{
    switch (kind) {
    case AttractorKind::fixedPoint:
        return "fixed point";
    case AttractorKind::periodic:
        return "periodic";
    case AttractorKind::aperiodic:
        return "aperiodic";
    case AttractorKind::fixedPointSet:
        return "fixed-point set";
    }
    return "?";
}

const char* kindName(TransientKind kind)
{
    switch (kind) {
    case TransientKind::saddle:
        return "saddle";
    case TransientKind::repeller:
        return "repeller";
    case TransientKind::artefact:
        return "artefact";
    }
    return "?";
}

namespace {

using Vec = arma::Col<double>;

double boxScale(const Grid& grid)
{
    double s = 0.0;
    for (double w : grid.width())
        s += w * w;
    return std::sqrt(s);
}

bool finite(const Vec& x)
{
    return x.is_finite();
}

Vec iterate(const System& system, Vec x, std::uint32_t steps)
{
    for (std::uint32_t k = 0; k < steps && finite(x); ++k)
        x = system.step(x);
    return x;
}

// DF at x by central differences, with a step proportional to the scale.
arma::Mat<double> jacobian(const System& system, const Vec& x, double scale, double relativeStep = 1e-7)
{
    const std::size_t n = x.n_elem;
    arma::Mat<double> J(n, n);
    for (std::size_t j = 0; j < n; ++j) {
        const double h = relativeStep * scale;
        Vec up = x;
        Vec down = x;
        up(j) += h;
        down(j) -= h;
        J.col(j) = (system.step(up) - system.step(down)) / (2.0 * h);
    }
    return J;
}

// DF^p at x as the product of DF along the orbit (better conditioned than
// differences of F^p for long periods).
arma::Mat<double> jacobianOfPower(const System& system, Vec x, std::uint32_t p, double scale,
                                  double relativeStep = 1e-7)
{
    arma::Mat<double> J = arma::eye<arma::Mat<double>>(x.n_elem, x.n_elem);
    for (std::uint32_t k = 0; k < p; ++k) {
        J = jacobian(system, x, scale, relativeStep) * J;
        x = system.step(x);
    }
    return J;
}

std::vector<double> toStd(const Vec& x)
{
    return std::vector<double>(x.begin(), x.end());
}

// The eigenvalues of DF^p at x by decreasing modulus; empty where they are not found.
std::vector<std::complex<double>> multipliersAt(const System& system, const Vec& x, std::uint32_t p, double scale,
                                                double relativeStep)
{
    arma::Col<std::complex<double>> eigenvalues;
    if (!arma::eig_gen(eigenvalues, jacobianOfPower(system, x, p, scale, relativeStep)))
        return {};
    std::vector<std::complex<double>> m(eigenvalues.begin(), eigenvalues.end());
    std::sort(m.begin(), m.end(), [](std::complex<double> a, std::complex<double> b) { return std::abs(a) > std::abs(b); });
    return m;
}

}  // namespace

double stabilityMargin(const PeriodicOrbit& orbit)
{
    return std::max(1e-6, 10.0 * orbit.multiplierError);
}

bool isStable(const PeriodicOrbit& orbit)
{
    return !orbit.multipliers.empty() && std::abs(orbit.multipliers.front()) < 1.0 - stabilityMargin(orbit);
}

bool isNeutral(const PeriodicOrbit& orbit)
{
    return !orbit.multipliers.empty() && !isStable(orbit) &&
           std::abs(orbit.multipliers.front()) <= 1.0 + stabilityMargin(orbit);
}

PeriodicOrbit locatePeriodicOrbit(const System& system, const std::vector<double>& x0, std::uint32_t period,
                                  double scale)
{
    PeriodicOrbit result;
    if (period == 0 || x0.size() != system.dim)
        return result;
    Vec x(x0);
    const std::size_t n = x.n_elem;
    const arma::Mat<double> I = arma::eye<arma::Mat<double>>(n, n);
    // F^p of the current point is kept from the step that reached it: each
    // iteration costs p model steps fewer (a dear model's failed search most).
    auto residualOf = [](const Vec& image, const Vec& y) {
        const Vec g = image - y;
        return finite(g) ? arma::norm(g) : std::numeric_limits<double>::infinity();
    };
    Vec image = iterate(system, x, period);
    double r = residualOf(image, x);
    // Newton converges quadratically near a solution: a run of slow steps far from one ends the search.
    int slow = 0;
    for (int it = 0; it < 40 && r > 1e-13 * scale && slow < 6; ++it) {
        const double before = r;
        const Vec g = image - x;
        Vec dx;
        if (!arma::solve(dx, jacobianOfPower(system, x, period, scale) - I, -g, arma::solve_opts::no_approx))
            break;
        if (!dx.is_finite())
            break;
        const double length = arma::norm(dx);
        if (length > 0.1 * scale)
            dx *= 0.1 * scale / length;
        // Halve the step until the residual falls.
        double t = 1.0;
        bool improved = false;
        for (int h = 0; h < 8; ++h, t *= 0.5) {
            const Vec y = x + t * dx;
            Vec imageOfY = iterate(system, y, period);
            const double ry = residualOf(imageOfY, y);
            if (ry < r) {
                x = y;
                image = std::move(imageOfY);
                r = ry;
                improved = true;
                break;
            }
        }
        if (!improved)
            break;
        slow = r > 0.5 * before && r > 1e-9 * scale ? slow + 1 : 0;
    }
    if (!(r <= 1e-9 * scale))
        return result;
    // The least period: the smallest divisor of p that closes the orbit.
    std::uint32_t least = period;
    for (std::uint32_t q = 1; q < period; ++q) {
        if (period % q != 0)
            continue;
        if (const Vec y = iterate(system, x, q); finite(y) && arma::norm(y - x) <= 1e-7 * scale) {
            least = q;
            break;
        }
    }
    result.period = least;
    Vec y = x;
    for (std::uint32_t k = 0; k < least; ++k) {
        result.points.push_back(toStd(y));
        y = system.step(y);
    }
    result.residual = arma::norm(y - x);
    // The multipliers' accuracy: how far their moduli move with a ten times larger
    // difference step (rounding and a model's integration error dominate the
    // small step's error; the larger step's truncation error is far smaller).
    // Only a modulus near 1 needs it: elsewhere no credible error changes the verdict.
    result.multipliers = multipliersAt(system, x, least, scale, 1e-7);
    const bool nearOne = std::any_of(result.multipliers.begin(), result.multipliers.end(),
                                     [](std::complex<double> m) { return std::abs(std::abs(m) - 1.0) < 1e-2; });
    if (!nearOne)
        return result;
    const std::vector<std::complex<double>> coarser = multipliersAt(system, x, least, scale, 1e-6);
    if (coarser.size() == result.multipliers.size())
        for (std::size_t k = 0; k < coarser.size(); ++k)
            result.multiplierError =
                std::max(result.multiplierError, std::abs(std::abs(coarser[k]) - std::abs(result.multipliers[k])));
    else
        result.multiplierError = std::numeric_limits<double>::infinity();
    return result;
}

namespace {

// Where one true orbit ends.
struct Limit {
    enum Type { sink, periodic, aperiodic } type = sink;
    PeriodicOrbit orbit;
    std::vector<std::uint32_t> cells;  // increasing
    double lyapunov = 0.0;
    bool recorded = false;  // aperiodic: the cells and exponent of a record, not of the transient's end
    bool reachedKnown = false;  // a search orbit that came to rest on the cells of a limit already found
    std::vector<double> states;  // a record's states, one after the other, until its exponent is known
    int fixedSet = -1;  // periodic: the curve of fixed points it lies on (its cells are the curve's), -1 none
};

// A set of coarse cells: grid coordinates divided by `radius`. A bit per key
// where the key space is not much larger than the cells it is made of
// (clearing the bits then costs less than sorting the keys), the sorted keys
// otherwise.
class CoarseSet {
public:
    CoarseSet(const Grid& grid, std::uint32_t radius, const std::vector<std::uint32_t>& cells = {})
        : radius_(std::max<std::uint32_t>(radius, 1))
    {
        // Coarse coordinates are shifted by one and every axis has room for one
        // more on either side, so that the keys of a cell's neighbours are its
        // own key plus fixed offsets.
        std::uint64_t place = 1;
        for (std::size_t d = 0; d < grid.dim(); ++d) {
            const std::uint32_t n = grid.cellsPerDim()[d];
            places_.push_back(place);
            cellsPerDim_.push_back(n);
            keyAlong_.emplace_back(n);
            for (std::uint32_t c = 0; c < n; ++c)
                keyAlong_.back()[c] = (c / radius_ + 1) * place;
            place *= n / radius_ + 3;
        }
        neighbourOffsets_ = geometry::blockOffsets({places_.begin(), places_.end()});
        keySpace_ = place;
        if (cells.empty())
            return;
        if (keySpace_ <= (std::uint64_t{1} << 26) && keySpace_ <= 1024 * static_cast<std::uint64_t>(cells.size())) {
            bits_.assign(static_cast<std::size_t>((keySpace_ + 63) / 64), 0);
            for (std::uint32_t c : cells) {
                const std::uint64_t k = key(c);
                bits_[static_cast<std::size_t>(k / 64)] |= std::uint64_t{1} << (k % 64);
            }
            return;
        }
        // Cells in increasing order give runs of one key along the first axis: one of each run is enough.
        for (std::uint32_t c : cells)
            if (const std::uint64_t k = key(c); keys_.empty() || keys_.back() != k)
                keys_.push_back(k);
        std::sort(keys_.begin(), keys_.end());
        keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    }

    // Whether the cell's coarse cell or one next to it is in the set.
    bool near(std::uint32_t cell) const
    {
        const std::int64_t k = static_cast<std::int64_t>(key(cell));
        return std::any_of(neighbourOffsets_.begin(), neighbourOffsets_.end(),
                           [&](std::int64_t o) { return holds(static_cast<std::uint64_t>(k + o)); });
    }

    bool nearAny(const std::vector<std::uint32_t>& cells) const
    {
        return std::any_of(cells.begin(), cells.end(), [&](std::uint32_t c) { return near(c); });
    }

    // A cell's coarse key, and the offsets that give the keys of the 3^dim block around it.
    std::uint64_t key(std::uint32_t cell) const
    {
        // The coordinates are the digits of cell - 1 in the mixed radix of the cells per axis.
        std::uint64_t k = 0;
        std::uint32_t rest = cell - 1;
        for (std::size_t j = 0; j < cellsPerDim_.size(); ++j) {
            k += keyAlong_[j][rest % cellsPerDim_[j]];
            rest /= cellsPerDim_[j];
        }
        return k;
    }

    const std::vector<std::int64_t>& neighbourOffsets() const { return neighbourOffsets_; }

    // One more than the largest key.
    std::uint64_t keySpace() const { return keySpace_; }

private:
    bool holds(std::uint64_t k) const
    {
        if (!bits_.empty())
            return (bits_[static_cast<std::size_t>(k / 64)] >> (k % 64) & 1) != 0;
        return std::binary_search(keys_.begin(), keys_.end(), k);
    }

    std::uint32_t radius_;
    std::vector<std::uint64_t> places_;           // per axis: the key of one coarse cell along it
    std::vector<std::uint32_t> cellsPerDim_;
    std::vector<std::vector<std::uint64_t>> keyAlong_;  // per axis and coordinate: its share of the key
    std::vector<std::int64_t> neighbourOffsets_;  // key offsets of the 3^dim block around a coarse cell
    std::vector<std::uint64_t> bits_;             // bit k: key k is in the set
    std::vector<std::uint64_t> keys_;             // where bits_ is empty: the keys, increasing
    std::uint64_t keySpace_ = 0;
};

// The keys of a CoarseSet an orbit has visited: a bit per key where they are
// few (an orbit's every step asks, and a short orbit's set is cleared at once),
// a hash set otherwise.
class VisitedKeys {
public:
    explicit VisitedKeys(const CoarseSet& blocks) : blocks_(blocks)
    {
        if (blocks.keySpace() <= (std::uint64_t{1} << 20))
            bits_.assign(static_cast<std::size_t>((blocks.keySpace() + 63) / 64), 0);
    }

    // Whether the cell's key is new, which it is no longer after the call.
    bool insert(std::uint32_t cell)
    {
        const std::uint64_t k = blocks_.key(cell);
        if (bits_.empty())
            return sparse_.insert(k).second;
        std::uint64_t& word = bits_[static_cast<std::size_t>(k / 64)];
        const std::uint64_t bit = std::uint64_t{1} << (k % 64);
        const bool fresh = (word & bit) == 0;
        word |= bit;
        return fresh;
    }

    void clear()
    {
        std::fill(bits_.begin(), bits_.end(), 0);
        sparse_.clear();
    }

private:
    const CoarseSet& blocks_;
    std::vector<std::uint64_t> bits_;
    std::unordered_set<std::uint64_t> sparse_;
};

// Whether the cells form one piece on the coarse cells of `set`, each coarse
// cell next to another.
bool connected(const CoarseSet& set, const std::vector<std::uint32_t>& cells)
{
    std::vector<std::uint64_t> keys;
    for (std::uint32_t c : cells)
        keys.push_back(set.key(c));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (keys.empty())
        return true;
    std::vector<char> reached(keys.size(), 0);
    std::vector<std::size_t> todo{0};
    reached[0] = 1;
    std::size_t count = 1;
    while (!todo.empty()) {
        const std::uint64_t k = keys[todo.back()];
        todo.pop_back();
        for (std::int64_t o : set.neighbourOffsets()) {
            const auto next = static_cast<std::uint64_t>(static_cast<std::int64_t>(k) + o);
            const auto at = std::lower_bound(keys.begin(), keys.end(), next);
            if (at == keys.end() || *at != next)
                continue;
            const auto j = static_cast<std::size_t>(at - keys.begin());
            if (reached[j] == 0) {
                reached[j] = 1;
                ++count;
                todo.push_back(j);
            }
        }
    }
    return count == keys.size();
}

// Sorts cell indices and drops repeats. An orbit's thousands of cells go by a
// radix sort on bytes, as many bytes as the largest index has.
void sortDistinct(std::vector<std::uint32_t>& cells)
{
    if (cells.size() < 256) {
        std::sort(cells.begin(), cells.end());
    } else {
        const std::uint32_t largest = *std::max_element(cells.begin(), cells.end());
        std::vector<std::uint32_t> sorted(cells.size());
        for (unsigned shift = 0; shift < 32 && (largest >> shift) != 0; shift += 8) {
            std::size_t start[257] = {};
            for (std::uint32_t c : cells)
                ++start[(c >> shift & 255u) + 1];
            std::partial_sum(start, start + 257, start);
            for (std::uint32_t c : cells)
                sorted[start[c >> shift & 255u]++] = c;
            cells.swap(sorted);
        }
    }
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
}

std::vector<std::uint32_t> cellsOfPoints(const Grid& grid, const std::vector<std::vector<double>>& points)
{
    std::vector<std::uint32_t> cells;
    for (const std::vector<double>& p : points)
        if (const std::uint32_t c = grid.indexFromState(p.data()))
            cells.push_back(c);
    sortDistinct(cells);
    return cells;
}

// An orbit keeps to a set at the grid's resolution once, after at least
// `least` steps, the latter half of its steps visits few blocks (a sixteenth
// of those seen; newAt: the steps that entered a block first) that the former
// half did not. A quasi-periodic curve whose cells the orbit only grazes keeps
// adding one now and then; waiting for none at all made such orbits run their
// full budget.
bool keepsToItsCells(const std::vector<std::uint32_t>& newAt, std::uint32_t steps, std::uint32_t least)
{
    if (steps < least)
        return false;
    const auto fresh = newAt.end() - std::upper_bound(newAt.begin(), newAt.end(), steps / 2);
    return 16 * static_cast<std::size_t>(fresh) <= newAt.size();
}

// What every orbit of one followFrom call shares.
struct OrbitContext {
    const System& system;
    const Grid& grid;
    const CoarseSet& blocks;  // where an orbit counts as keeping to its cells
    const AttractorSettings& s;
    double scale;
    geometry::Shape shape;  // the grid's
    std::uint32_t window() const { return s.maxPeriod + 1; }
    // The cell of a state, 0 outside the box or not finite.
    std::uint32_t cellOf(const Vec& y) const
    {
        return finite(y) ? static_cast<std::uint32_t>(geometry::indexFromState(shape, y.memptr())) : 0u;
    }
};

// One true orbit through its transient, followed in pieces (followTransient
// up to a step, then again) so that orbits side by side can share the sets
// they settled on between the pieces; judgeOrbit then says where it ends. An
// aperiodic limit is recorded only if `record`; otherwise its cells are those
// of the transient's latter half. With `known`, an orbit that stays
// dwellSteps steps on or next to those cells ends there (reachedKnown).
// With `home` (the cells of the cycle it starts from), an orbit that keeps to
// them and their neighbours, or to the sets other orbits settled on there, for
// twice the window (within eight windows) has settled at the grid's
// resolution: on a stable periodic orbit if Newton finds one near it (an
// unstable one does not end the transient), else on an aperiodic set whose
// record is that transient. This spares the long transient of an orbit that
// starts where it stays, such as the brake's, whose steps are costly.
struct Orbit {
    Orbit(const OrbitContext& c, Vec start, bool record_, const CoarseSet* known_, const CoarseSet* home_)
        : x(std::move(start)), history(c.window()), seen(c.blocks), record(record_), known(known_), home(home_),
          homeTried(home_ == nullptr)
    {
        history[0] = x;
        if (record)
            states.assign(x.begin(), x.end());
    }
    Vec x;
    std::uint32_t n = 0;           // steps taken
    std::uint32_t slot = 0;        // n % window, where the latest state is
    std::vector<Vec> history;      // the last window of states, by step modulo the window
    VisitedKeys seen;
    std::vector<std::uint32_t> path;   // the cell of every step
    std::vector<std::uint32_t> newAt;  // the steps (of the transient, then of the record) that visited a block first
    bool record;
    const CoarseSet* known;
    const CoarseSet* home;
    std::uint32_t dwell = 0;   // consecutive steps on or next to the known cells
    std::uint32_t atHome = 0;     // consecutive steps on or next to the home cells
    std::uint32_t onSettled = 0;  // consecutive steps on or next to the sets other orbits settled on
    bool homeTried;
    bool homeSettled = false;   // at home or on those sets
    bool onSets = false;        // on those sets
    std::uint32_t run = 0;      // the steps it kept there
    bool settled = false;  // returned to a state within 1e-11 of the box
    bool ended = false;    // the transient is over
    bool decided = false;  // and `limit` is where the orbit ends
    bool judged = false;     // `limit` is complete
    bool recording = false;  // on an aperiodic set, with `limit` its record so far
    std::uint32_t recorded = 0;  // steps of the record
    // A recording orbit's transient from step statesFrom on: its latter part
    // becomes the record. Held for at most twice the steps a record can take
    // from it (recordSteps, or the steps at home).
    std::vector<double> states;
    std::uint32_t statesFrom = 0;
    Limit limit;
};

// The smallest p whose return distance is below tol over the last window.
// A coordinate apart by more than twice tol puts the norm past tol: only the others need it.
std::uint32_t returnPeriod(const OrbitContext& c, const Orbit& o, double tol)
{
    const std::uint32_t window = c.window();
    const std::uint32_t slot = o.slot;
    const Vec& last = o.history[slot];
    for (std::uint32_t p = 1; p <= c.s.maxPeriod && p < o.n; ++p) {
        const Vec& before = o.history[slot >= p ? slot - p : slot + window - p];
        bool far = false;
        for (std::size_t d = 0; d < last.n_elem && !far; ++d)
            far = std::abs(last[d] - before[d]) > 2.0 * tol;
        if (!far && arma::norm(last - before) <= tol)
            return p;
    }
    return 0;
}

// The orbit settles on a located periodic orbit when it ends near it, or
// when that orbit is stable and every state of the last window is nearer
// to it than the state a period before (a weakly attracting orbit, such as
// one with multipliers 0.999, is still some way off after the transient).
bool settlesOn(const OrbitContext& c, const Orbit& o, const PeriodicOrbit& orbit)
{
    const std::uint32_t window = c.window();
    const double d = arma::norm(Vec(orbit.points.front()) - o.x);
    if (d <= 1e-2 * c.scale)
        return true;
    if (o.n < window || !isStable(orbit))
        return false;
    auto distance = [&](const Vec& y) {
        double m = std::numeric_limits<double>::infinity();
        for (const std::vector<double>& point : orbit.points)
            m = std::min(m, arma::norm(Vec(point) - y));
        return m;
    };
    for (std::uint32_t k = o.n - window + 1 + orbit.period; k <= o.n; ++k)
        if (!(distance(o.history[k % window]) < distance(o.history[(k - orbit.period) % window])))
            return false;
    return true;
}

// The orbit has kept to its home for `run` steps, twice the window: a stable periodic orbit Newton finds near it
// ends it there; an unstable one does not (the orbit goes on, the long way);
// otherwise it has settled on an aperiodic set.
void arriveHome(const OrbitContext& c, Orbit& o, std::uint32_t run)
{
    if (const std::uint32_t p = returnPeriod(c, o, 1e-3 * c.scale)) {
        PeriodicOrbit orbit = locatePeriodicOrbit(c.system, toStd(o.x), p, c.scale);
        if (orbit.period != 0 && settlesOn(c, o, orbit)) {
            if (!isStable(orbit))
                return;
            o.limit.type = Limit::periodic;
            o.limit.cells = cellsOfPoints(c.grid, orbit.points);
            o.limit.orbit = std::move(orbit);
            if (!o.limit.cells.empty()) {
                o.ended = o.decided = true;
                return;
            }
        }
    }
    o.homeSettled = true;
    o.run = run;
    o.ended = true;
}

// The orbit has kept to the sets other orbits settled on for twice the
// window: it has settled there too. Newton is not tried again: where those
// orbits settled, it found no stable periodic orbit.
void settleOnSets(Orbit& o)
{
    o.homeSettled = true;
    o.onSets = true;
    o.run = o.onSettled;
    o.ended = true;
}

// Follows the transient up to step `until` (or to its end). `settledSets`: the
// cells where orbits settled on aperiodic sets at their homes so far (the latter
// half of each one's steps there, past its approach from the start).
void followTransient(const OrbitContext& c, Orbit& o, std::uint32_t until, const CoarseSet* settledSets)
{
    constexpr std::uint32_t dwellSteps = 8;
    const std::uint32_t window = c.window();
    const std::uint32_t heldSteps = c.s.recordSteps + 2 * window;
    const bool onSets = o.home != nullptr && settledSets != nullptr;
    if (onSets && o.n > 0) {
        // The sets settled on since the last piece may cover the steps just
        // taken: the last twice the window of them, as for an orbit that
        // keeps to them for that long within the piece.
        o.onSettled = 0;
        while (o.onSettled < std::min(o.n, 2 * window) && settledSets->near(o.path[o.n - 1 - o.onSettled]))
            ++o.onSettled;
        if (o.onSettled >= 2 * window)
            settleOnSets(o);
    }
    while (!o.ended && o.n < std::min(until, c.s.transientSteps)) {
        o.x = c.system.step(o.x);
        const std::uint32_t at = c.cellOf(o.x);
        if (at == 0) {
            o.ended = o.decided = true;
            return;
        }
        ++o.n;
        o.slot = o.slot + 1 == window ? 0 : o.slot + 1;
        o.history[o.slot] = o.x;
        o.path.push_back(at);
        if (o.seen.insert(at))
            o.newAt.push_back(o.n);
        if (o.record) {
            o.states.insert(o.states.end(), o.x.begin(), o.x.end());
            if (o.n - o.statesFrom > 2 * heldSteps) {
                o.states.erase(o.states.begin(), o.states.begin() + static_cast<std::ptrdiff_t>(
                                                                        (o.n - heldSteps - o.statesFrom) * c.system.dim));
                o.statesFrom = o.n - heldSteps;
            }
        }
        if (!o.homeTried) {
            o.atHome = o.home->near(at) ? o.atHome + 1 : 0;
            if (o.atHome >= 2 * window) {
                o.homeTried = true;
                arriveHome(c, o, o.atHome);
                continue;
            }
            if (o.n >= 8 * window)
                o.homeTried = true;  // it does not keep to them: the long way
        }
        if (onSets) {
            o.onSettled = settledSets->near(at) ? o.onSettled + 1 : 0;
            if (o.onSettled >= 2 * window) {
                settleOnSets(o);
                continue;
            }
        }
        if (o.known != nullptr) {
            o.dwell = o.known->near(at) ? o.dwell + 1 : 0;
            if (o.dwell >= dwellSteps) {
                o.limit.reachedKnown = true;
                o.ended = o.decided = true;
                return;
            }
        }
        if (o.n % 16 == 0 && o.n > window && returnPeriod(c, o, 1e-11 * c.scale) != 0) {
            o.settled = true;
            o.ended = true;
        } else if (o.n % 16 == 0 && keepsToItsCells(o.newAt, o.n, 2 * window)) {
            o.ended = true;
        }
    }
    if (o.n >= c.s.transientSteps)
        o.ended = true;
}

// Where an orbit whose transient has ended ends, into its limit: a periodic
// orbit near the end of the transient, if Newton finds one, else an aperiodic
// set. A recording orbit on an aperiodic set goes on with its record
// (followRecord), which opens with the transient's latter half.
void judgeOrbit(const OrbitContext& c, Orbit& o)
{
    o.judged = true;
    if (o.decided)
        return;
    const std::size_t dim = c.system.dim;
    Limit limit;
    const std::uint32_t p = o.homeSettled ? 0 : returnPeriod(c, o, o.settled ? 1e-11 * c.scale : 1e-3 * c.scale);
    if (p != 0) {
        PeriodicOrbit orbit = locatePeriodicOrbit(c.system, toStd(o.x), p, c.scale);
        if (orbit.period != 0 && settlesOn(c, o, orbit)) {
            limit.type = Limit::periodic;
            limit.cells = cellsOfPoints(c.grid, orbit.points);
            limit.orbit = std::move(orbit);
            if (!limit.cells.empty()) {
                o.limit = std::move(limit);
                return;
            }
        }
    }
    // Aperiodic: the cells of the recorded orbit, and its states for the exponent.
    limit.type = Limit::aperiodic;
    if (o.homeSettled) {
        // The steps it kept to its home cells (or to the sets others settled on) are the record.
        limit.cells.assign(o.path.end() - o.run, o.path.end());
        if (o.record)
            o.states.erase(o.states.begin(), o.states.end() - static_cast<std::ptrdiff_t>((o.run + 1) * dim));
        sortDistinct(limit.cells);
        limit.recorded = o.record;
        limit.states = std::move(o.states);
        o.limit = std::move(limit);
        return;
    }
    const std::vector<std::uint32_t>& path = o.path;
    if (!o.record) {
        limit.cells.assign(path.begin() + static_cast<std::ptrdiff_t>(path.size() / 2), path.end());
        sortDistinct(limit.cells);
        o.limit = std::move(limit);
        return;
    }
    limit.recorded = true;
    // The transient's latter half opens the record: by then the orbit kept to
    // its set at the grid's resolution (or had half the transient to reach
    // it), and its steps need not be taken again.
    const std::uint32_t n = o.n;
    const std::uint32_t from = n - std::min(n - n / 2, c.s.recordSteps);
    o.seen.clear();
    o.newAt.clear();
    limit.states.assign(o.states.begin() + static_cast<std::ptrdiff_t>((from - o.statesFrom) * dim), o.states.end());
    std::vector<double>().swap(o.states);
    for (o.recorded = 0; o.recorded < n - from; ++o.recorded) {
        const std::uint32_t at = path[from + o.recorded];
        limit.cells.push_back(at);
        if (o.seen.insert(at))
            o.newAt.push_back(o.recorded);
    }
    o.limit = std::move(limit);
    o.recording = true;
    o.judged = false;
}

// Follows a record for at most `steps` more steps: at least twice the window
// (and 1/16 of recordSteps), then until the latter half keeps to the cells of
// the former. The orbit is judged once its record is complete.
void followRecord(const OrbitContext& c, Orbit& o, std::size_t steps)
{
    const std::uint32_t leastRecord = std::min(c.s.recordSteps, std::max(2 * c.window(), c.s.recordSteps / 16));
    Limit& limit = o.limit;
    for (std::size_t taken = 0; o.recorded < c.s.recordSteps; ++o.recorded, ++taken) {
        if (o.recorded % 16 == 0 && keepsToItsCells(o.newAt, o.recorded, leastRecord))
            break;
        if (taken == steps)
            return;
        o.x = c.system.step(o.x);
        const std::uint32_t at = c.cellOf(o.x);
        if (at == 0) {
            limit = Limit{};
            o.judged = true;
            return;
        }
        limit.states.insert(limit.states.end(), o.x.begin(), o.x.end());
        limit.cells.push_back(at);
        if (o.seen.insert(at))
            o.newAt.push_back(o.recorded);
    }
    sortDistinct(limit.cells);
    o.judged = true;
}

// A record's difference-vector pass runs in segments of this many steps, side
// by side; each but the first starts its vector lyapunovWarmUp steps early, so
// that it has turned into the growing direction when the segment's steps count.
constexpr std::size_t lyapunovSegment = 256;
constexpr std::size_t lyapunovWarmUp = 32;

// The segments of a record of `steps` steps.
std::size_t segmentsOf(std::size_t steps)
{
    return std::max<std::size_t>(1, (steps + lyapunovSegment - 1) / lyapunovSegment);
}

// One difference-vector pass along segment `segment` of a record's states: the
// sum of the log growths of a vector of length `delta`, renormalised at every step.
struct SegmentPass {
    SegmentPass(const std::vector<double>& states_, double delta_, std::size_t segment, std::size_t dim)
        : states(&states_), delta(delta_), v(dim, arma::fill::zeros)
    {
        const std::size_t steps = states_.size() / dim - 1;
        first = segment * lyapunovSegment;
        end = std::min(steps, first + lyapunovSegment);
        k = first - std::min(first, lyapunovWarmUp);
        v(0) = 1.0;
    }
    const std::vector<double>* states;
    double delta;
    std::size_t first = 0;  // the first step that counts
    std::size_t end = 0;    // one past the last
    std::size_t k = 0;      // the next step
    Vec v;
    double logGrowth = 0.0;
};

// Follows passes [a, b) in lockstep, all live ones one step per
// System::stepMany call (so a model whose single calls are costly is called
// with many states), for at most `steps` steps.
void followPasses(const System& system, std::vector<SegmentPass>& passes, std::size_t a, std::size_t b,
                  std::size_t steps = std::numeric_limits<std::size_t>::max())
{
    const std::size_t d = system.dim;
    std::vector<std::size_t> live;
    for (std::size_t p = a; p < b; ++p)
        if (passes[p].k < passes[p].end)
            live.push_back(p);
    std::vector<double> in, out;
    for (std::size_t taken = 0; !live.empty() && taken < steps; ++taken) {
        in.resize(live.size() * d);
        out.resize(live.size() * d);
        for (std::size_t j = 0; j < live.size(); ++j) {
            const SegmentPass& p = passes[live[j]];
            const Vec x(p.states->data() + p.k * d, d);
            const Vec y = x + p.delta * p.v;
            std::copy(y.begin(), y.end(), in.begin() + static_cast<std::ptrdiff_t>(j * d));
        }
        system.stepMany(live.size(), in.data(), out.data());
        std::size_t kept = 0;
        for (std::size_t j = 0; j < live.size(); ++j) {
            SegmentPass& p = passes[live[j]];
            const Vec next(p.states->data() + (p.k + 1) * d, d);
            const Vec image(out.data() + j * d, d);
            const Vec w = (image - next) / p.delta;
            const double growth = arma::norm(w);
            if (growth > 0.0 && std::isfinite(growth)) {
                if (p.k >= p.first)
                    p.logGrowth += std::log(growth);
                p.v = w / growth;
            }
            if (++p.k < p.end)
                live[kept++] = live[j];
        }
        live.resize(kept);
    }
}

// The radius of the coarse cells (1/64 of the box per dimension) on which two aperiodic limits are compared.
std::uint32_t overlapRadius(const Grid& grid)
{
    std::uint32_t widest = 0;
    for (std::uint32_t c : grid.cellsPerDim())
        widest = std::max(widest, c);
    return std::max<std::uint32_t>(1, widest / 64);
}

// Whether two limits are one set; `coarseA` and `coarseB` hold their cells on
// the coarse cells of overlapRadius.
bool sameLimit(const Limit& a, const Limit& b, const CoarseSet* coarseA, const CoarseSet* coarseB, double tol)
{
    if (a.type != b.type || a.type == Limit::sink)
        return a.type == b.type;
    if (a.type == Limit::periodic) {
        if (a.orbit.period != b.orbit.period)
            return false;
        const Vec p(a.orbit.points.front());
        return std::any_of(b.orbit.points.begin(), b.orbit.points.end(),
                           [&](const std::vector<double>& q) { return arma::norm(Vec(q) - p) <= tol; });
    }
    // Two recorded aperiodic orbits: one set when they share a quarter of the
    // coarse cells of the smaller one.
    std::size_t shared = 0;
    for (std::uint32_t c : b.cells)
        shared += coarseA->near(c) ? 1u : 0u;
    std::size_t sharedBack = 0;
    for (std::uint32_t c : a.cells)
        sharedBack += coarseB->near(c) ? 1u : 0u;
    return 4 * std::max(shared, sharedBack) >= std::min(a.cells.size(), b.cells.size());
}

// Two periodic limits that are not one orbit are two attractors however close
// their cells lie: on a coarse grid two sinks may share a cell cycle's
// neighbourhood.
bool distinctOrbits(const Limit& a, const Limit& b, double tol)
{
    if (a.type != Limit::periodic || b.type != Limit::periodic)
        return false;
    if (a.fixedSet >= 0 && a.fixedSet == b.fixedSet)
        return false;
    if (a.orbit.period != b.orbit.period)
        return true;
    const Vec p(a.orbit.points.front());
    return std::none_of(b.orbit.points.begin(), b.orbit.points.end(),
                        [&](const std::vector<double>& q) { return arma::norm(Vec(q) - p) <= tol; });
}

// The first (lowest) limit that visited each key, by open addressing in a
// power-of-two table at most half full: the joins ask it nine times for each
// cell of every limit. Sized for `keys` at first (limits share most of their
// keys, so the visits would oversize it), doubled as it fills.
class FirstVisits {
public:
    explicit FirstVisits(std::size_t keys) { resize(keys); }

    // Keeps the limit already held for the key: add keys in increasing limit order.
    void add(std::uint64_t key, std::uint32_t limit)
    {
        for (std::size_t s = slotOf(key);; s = (s + 1) & mask_) {
            if (slots_[s].key == key)
                return;
            if (slots_[s].key == none) {
                slots_[s] = {key, limit};
                if (2 * ++held_ > slots_.size())
                    resize(held_);
                return;
            }
        }
    }

    // The limit that visited the key first; `otherwise` when none did.
    std::uint32_t first(std::uint64_t key, std::uint32_t otherwise) const
    {
        for (std::size_t s = slotOf(key);; s = (s + 1) & mask_) {
            if (slots_[s].key == key)
                return slots_[s].limit;
            if (slots_[s].key == none)
                return otherwise;
        }
    }

private:
    static constexpr std::uint64_t none = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t key;
        std::uint32_t limit;
    };

    // Keys that differ only in their last three bits, such as those of cells
    // next to each other along the first axis, go to neighbouring slots: the
    // lookups around a cell touch few cache lines.
    std::size_t slotOf(std::uint64_t key) const
    {
        return static_cast<std::size_t>(((key >> 3) * 0x9E3779B97F4A7C15ull >> 32) + (key & 7)) & mask_;
    }

    // A table for twice `keys`, holding the slots so far.
    void resize(std::size_t keys)
    {
        std::size_t size = 16;
        while (size < 2 * keys)
            size *= 2;
        std::vector<Slot> old(size, {none, 0});
        old.swap(slots_);
        mask_ = size - 1;
        for (const Slot& slot : old)
            if (slot.key != none)
                for (std::size_t s = slotOf(slot.key);; s = (s + 1) & mask_)
                    if (slots_[s].key == none) {
                        slots_[s] = slot;
                        break;
                    }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t held_ = 0;
};

std::uint32_t find(std::vector<std::uint32_t>& parent, std::uint32_t i)
{
    while (parent[i] != i)
        i = parent[i] = parent[parent[i]];
    return i;
}

void join(std::vector<std::uint32_t>& parent, std::uint32_t a, std::uint32_t b)
{
    a = find(parent, a);
    b = find(parent, b);
    if (a != b)
        parent[std::max(a, b)] = std::min(a, b);
}

// How close (in cells) a group's cycle must lie to an attractor's cells to be part of it.
std::uint32_t nearRadius(const Grid& grid, Limit::Type type)
{
    std::uint32_t widest = 0;
    for (std::uint32_t c : grid.cellsPerDim())
        widest = std::max(widest, c);
    return type == Limit::aperiodic ? std::max<std::uint32_t>(2, widest / 200) : 2;
}

// The mean of the cells' centres.
std::vector<double> centroidOf(const Grid& grid, const std::vector<std::uint32_t>& cells)
{
    const geometry::Shape shape = shapeOf(grid);
    std::vector<double> sum(grid.dim(), 0.0);
    std::vector<double> centre(grid.dim());
    std::vector<std::uint32_t> coord(grid.dim());
    for (std::uint32_t cell : cells) {
        geometry::cellCenter(shape, cell, coord.data(), centre.data());
        for (std::size_t d = 0; d < grid.dim(); ++d)
            sum[d] += centre[d];
    }
    for (double& v : sum)
        v /= std::max<double>(1.0, static_cast<double>(cells.size()));
    return sum;
}

// About `count` cells on a lattice over the grid, the same number along every
// axis (at most every cell), each in the middle of its share of the axis.
std::vector<std::uint32_t> latticeCells(const Grid& grid, std::uint32_t count)
{
    const double perAxis = std::round(std::pow(static_cast<double>(count), 1.0 / static_cast<double>(grid.dim())));
    std::vector<std::uint32_t> cells{1};
    for (std::size_t d = 0; d < grid.dim(); ++d) {
        const std::uint32_t n = grid.cellsPerDim()[d];
        const std::uint32_t k = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(perAxis), 1, n);
        std::vector<std::uint32_t> wider;
        for (std::uint32_t c : cells)
            for (std::uint32_t j = 0; j < k; ++j) {
                const std::uint64_t coord = (2 * static_cast<std::uint64_t>(j) + 1) * n / (2 * k);
                wider.push_back(c + static_cast<std::uint32_t>(coord) * grid.strides()[d]);
            }
        cells.swap(wider);
    }
    return cells;
}

// Whether a cell off the grid's faces and every cell around it go to one
// candidate by the cell map; `offsets` are the index offsets of the cells'
// 3^dim block.
bool insideBasin(const Grid& grid, const std::vector<std::uint32_t>& fate, const std::vector<std::int64_t>& offsets,
                 std::uint32_t cell)
{
    std::vector<std::uint32_t> coord(grid.dim());
    grid.cellCoord(cell, coord.data());
    for (std::size_t j = 0; j < grid.dim(); ++j)
        if (coord[j] == 0 || coord[j] + 1 == grid.cellsPerDim()[j])
            return false;
    return std::all_of(offsets.begin(), offsets.end(), [&](std::int64_t o) {
        return fate[static_cast<std::size_t>(static_cast<std::int64_t>(cell) + o)] == fate[cell];
    });
}

// A curve of fixed points traced from a fixed point on it, and what the
// identification keeps of it.
struct FixedCurve {
    std::vector<Vec> points;  // from one end to the other, at most half a cell apart
    bool closed = false;      // a closed curve: the last point lies next to the first
    FixedPointSet extent;
    std::vector<std::uint32_t> cells;  // the cells it passes through or touches, increasing
    PeriodicOrbit orbit;               // a point of it and the multipliers there transverse to it
    double largestTransverse = -1.0;   // the largest modulus of those, -1 before any
    bool isSet = false;  // closed or at least a cell long; a shorter one is an isolated point, kept so as not to trace it again
};

// The direction of the multiplier 1 at a fixed point whose other multipliers
// are not 1 (within the stability margin): where a curve of fixed points may
// run; empty otherwise (an isolated point, the identity's every direction).
Vec unitDirection(const System& system, const PeriodicOrbit& orbit, double scale)
{
    if (orbit.period != 1 || orbit.multipliers.empty())
        return {};
    const double margin = stabilityMargin(orbit);
    const auto ones = std::count_if(orbit.multipliers.begin(), orbit.multipliers.end(),
                                    [&](std::complex<double> m) { return std::abs(m - 1.0) <= margin; });
    if (ones != 1)
        return {};
    arma::Col<std::complex<double>> values;
    arma::Mat<std::complex<double>> vectors;
    if (!arma::eig_gen(values, vectors, jacobian(system, Vec(orbit.points.front()), scale)))
        return {};
    const arma::uword k = arma::abs(values - 1.0).index_min();
    if (std::abs(values(k) - 1.0) > margin)
        return {};
    const Vec e = arma::real(vectors.col(k));
    const double length = arma::norm(e);
    return length > 0.0 && e.is_finite() ? Vec(e / length) : Vec();
}

// Newton's method on F(y) - y from y with every step normal to e (least
// squares): whether a fixed point (|F(y) - y| <= tol) lies in that hyperplane
// within `reach` of where it starts; y is then that point. It goes on well
// below tol while the residual falls, so that a traced curve keeps to the
// fixed points rather than to the edge of the tolerance around them.
bool correctOntoFixedPoints(const System& system, Vec& y, const Vec& e, double reach, double tol, double scale)
{
    const std::size_t n = y.n_elem;
    const Vec start = y;
    // |F(z) - z|, with F(z) kept for the next Newton step.
    auto residual = [&](const Vec& z, Vec& image) {
        image = system.step(z);
        return finite(image) ? arma::norm(image - z) : std::numeric_limits<double>::infinity();
    };
    Vec image;
    double r = residual(y, image);
    // Steps in the hyperplane exactly: along an orthonormal basis of it. A
    // least-squares weight on e would let a point beyond the curve's end slide
    // back onto it.
    const arma::Mat<double> normal = n > 1 ? arma::Mat<double>(arma::null(arma::Mat<double>(e.t()))) : arma::Mat<double>();
    for (int it = 0; it < 8 && r > 1e-4 * tol && normal.n_cols > 0; ++it) {
        const arma::Mat<double> A = (jacobian(system, y, scale) - arma::eye<arma::Mat<double>>(n, n)) * normal;
        arma::Mat<double> inverse;
        if (!arma::pinv(inverse, A))
            break;
        const Vec next = y + normal * (inverse * Vec(y - image));
        if (!finite(next) || arma::norm(next - start) > reach)
            break;
        Vec nextImage;
        const double rNext = residual(next, nextImage);
        if (!(rNext < r))
            break;
        y = next;
        image = std::move(nextImage);
        r = rNext;
    }
    return r <= tol;
}

// The curve of fixed points through the fixed point x0 along e0: steps of h
// along the curve's direction, each corrected onto the fixed points normal to
// it, until no fixed point lies near the next step (or outside the box); there
// the last fixed point before it, by bisection. A curve that returns next to
// x0 is closed. Every point lies in the box.
FixedCurve traceFixedCurve(const System& system, const Grid& grid, const Vec& x0, const Vec& e0, double h,
                           double tol, double scale)
{
    auto inBox = [&](const Vec& y) { return finite(y) && grid.indexFromState(y.memptr()) != 0; };
    auto onCurve = [&](Vec& y, const Vec& e) {
        return inBox(y) && correctOntoFixedPoints(system, y, e, 0.5 * h, tol, scale) && inBox(y);
    };
    std::size_t cellsAlong = 0;
    for (std::uint32_t c : grid.cellsPerDim())
        cellsAlong += c;
    // Half a cell per step along a curve that may wind: a generous bound.
    const std::size_t maxSteps = 8 * cellsAlong;
    FixedCurve curve;
    std::vector<Vec> sides[2];
    for (int side = 0; side < 2 && !curve.closed; ++side) {
        Vec x = x0;
        Vec e = side == 0 ? e0 : Vec(-e0);
        for (std::size_t k = 0; k < maxSteps; ++k) {
            Vec y = x + h * e;
            if (!onCurve(y, e)) {
                double lo = 0.0, hi = 1.0;
                Vec end = x;
                for (int b = 0; b < 40; ++b) {
                    const double t = 0.5 * (lo + hi);
                    Vec z = x + (t * h) * e;
                    if (onCurve(z, e)) {
                        lo = t;
                        end = z;
                    } else {
                        hi = t;
                    }
                }
                if (lo > 0.0)
                    sides[side].push_back(end);
                break;
            }
            const Vec step = y - x;
            e = step / arma::norm(step);
            x = y;
            sides[side].push_back(y);
            if (side == 0 && sides[0].size() > 3 && arma::norm(y - x0) < 0.75 * h) {
                curve.closed = true;
                sides[0].pop_back();
            }
            if (curve.closed)
                break;
        }
    }
    curve.points.assign(sides[1].rbegin(), sides[1].rend());
    curve.points.push_back(x0);
    curve.points.insert(curve.points.end(), sides[0].begin(), sides[0].end());

    const std::size_t d = grid.dim();
    curve.extent.lower.assign(d, std::numeric_limits<double>::infinity());
    curve.extent.upper.assign(d, -std::numeric_limits<double>::infinity());
    for (std::size_t k = 0; k < curve.points.size(); ++k) {
        for (std::size_t j = 0; j < d; ++j) {
            curve.extent.lower[j] = std::min(curve.extent.lower[j], curve.points[k](j));
            curve.extent.upper[j] = std::max(curve.extent.upper[j], curve.points[k](j));
        }
        if (k > 0)
            curve.extent.length += arma::norm(curve.points[k] - curve.points[k - 1]);
    }
    if (curve.closed)
        curve.extent.length += arma::norm(curve.points.front() - curve.points.back());
    else
        curve.extent.ends = {toStd(curve.points.front()), toStd(curve.points.back())};
    // Every cell it touches, within a hundredth of a cell: a curve along a
    // cell boundary (a pendulum at rest, velocity 0) holds the cells on both
    // sides, which orbits that approach it from either side enter. The chords
    // between its points are sampled a hundredth of a cell apart, so that a
    // cell whose corner the curve cuts is not missed.
    std::size_t block = 1;
    for (std::size_t j = 0; j < d; ++j)
        block *= 3;
    const double cell = *std::min_element(grid.cellSize().begin(), grid.cellSize().end());
    const std::size_t n = curve.points.size();
    for (std::size_t k = 0; k < n; ++k) {
        const Vec& p = curve.points[k];
        const bool chord = k + 1 < n || (curve.closed && n > 1);
        const Vec next = chord ? curve.points[(k + 1) % n] : p;
        const std::size_t pieces = chord ? static_cast<std::size_t>(std::ceil(100.0 * arma::norm(next - p) / cell)) : 0;
        for (std::size_t s = 0; s <= pieces; ++s) {
            const Vec on = pieces == 0 ? p : Vec(p + (static_cast<double>(s) / static_cast<double>(pieces)) * (next - p));
            for (std::size_t b = 0; b < block; ++b) {
                Vec q = on;
                std::size_t rest = b;
                for (std::size_t j = 0; j < d; ++j, rest /= 3)
                    q(j) += (static_cast<double>(rest % 3) - 1.0) * 0.01 * grid.cellSize()[j];
                if (const std::uint32_t c = grid.indexFromState(q.memptr()))
                    curve.cells.push_back(c);
            }
        }
    }
    sortDistinct(curve.cells);
    return curve;
}

// The distance from x to the polyline through the curve's points (closed when the curve is).
double distanceToCurve(const FixedCurve& curve, const Vec& x)
{
    double best = arma::norm(x - curve.points.front());
    const std::size_t n = curve.points.size();
    for (std::size_t k = 0; k + 1 < n + (curve.closed ? 1 : 0); ++k) {
        const Vec& a = curve.points[k];
        const Vec& b = curve.points[(k + 1) % n];
        const Vec ab = b - a;
        const double along = arma::dot(ab, ab);
        const double t = along > 0.0 ? std::clamp(arma::dot(x - a, ab) / along, 0.0, 1.0) : 0.0;
        best = std::min(best, arma::norm(x - (a + t * ab)));
    }
    return best;
}

// Fixed points among limits[first..] that lie on a curve of fixed points: each
// fixed point with a multiplier 1 that lies on no curve traced yet is followed
// along it; a curve at least a cell long is a set. Every fixed point within a
// quarter cell of a set lies on it: its cells become the curve's, and
// a fixed point with a multiplier 1 along the curve offers its transverse
// multipliers (the curve keeps the point where they are largest).
void joinFixedCurves(const System& system, const Grid& grid, std::vector<Limit>& limits, std::size_t first,
                     double scale, std::vector<FixedCurve>& curves)
{
    const double cell = *std::min_element(grid.cellSize().begin(), grid.cellSize().end());
    const double h = 0.5 * cell;
    const double tol = 1e-9 * scale;
    auto fixedPoint = [&](const Limit& l) { return l.type == Limit::periodic && l.orbit.period == 1; };
    auto curveOf = [&](const Vec& x) {
        for (std::size_t c = 0; c < curves.size(); ++c)
            if (distanceToCurve(curves[c], x) <= 0.5 * h)
                return static_cast<int>(c);
        return -1;
    };
    for (std::size_t i = first; i < limits.size(); ++i) {
        Limit& l = limits[i];
        if (!fixedPoint(l))
            continue;
        const Vec x(l.orbit.points.front());
        int c = curveOf(x);
        const Vec e = unitDirection(system, l.orbit, scale);
        if (c < 0 && !e.is_empty()) {
            curves.push_back(traceFixedCurve(system, grid, x, e, h, tol, scale));
            curves.back().isSet = curves.back().closed || curves.back().extent.length >= cell;
            c = static_cast<int>(curves.size() - 1);
        }
        if (c < 0 || !curves[static_cast<std::size_t>(c)].isSet)
            continue;
        FixedCurve& curve = curves[static_cast<std::size_t>(c)];
        l.fixedSet = c;
        l.cells = curve.cells;
        if (e.is_empty())
            continue;
        // Its multipliers but the one nearest 1, which lies along the curve.
        PeriodicOrbit across = l.orbit;
        const auto along = std::min_element(across.multipliers.begin(), across.multipliers.end(),
                                            [](std::complex<double> a, std::complex<double> b) {
                                                return std::abs(a - 1.0) < std::abs(b - 1.0);
                                            });
        across.multipliers.erase(along);
        const double largest = across.multipliers.empty() ? 0.0 : std::abs(across.multipliers.front());
        if (largest > curve.largestTransverse) {
            curve.largestTransverse = largest;
            curve.orbit = std::move(across);
        }
    }
}

// A fixed-point set's stability from its multipliers across it (none in one
// dimension: stable), with a warning where they do not show it to attract.
void addFixedSetVerdict(Attractor& a, std::vector<std::string>& warnings)
{
    const std::vector<std::complex<double>>& across = a.orbit.multipliers;
    const double largest = across.empty() ? 0.0 : std::abs(across.front());
    const double margin = stabilityMargin(a.orbit);
    a.stable = largest < 1.0 - margin;
    if (a.stable)
        return;
    std::ostringstream text;
    if (largest <= 1.0 + margin)
        text << std::setprecision(12) << "attractor " << a.id
             << ": multipliers on the unit circle across the fixed-point set (largest modulus " << largest
             << std::setprecision(2) << ", accuracy " << margin << "): stability not decided at this accuracy";
    else
        text << "attractor " << a.id << ": orbits come to rest on a curve of fixed points whose multipliers across "
             << "it are not all inside the unit circle (largest modulus " << largest << ")";
    warnings.push_back(text.str());
}

// The identification; `fate`, when given, holds per cell the candidate its
// cells go to by the cell map (index 0: the sink's).
AttractorAnalysis identifyCandidates(const System& system, const Grid& grid,
                                     const std::vector<CandidateGroup>& candidates,
                                     const std::vector<std::uint32_t>* fate, const AttractorSettings& settings)
{
    if (system.dim != grid.dim())
        throw std::invalid_argument("identifyAttractors: the system's dimension is not the grid's");
    for (const CandidateGroup& c : candidates)
        if (std::any_of(c.cells.begin(), c.cells.end(), [&](std::uint32_t cell) { return cell == 0 || cell > grid.cellCount(); }))
            throw std::invalid_argument("identifyAttractors: a candidate's cell is not a grid cell");
    const double scale = boxScale(grid);
    const std::uint32_t groups = static_cast<std::uint32_t>(candidates.size());

    // The starts: up to orbitsPerGroup periodic cells of each group, spread over its cycle.
    struct Start {
        std::uint32_t group;
        std::uint32_t cell;
    };
    // The first two of each group record an aperiodic limit, the others only find it.
    std::vector<Start> starts;
    std::vector<char> records;
    for (std::uint32_t g = 0; g < groups; ++g) {
        const std::vector<std::uint32_t>& cells = candidates[g].cells;
        const std::size_t take = std::min<std::size_t>(cells.size(), std::max<std::uint32_t>(settings.orbitsPerGroup, 1));
        for (std::size_t k = 0; k < take; ++k) {
            starts.push_back({g, cells[k * cells.size() / take]});
            records.push_back(k < 2);
        }
    }
    // Around a cell cycle's cells, as far as a limit may lie from them for the
    // cycle to be on it: where its orbits may settle at the grid's resolution.
    // Not for the classes of a chain: one that orbits leave only slowly holds
    // no attractor, and only a long transient tells.
    std::vector<std::unique_ptr<CoarseSet>> homes(groups);
    for (std::uint32_t g = 0; g < groups; ++g)
        if (!candidates[g].holdsLimit && !candidates[g].cells.empty()) {
            homes[g] = std::make_unique<CoarseSet>(grid, nearRadius(grid, Limit::aperiodic), candidates[g].cells);
        }
    // Blocks of cells whose side is about 1/250 of the widest axis: where an orbit counts as keeping to its cells.
    std::uint32_t widest = 0;
    for (std::uint32_t c : grid.cellsPerDim())
        widest = std::max(widest, c);
    const CoarseSet blocks(grid, std::max<std::uint32_t>(1, widest / 250));
    std::vector<Limit> limits(starts.size());
    // Around each limit a cell cycle's orbits reach, as far as the cycle may
    // lie from it; and an aperiodic limit's cells on the coarse cells on which
    // two are compared. Made beside the orbit that found the limit.
    std::vector<std::unique_ptr<CoarseSet>> nearSets(starts.size());
    std::vector<std::unique_ptr<CoarseSet>> overlap(starts.size());
    const auto coarseSetsOf = [&](std::size_t i) {
        const Limit& l = limits[i];
        if (l.type != Limit::sink && starts[i].group < groups && !candidates[starts[i].group].holdsLimit)
            nearSets[i] = std::make_unique<CoarseSet>(grid, nearRadius(grid, l.type), l.cells);
        if (l.type == Limit::aperiodic)
            overlap[i] = std::make_unique<CoarseSet>(grid, overlapRadius(grid), l.cells);
    };
    // Orbits from `first` on, in blocks so that the records' states held at
    // once stay few: the orbits side by side, then the two difference vectors
    // along each record. A record's exponent comes from difference vectors of
    // two lengths; a map that jumps, such as a quantised control, makes the
    // two disagree and the exponent is then not a property of the dynamics: NaN.
    const double deltas[2] = {1e-8 * scale, 1e-6 * scale};
    const OrbitContext context{system, grid, blocks, settings, scale, shapeOf(grid)};
    const std::uint32_t window = settings.maxPeriod + 1;
    constexpr std::uint32_t homePiece = 32;
    // Both passes of every record, each in segments, started as soon as the
    // record is complete: the segments of a share of them in lockstep on each
    // thread, homePiece steps in each piece of the orbits still followed, the
    // rest beside the next orbits (the search orbits) or on their own.
    struct Pass {
        std::size_t record;
        int delta;
    };
    struct Passes {
        std::vector<std::size_t> recorded;       // limits, in the order their orbits ended
        std::deque<std::vector<double>> states;  // of each record, where they stay put
        std::vector<Pass> passes;
        std::vector<SegmentPass> segments;
        std::size_t openFrom = 0;  // segments before it are complete
    } pending;
    const auto addRecord = [&](std::size_t i) {
        const std::size_t r = pending.recorded.size();
        pending.recorded.push_back(i);
        pending.states.push_back(std::move(limits[i].states));
        const std::vector<double>& states = pending.states.back();
        for (int delta = 0; delta < 2; ++delta)
            for (std::size_t seg = 0; seg < segmentsOf(states.size() / grid.dim() - 1); ++seg) {
                pending.passes.push_back({r, delta});
                pending.segments.emplace_back(states, deltas[delta], seg, grid.dim());
            }
    };
    const std::size_t team = settings.threads == 0 ? static_cast<std::size_t>(omp_get_max_threads())
                                                   : settings.threads;
    // The open segments in shares of about one per thread.
    const auto shareSize = [&] {
        return std::max<std::size_t>(1, (pending.segments.size() - pending.openFrom + team - 1) / team);
    };
    const auto followShare = [&](std::size_t k, std::size_t share, std::size_t steps) {
        const std::size_t a = pending.openFrom + k * share;
        followPasses(system, pending.segments, a, std::min(pending.segments.size(), a + share), steps);
    };
    // Follows what remains of the passes and gives each record its exponent.
    const auto finishPasses = [&] {
        const std::size_t share = shareSize();
        const std::size_t shares = (pending.segments.size() - pending.openFrom + share - 1) / share;
        detail::parallelChunks(shares, 1, settings.threads, [&](std::size_t k, std::size_t) {
            followShare(k, share, std::numeric_limits<std::size_t>::max());
        });
        // Summed in a fixed order: the same exponent on any number of threads.
        std::vector<double> growth(2 * pending.recorded.size(), 0.0);
        for (std::size_t k = 0; k < pending.passes.size(); ++k)
            growth[2 * pending.passes[k].record + static_cast<std::size_t>(pending.passes[k].delta)] +=
                pending.segments[k].logGrowth;
        for (std::size_t r = 0; r < pending.recorded.size(); ++r) {
            const double steps = static_cast<double>(std::max<std::size_t>(pending.states[r].size() / grid.dim() - 1, 1));
            const double fine = growth[2 * r] / steps;
            const double coarse = growth[2 * r + 1] / steps;
            limits[pending.recorded[r]].lyapunov = std::abs(fine - coarse) <= 0.02 + 0.05 * std::abs(fine)
                                                       ? fine
                                                       : std::numeric_limits<double>::quiet_NaN();
        }
        pending = Passes{};
    };
    const auto homeOf = [&](std::size_t i) -> const CoarseSet* {
        return starts[i].group < groups ? homes[starts[i].group].get() : nullptr;
    };
    // Per group orbit that settled on the sets of others: the limits whose sets they were.
    std::vector<std::vector<std::size_t>> settledWith(starts.size());
    // With `defer`, the passes of the last block wait for the next orbits.
    auto followFrom = [&](std::size_t first, const CoarseSet* known, bool defer) {
        for (std::size_t block = first; block < starts.size(); block += 256) {
            const std::size_t end = std::min(starts.size(), block + 256);
            // The orbits side by side, in pieces while some may still settle
            // at their homes (pieces of homePiece steps from twice the window
            // on): between the pieces, the aperiodic sets orbits settled on at
            // their homes join every home. A group's cycle may lie next to its
            // limit along only part of it (the brake's), and its orbits then
            // settle on the sets other orbits found along the rest instead of
            // going round the limit twice.
            std::vector<std::optional<Orbit>> orbits(end - block);
            std::vector<std::size_t> live(end - block);
            std::iota(live.begin(), live.end(), block);
            std::vector<std::uint32_t> settledCells;  // of the sets settled on
            CoarseSet settledSets(grid, nearRadius(grid, Limit::aperiodic));
            bool anySettled = false;
            std::vector<std::size_t> settledLimits;  // whose sets settledSets holds
            std::vector<std::unique_ptr<CoarseSet>> settledSet;  // each one's
            for (std::uint32_t until = 2 * window; !live.empty(); until += homePiece) {
                // Pieces while an orbit may still settle on the sets settled on
                // (after the first, which ends where the first orbits settle at home).
                const bool open = std::any_of(live.begin(), live.end(), [&](std::size_t i) {
                    const std::optional<Orbit>& o = orbits[i - block];
                    if (!o)
                        return homeOf(i) != nullptr;
                    return o->home != nullptr && !o->ended && anySettled;
                });
                const std::uint32_t stop = open ? until : settings.transientSteps;
                const std::size_t share = shareSize();
                const std::size_t shares = (pending.segments.size() - pending.openFrom + share - 1) / share;
                detail::parallelChunks(live.size() + shares, 1, settings.threads, [&](std::size_t k, std::size_t) {
                    if (k >= live.size()) {
                        followShare(k - live.size(), share, open ? homePiece : std::numeric_limits<std::size_t>::max());
                        return;
                    }
                    const std::size_t i = live[k];
                    std::optional<Orbit>& o = orbits[i - block];
                    if (!o) {
                        Vec x(grid.dim());
                        grid.cellCenter(starts[i].cell, x.memptr());
                        o.emplace(context, std::move(x), records[i] != 0, known, homeOf(i));
                    }
                    if (!o->ended)
                        followTransient(context, *o, stop, anySettled ? &settledSets : nullptr);
                    if (o->ended && !o->judged && !o->recording)
                        judgeOrbit(context, *o);
                    if (o->recording && !o->judged)
                        followRecord(context, *o, open ? homePiece : std::numeric_limits<std::size_t>::max());
                    if (o->judged) {
                        limits[i] = std::move(o->limit);
                        coarseSetsOf(i);
                    }
                });
                std::size_t kept = 0;
                for (std::size_t i : live) {
                    std::optional<Orbit>& o = orbits[i - block];
                    if (!o->judged) {
                        live[kept++] = i;
                        continue;
                    }
                    if (limits[i].recorded)
                        addRecord(i);
                    // An orbit that settled on the sets of others is on their limit.
                    if (o->onSets)
                        for (std::size_t j = 0; j < settledLimits.size(); ++j)
                            if (std::any_of(o->path.end() - o->run, o->path.end(),
                                            [&](std::uint32_t c) { return settledSet[j]->near(c); }))
                                settledWith[i].push_back(settledLimits[j]);
                    if (o->homeSettled && limits[i].type == Limit::aperiodic) {
                        const std::vector<std::uint32_t> latter(o->path.end() - o->run / 2, o->path.end());
                        settledCells.insert(settledCells.end(), latter.begin(), latter.end());
                        settledSet.push_back(std::make_unique<CoarseSet>(grid, nearRadius(grid, Limit::aperiodic), latter));
                        settledLimits.push_back(i);
                        anySettled = true;
                    }
                    o.reset();
                }
                // Sets in several pieces may be parts of one limit that no orbit
                // has yet been seen to join (a cycle's sliding segments): then
                // none is offered, and the orbits go on to show how they join.
                if (anySettled) {
                    sortDistinct(settledCells);
                    settledSets = CoarseSet(grid, nearRadius(grid, Limit::aperiodic), settledCells);
                    anySettled = connected(settledSets, settledCells);
                }
                live.resize(kept);
                while (pending.openFrom < pending.segments.size() &&
                       pending.segments[pending.openFrom].k >= pending.segments[pending.openFrom].end)
                    ++pending.openFrom;
            }
            if (!defer || end < starts.size())
                finishPasses();
        }
    };
    followFrom(0, nullptr, settings.searchStarts > 0);
    // Fixed points on one curve of fixed points: each holds the curve's cells.
    std::vector<FixedCurve> curves;
    const auto joinCurves = [&](std::size_t first) {
        joinFixedCurves(system, grid, limits, first, scale, curves);
        for (std::size_t i = first; i < limits.size(); ++i)
            if (limits[i].fixedSet >= 0)
                coarseSetsOf(i);
    };
    joinCurves(0);
    // Search orbits from a coarse lattice over the whole grid find attractors
    // that no candidate's cells lead to (a cell map too coarse to hold a cycle
    // on them). An orbit that comes to rest on the cells of a limit found
    // already ends there and counts for nothing. None starts deep inside the
    // cell-map basin of a confirmed cell cycle (one whose orbits all end on
    // limits that lie on its cells): there the cell map and the true orbits
    // agree, and such an orbit (many dear steps for the brake) would end on
    // the cycle's limit.
    const std::size_t fromGroups = starts.size();
    if (settings.searchStarts > 0) {
        std::vector<std::uint32_t> cells;
        for (const Limit& l : limits)
            cells.insert(cells.end(), l.cells.begin(), l.cells.end());
        const CoarseSet known(grid, 1, cells);
        std::vector<char> confirmed(groups, 0);
        for (std::uint32_t g = 0; g < groups; ++g)
            confirmed[g] = !candidates[g].cells.empty() && !candidates[g].holdsLimit;
        for (std::size_t i = 0; i < fromGroups; ++i) {
            const Limit& l = limits[i];
            const std::uint32_t g = starts[i].group;
            if (confirmed[g] == 0)
                continue;
            confirmed[g] = l.type != Limit::sink && nearSets[i]->nearAny(candidates[g].cells);
        }
        const std::vector<std::int64_t> block = geometry::blockOffsets({grid.strides().begin(), grid.strides().end()});
        for (std::uint32_t cell : latticeCells(grid, settings.searchStarts)) {
            if (fate != nullptr && insideBasin(grid, *fate, block, cell) && confirmed[(*fate)[cell]] != 0)
                continue;
            starts.push_back({groups, cell});
            records.push_back(1);
        }
        limits.resize(starts.size());
        nearSets.resize(starts.size());
        overlap.resize(starts.size());
        followFrom(fromGroups, &known, false);
        joinCurves(fromGroups);
    }
    finishPasses();

    // Limits that are one set: the same orbit, overlapping records, or cells next to each other.
    const std::size_t L = limits.size();
    std::vector<std::uint32_t> parent(L);
    std::iota(parent.begin(), parent.end(), 0u);
    const double tol = settings.closeness * scale;
    // Cells next to each other: every limit looks only at the first limit
    // (the lowest index) that visited each cell around its own, not at every
    // other limit. The limits look side by side; the sets do not depend on the
    // order of the joins, whose roots are the lowest indices.
    {
        const CoarseSet layout(grid, 1);
        std::size_t largest = 0;
        for (const Limit& l : limits)
            largest = std::max(largest, l.cells.size());
        FirstVisits firstAt(largest);
        std::uint32_t firstVisitor = static_cast<std::uint32_t>(L);  // no limit before it to join
        for (std::uint32_t i = 0; i < L; ++i)
            if (limits[i].type != Limit::sink) {
                firstVisitor = std::min(firstVisitor, i);
                for (std::uint32_t c : limits[i].cells)
                    firstAt.add(layout.key(c), i);
            }
        // The first limit before i that visited key k; i when none did.
        const auto firstBefore = [&](std::uint64_t k, std::uint32_t i) { return std::min(firstAt.first(k, i), i); };
        // The fixed points of one curve share its cells: the first of them
        // looks around them, the others join it.
        std::vector<std::uint32_t> firstOnCurve(curves.size(), static_cast<std::uint32_t>(L));
        for (std::uint32_t i = 0; i < L; ++i)
            if (limits[i].fixedSet >= 0)
                firstOnCurve[static_cast<std::size_t>(limits[i].fixedSet)] =
                    std::min(firstOnCurve[static_cast<std::size_t>(limits[i].fixedSet)], i);
        std::vector<std::vector<std::uint32_t>> joins(L);
        detail::parallelChunks(L, 1, settings.threads, [&](std::size_t index, std::size_t) {
            const auto i = static_cast<std::uint32_t>(index);
            if (limits[i].type == Limit::sink || i == firstVisitor)
                return;
            std::vector<std::uint32_t>& with = joins[i];
            if (limits[i].fixedSet >= 0 && firstOnCurve[static_cast<std::size_t>(limits[i].fixedSet)] != i) {
                with.push_back(firstOnCurve[static_cast<std::size_t>(limits[i].fixedSet)]);
                return;
            }
            for (std::uint32_t c : limits[i].cells) {
                const std::uint64_t k = layout.key(c);
                // A key seen before was joined with the keys around it then
                // (periodic limits, which not every neighbour joins, aside).
                if (const std::uint32_t j = firstBefore(k, i);
                    j != i && limits[i].type != Limit::periodic && limits[j].type != Limit::periodic) {
                    with.push_back(j);
                    continue;
                }
                for (std::int64_t o : layout.neighbourOffsets()) {
                    const std::uint32_t j = firstBefore(static_cast<std::uint64_t>(static_cast<std::int64_t>(k) + o), i);
                    if (j != i && !distinctOrbits(limits[i], limits[j], tol))
                        with.push_back(j);
                }
            }
            std::sort(with.begin(), with.end());
            with.erase(std::unique(with.begin(), with.end()), with.end());
        });
        for (std::uint32_t i = 0; i < L; ++i)
            for (std::uint32_t j : joins[i])
                join(parent, i, j);
    }
    for (std::size_t i = 0; i < settledWith.size(); ++i)
        for (std::size_t j : settledWith[i])
            join(parent, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
    // The same orbit, or records that overlap on coarse cells.
    for (std::uint32_t i = 0; i < L; ++i) {
        if (limits[i].type == Limit::sink)
            continue;
        for (std::uint32_t j = 0; j < i; ++j)
            if (limits[j].type == limits[i].type && find(parent, i) != find(parent, j) &&
                sameLimit(limits[i], limits[j], overlap[i].get(), overlap[j].get(), tol))
                join(parent, i, j);
    }
    // A group whose cycle lies on the limits of several of its orbits joins them.
    std::vector<std::vector<std::size_t>> startsOf(groups);
    for (std::size_t i = 0; i < fromGroups; ++i)
        startsOf[starts[i].group].push_back(i);
    // A cell cycle is on the limit when its cells lie on or next to the
    // limit's; a closed class holds it when most of the limit's cells lie in
    // or next to its own.
    auto onLimit = [&](std::uint32_t g, std::size_t i) {
        if (candidates[g].holdsLimit) {
            const CoarseSet own(grid, 1, candidates[g].cells);
            // A class holds a piece of a curve of fixed points (its points at
            // rest) when the point its orbit came to rest at lies in or next to it.
            if (limits[i].fixedSet >= 0) {
                const std::uint32_t rest = grid.indexFromState(limits[i].orbit.points.front().data());
                return rest != 0 && own.near(rest);
            }
            const std::vector<std::uint32_t>& cells = limits[i].cells;
            const auto inside = std::count_if(cells.begin(), cells.end(), [&](std::uint32_t c) { return own.near(c); });
            return !cells.empty() && 2 * static_cast<std::size_t>(inside) >= cells.size();
        }
        return nearSets[i]->nearAny(candidates[g].cells);
    };
    std::vector<std::vector<char>> on(groups);
    for (std::uint32_t g = 0; g < groups; ++g) {
        std::size_t first = L;
        for (std::size_t i : startsOf[g]) {
            on[g].push_back(limits[i].type != Limit::sink && onLimit(g, i));
            if (on[g].back()) {
                if (first == L)
                    first = i;
                else if (!distinctOrbits(limits[first], limits[i], tol))
                    join(parent, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(i));
            }
        }
    }

    // Attractor ids in the order of the first start that reaches each set.
    AttractorAnalysis result;
    std::vector<std::uint32_t> idOfRoot(L, 0);
    std::vector<std::uint32_t> idOf(L, 0);
    for (std::size_t i = 0; i < L; ++i) {
        if (limits[i].type == Limit::sink)
            continue;
        const std::uint32_t root = find(parent, static_cast<std::uint32_t>(i));
        if (idOfRoot[root] == 0) {
            Attractor a;
            a.id = static_cast<std::uint32_t>(result.attractors.size() + 1);
            result.attractors.push_back(std::move(a));
            idOfRoot[root] = result.attractors.back().id;
        }
        idOf[i] = idOfRoot[root];
        Attractor& a = result.attractors[idOf[i] - 1];
        const Limit& l = limits[i];
        a.cells.insert(a.cells.end(), l.cells.begin(), l.cells.end());
        if (l.type == Limit::aperiodic) {
            a.kind = AttractorKind::aperiodic;
            a.orbit = PeriodicOrbit{};
            a.fixedSet = FixedPointSet{};
        } else if (l.fixedSet >= 0) {
            if (a.kind != AttractorKind::aperiodic && a.kind != AttractorKind::fixedPointSet) {
                const FixedCurve& curve = curves[static_cast<std::size_t>(l.fixedSet)];
                a.kind = AttractorKind::fixedPointSet;
                a.orbit = curve.orbit;
                a.fixedSet = curve.extent;
            }
        } else if (a.kind != AttractorKind::aperiodic && a.orbit.period == 0) {
            a.orbit = l.orbit;
            a.kind = l.orbit.period == 1 ? AttractorKind::fixedPoint : AttractorKind::periodic;
        }
    }
    // Lyapunov exponent: the mean over the set's recorded orbits.
    std::vector<std::uint32_t> recordsOn(result.attractors.size(), 0);
    for (std::size_t i = 0; i < L; ++i) {
        if (idOf[i] != 0 && limits[i].type == Limit::aperiodic && limits[i].recorded) {
            result.attractors[idOf[i] - 1].lyapunov += limits[i].lyapunov;
            ++recordsOn[idOf[i] - 1];
        }
    }
    for (Attractor& a : result.attractors) {
        if (recordsOn[a.id - 1] > 0)
            a.lyapunov /= recordsOn[a.id - 1];
        else if (a.kind == AttractorKind::aperiodic)
            a.lyapunov = std::numeric_limits<double>::quiet_NaN();
        if (a.kind == AttractorKind::aperiodic && std::isnan(a.lyapunov)) {
            std::ostringstream text;
            text << "attractor " << a.id << ": no Lyapunov exponent, "
                 << (recordsOn[a.id - 1] > 0 ? "the map is not smooth along its orbit" : "no recorded orbit reached it");
            result.warnings.push_back(text.str());
        }
        sortDistinct(a.cells);
        a.centroid = centroidOf(grid, a.cells);
        if (a.kind == AttractorKind::fixedPointSet) {
            addFixedSetVerdict(a, result.warnings);
        } else if (a.kind != AttractorKind::aperiodic) {
            a.stable = isStable(a.orbit);
            if (isNeutral(a.orbit)) {
                std::ostringstream text;
                text << std::setprecision(12) << "attractor " << a.id
                     << ": multipliers on the unit circle (largest modulus " << std::abs(a.orbit.multipliers.front())
                     << std::setprecision(2) << ", accuracy " << stabilityMargin(a.orbit)
                     << "): stability not decided at this accuracy";
                result.warnings.push_back(text.str());
            } else if (!a.stable) {
                std::ostringstream text;
                text << "attractor " << a.id << ": orbits converge to a periodic orbit whose multipliers are not all "
                     << "inside the unit circle (largest modulus "
                     << (a.orbit.multipliers.empty() ? 0.0 : std::abs(a.orbit.multipliers.front())) << ")";
                result.warnings.push_back(text.str());
            }
        }
    }

    // Each group: its orbits' majority target; attracting if its cycle lies on that attractor.
    result.groupAttractor.assign(groups, 0);
    for (std::uint32_t g = 0; g < groups; ++g) {
        if (startsOf[g].empty())
            continue;
        std::map<std::uint32_t, std::uint32_t> votes;
        for (std::size_t i : startsOf[g])
            ++votes[idOf[i]];
        std::uint32_t best = 0;
        std::uint32_t bestVotes = 0;
        for (const auto& [id, count] : votes)
            if (count > bestVotes) {
                best = id;
                bestVotes = count;
            }
        result.groupAttractor[g] = best;
        bool attracting = false;
        for (std::size_t k = 0; k < startsOf[g].size(); ++k)
            attracting = attracting || (on[g][k] && idOf[startsOf[g][k]] == best && best != 0);
        if (attracting) {
            Attractor& a = result.attractors[best - 1];
            a.groups.push_back(g);
            a.cycleLengths.insert(a.cycleLengths.end(), candidates[g].cycleLengths.begin(),
                                  candidates[g].cycleLengths.end());
            continue;
        }
        TransientGroup t;
        t.group = g;
        t.cycleLength = candidates[g].cycleLength;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranked(votes.begin(), votes.end());
        std::stable_sort(ranked.begin(), ranked.end(), [](auto a, auto b) { return a.second > b.second; });
        for (const auto& [id, count] : ranked) {
            t.leadsTo.push_back(id);
            t.leadsToShare.push_back(static_cast<double>(count) / static_cast<double>(startsOf[g].size()));
        }
        result.transientGroups.push_back(std::move(t));
    }
    // What each transient group stands for: Newton from its cycle cells.
    detail::parallelChunks(result.transientGroups.size(), 1, settings.threads, [&](std::size_t i, std::size_t) {
        TransientGroup& t = result.transientGroups[i];
        const std::vector<std::uint32_t>& cells = candidates[t.group].cells;
        std::vector<std::uint32_t> periods;
        for (std::uint32_t p = 1; p <= std::min<std::uint32_t>(t.cycleLength, 4); ++p)
            periods.push_back(p);
        if (t.cycleLength > 4 && t.cycleLength <= settings.maxPeriod)
            periods.push_back(t.cycleLength);
        const CoarseSet own(grid, 2, cells);
        const std::size_t tries = std::min<std::size_t>(cells.size(), 2);
        for (std::size_t k = 0; k < tries && t.orbit.period == 0; ++k) {
            std::vector<double> x(grid.dim());
            grid.cellCenter(cells[k * cells.size() / tries], x.data());
            for (std::uint32_t p : periods) {
                PeriodicOrbit o = locatePeriodicOrbit(system, x, p, scale);
                if (o.period == 0 || o.multipliers.empty())
                    continue;
                const std::uint32_t at = grid.indexFromState(o.points.front().data());
                if (at == 0 || !own.near(at))
                    continue;
                const double margin = stabilityMargin(o);
                const bool expanding = std::abs(o.multipliers.front()) > 1.0 + margin;
                const bool contracting = std::abs(o.multipliers.back()) < 1.0 - margin;
                if (!expanding)
                    continue;
                t.kind = contracting ? TransientKind::saddle : TransientKind::repeller;
                t.orbit = std::move(o);
                break;
            }
        }
        if (t.orbit.period != 0) {
            t.location = t.orbit.points.front();
        } else {
            t.location.assign(grid.dim(), 0.0);
            std::vector<double> c(grid.dim());
            for (std::uint32_t cell : cells) {
                grid.cellCenter(cell, c.data());
                for (std::size_t d = 0; d < grid.dim(); ++d)
                    t.location[d] += c[d] / static_cast<double>(cells.size());
            }
        }
    });
    const bool classes = std::any_of(candidates.begin(), candidates.end(), [](const CandidateGroup& c) { return c.holdsLimit; });
    for (const Attractor& a : result.attractors)
        if (a.groups.empty()) {
            std::ostringstream text;
            text << "attractor " << a.id << " is reached by true orbits but "
                 << (classes ? "lies in no group of the chain that holds it" : "holds no cell cycle of the simple mapping");
            result.warnings.push_back(text.str());
        }
    return result;
}

}  // namespace

AttractorAnalysis identifyAttractors(const System& system, const Grid& grid, const CellMapSolution& solution,
                                     const AttractorSettings& settings)
{
    if (solution.group.size() != static_cast<std::size_t>(grid.cellCount()) + 1 ||
        solution.periodicCells.size() != solution.periodicity.size())
        throw std::invalid_argument("identifyAttractors: the solution is not of this grid");
    // Group 0, the sink's, is not judged.
    std::vector<CandidateGroup> candidates(solution.groupCount());
    for (std::uint32_t g = 1; g < candidates.size(); ++g) {
        candidates[g].cells = solution.periodicCells[g];
        candidates[g].cycleLength = solution.periodicity[g];
    }
    for (std::size_t c = 0; c < solution.cyclePeriod.size(); ++c)
        if (solution.cycleGroup[c] != 0)
            candidates[solution.cycleGroup[c]].cycleLengths.push_back(solution.cyclePeriod[c]);
    return identifyCandidates(system, grid, candidates, &solution.group, settings);
}

AttractorAnalysis identifyAttractors(const System& system, const Grid& grid,
                                     const std::vector<CandidateGroup>& candidates, const AttractorSettings& settings)
{
    return identifyCandidates(system, grid, candidates, nullptr, settings);
}

const char* kindName(const GroupDynamics& group)
{
    return group.attracting ? kindName(group.kind) : kindName(group.transientKind);
}

std::vector<GroupDynamics> identifyMarkovGroups(const System& system, const Grid& grid, const MarkovAnalysis& markov,
                                                const AttractorSettings& settings, std::vector<std::string>* warnings)
{
    if (markov.cellCount() != static_cast<unsigned long long>(grid.cellCount()) + 1)
        throw std::invalid_argument("identifyMarkovGroups: the Markov analysis is not of this grid");
    // Candidates numbered as absorption targets: persistent groups, then quasi-persistent ones.
    const std::size_t P = markov.persistentGroups().size();
    const long long sink = markov.persistentGroupOf(0);
    std::vector<CandidateGroup> candidates;
    std::vector<GroupDynamics> groups;
    const auto offer = [&](const std::vector<unsigned long long>& cells, unsigned long long period, TargetKind kind,
                           std::size_t index) {
        CandidateGroup c;
        c.cells.assign(cells.begin(), cells.end());
        c.cycleLength = static_cast<std::uint32_t>(std::min<unsigned long long>(period, 0xffffffffu));
        c.cycleLengths = {c.cycleLength};
        c.holdsLimit = true;
        candidates.push_back(std::move(c));
        GroupDynamics g;
        g.persistence = kind;
        g.group = static_cast<std::uint32_t>(index);
        g.chainPeriod = period;
        groups.push_back(g);
    };
    for (std::size_t p = 0; p < P; ++p)
        offer(static_cast<long long>(p) == sink ? std::vector<unsigned long long>{} : markov.persistentGroups()[p],
              markov.periods()[p], TargetKind::Persistent, p);
    for (std::size_t q = 0; q < markov.quasiPersistentGroups().size(); ++q)
        offer(markov.quasiPersistentGroups()[q].cells, markov.quasiPersistentGroups()[q].period,
              TargetKind::QuasiPersistent, q);
    const AttractorAnalysis found = identifyAttractors(system, grid, candidates, settings);
    for (const Attractor& a : found.attractors)
        for (std::uint32_t g : a.groups) {
            GroupDynamics& d = groups[g];
            d.kind = a.kind;
            d.orbit = a.orbit;
            d.lyapunov = a.lyapunov;
            d.fixedSet = a.fixedSet;
            d.stable = a.stable;
            d.attractorCells = a.cells.size();
        }
    // The identification's attractor ids as absorption targets: the first
    // candidate that holds each (candidates are numbered as the targets).
    std::vector<std::int64_t> targetOf(found.attractors.size() + 1, -1);
    targetOf[0] = sink;
    for (const Attractor& a : found.attractors)
        if (!a.groups.empty())
            targetOf[a.id] = a.groups.front();
    for (const TransientGroup& t : found.transientGroups) {
        GroupDynamics& d = groups[t.group];
        d.attracting = false;
        d.stable = false;
        d.transientKind = t.kind;
        d.orbit = t.orbit;
        for (std::size_t k = 0; k < t.leadsTo.size(); ++k) {
            // Two attractors of the identification may stand for one target: their shares add.
            const std::int64_t target = targetOf[t.leadsTo[k]];
            const auto at = std::find(d.leadsTo.begin(), d.leadsTo.end(), target);
            if (at == d.leadsTo.end() || target < 0) {
                d.leadsTo.push_back(target);
                d.leadsToShare.push_back(t.leadsToShare[k]);
            } else {
                d.leadsToShare[static_cast<std::size_t>(at - d.leadsTo.begin())] += t.leadsToShare[k];
            }
        }
        std::vector<std::size_t> order(d.leadsTo.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return d.leadsToShare[a] > d.leadsToShare[b]; });
        std::vector<std::int64_t> leadsTo;
        std::vector<double> shares;
        for (std::size_t k : order) {
            leadsTo.push_back(d.leadsTo[k]);
            shares.push_back(d.leadsToShare[k]);
        }
        d.leadsTo = std::move(leadsTo);
        d.leadsToShare = std::move(shares);
    }
    if (warnings != nullptr)
        for (std::string w : found.warnings) {
            // The identification numbers attractors its own way: name each by the group holding it instead.
            for (const Attractor& a : found.attractors) {
                const std::string own = "attractor " + std::to_string(a.id);
                if (w.compare(0, own.size(), own) != 0 || (w.size() > own.size() && w[own.size()] != ' ' &&
                                                           w[own.size()] != ':'))
                    continue;
                std::ostringstream name;
                if (targetOf[a.id] >= 0) {
                    name << "the attractor of #" << targetOf[a.id];
                } else {
                    const std::vector<double>& at = a.orbit.period != 0 ? a.orbit.points.front() : a.centroid;
                    name << "an attractor that no group holds (" << kindName(a.kind) << " at";
                    for (std::size_t d = 0; d < at.size(); ++d)
                        name << (d ? ", " : " ") << at[d];
                    name << ")";
                }
                w.replace(0, own.size(), name.str());
                break;
            }
            warnings->push_back("GCM groups: " + w);
        }
    if (sink >= 0)
        groups.erase(groups.begin() + sink);
    return groups;
}

void addMarkovWarnings(const MarkovAnalysis& markov, AttractorAnalysis& attractors)
{
    const long long sink = markov.persistentGroupOf(0);
    double viaQuasi = 0.0;
    std::vector<double> quasiSum(markov.quasiPersistentGroups().size(), 0.0);
    for (unsigned long long c = 1; c < markov.cellCount(); ++c)
        for (const AbsorptionEntry& e : markov.absorption(c))
            if (e.kind == TargetKind::QuasiPersistent)
                quasiSum[e.group] += e.probability;
    // Followed through the quasi-persistent groups an exit passes on to.
    const std::vector<std::vector<ExitShare>> exits = finalExitDistributions(markov);
    for (std::size_t q = 0; q < quasiSum.size(); ++q)
        for (const ExitShare& e : exits[q])
            if (static_cast<long long>(e.group) == sink)
                viaQuasi += quasiSum[q] * e.probability;
    const double cells = static_cast<double>(markov.cellCount() - 1);
    if (viaQuasi > 0.5 * cells) {
        std::ostringstream text;
        text << "GCM: " << 100.0 * viaQuasi / cells
             << " % of the probability mass ends in the sink through quasi-persistent groups; their cells behave as "
                "attractors over their expected exit times";
        attractors.warnings.push_back(text.str());
    }
    for (const Attractor& a : attractors.attractors) {
        const bool held = std::any_of(a.cells.begin(), a.cells.end(), [&](std::uint32_t c) {
            const long long p = markov.persistentGroupOf(c);
            return (p >= 0 && p != sink) || markov.quasiPersistentGroupOf(c) >= 0;
        });
        if (!held) {
            std::ostringstream text;
            text << "GCM: attractor " << a.id << " (" << kindName(a.kind)
                 << ") of the simple mapping has no persistent or quasi-persistent group; a lower quasi-persistence "
                    "threshold may show it as quasi-persistent";
            attractors.warnings.push_back(text.str());
        }
    }
}

}  // namespace tessara
