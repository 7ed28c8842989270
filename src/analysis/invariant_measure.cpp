// Stationary distributions of persistent groups (sparse LU), their cyclic subgroups, and orbit visit frequencies.
#include <tessara/analysis/invariant_measure.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <stdexcept>

#include <tessara/core/armadillo.hpp>

namespace tessara {

namespace {

// Position of a cell in the sorted group, or m.
std::size_t localOf(const std::vector<unsigned long long>& cells, unsigned long long c)
{
    const auto it = std::lower_bound(cells.begin(), cells.end(), c);
    return it != cells.end() && *it == c ? static_cast<std::size_t>(it - cells.begin()) : cells.size();
}

}  // namespace

// Gathers the group's edges in local numbering, assigns phases, checks that the cells communicate,
// and solves for the distribution by sparse LU. Unsuitable input throws invalid_argument, a failed
// solve runtime_error.
GroupMeasure stationaryDistribution(const TransitionMatrix& P, const std::vector<unsigned long long>& cells,
                                    std::uint64_t period, double rowSumTolerance)
{
    if (cells.empty())
        throw std::invalid_argument("stationary distribution: no cells");
    if (period == 0)
        throw std::invalid_argument("stationary distribution: period 0");
    // An empty rowStart counts as no rows; subtracting 1 from its size would wrap around and let
    // any cell through.
    const std::size_t rows = P.rowStart.empty() ? 0 : P.rowStart.size() - 1;
    // Strict increase rules out duplicates and is what the binary search in localOf needs; the
    // range check keeps rowStart[cells[i] + 1] readable.
    for (std::size_t i = 0; i < cells.size(); ++i)
        if ((i > 0 && cells[i] <= cells[i - 1]) || cells[i] >= rows)
            throw std::invalid_argument("stationary distribution: the cells must be increasing rows of the matrix");
    const std::size_t m = cells.size();

    // The group's edges in local numbering; the mass leaving it must vanish.
    std::vector<arma::uword> from, to;
    std::vector<double> value;
    for (std::size_t i = 0; i < m; ++i) {
        double inside = 0.0, total = 0.0;
        for (unsigned long long e = P.rowStart[cells[i]]; e < P.rowStart[cells[i] + 1]; ++e) {
            total += P.probability[e];
            // A stored zero is not a transition: kept as an edge, it could join cells that do not
            // communicate or contradict a phase.
            if (P.probability[e] == 0.0)
                continue;
            const std::size_t j = localOf(cells, P.column[e]);
            if (j == m)
                continue;
            inside += P.probability[e];
            from.push_back(i);
            to.push_back(j);
            value.push_back(P.probability[e]);
        }
        // A leak within the tolerance is accepted, but its edges are left out of everything below.
        if (total - inside > rowSumTolerance) {
            std::ostringstream text;
            text << "stationary distribution: cell " << cells[i] << " sends " << total - inside
                 << " of its mass outside the group, which is not closed";
            throw std::invalid_argument(text.str());
        }
    }

    GroupMeasure g;
    g.period = period;
    g.cells = cells;

    // Cyclic subgroups by a breadth-first walk: each edge advances the phase by one.
    g.phase.assign(m, 0);
    {
        // Counts go in one place late so that the running sum yields start offsets: out-degrees 2,
        // 1, 3 become 0, 2, 3, 6.
        std::vector<std::size_t> outStart(m + 1, 0);
        for (std::size_t e = 0; e < from.size(); ++e)
            ++outStart[from[e] + 1];
        for (std::size_t i = 0; i < m; ++i)
            outStart[i + 1] += outStart[i];
        // fill holds the next free slot of each cell and advances as edges are placed, while
        // outStart stays intact for the walk.
        std::vector<std::size_t> out(from.size()), fill(outStart.begin(), outStart.end() - 1);
        for (std::size_t e = 0; e < from.size(); ++e)
            out[fill[from[e]]++] = to[e];
        std::vector<char> seen(m, 0);
        std::vector<std::size_t> queue{0};
        seen[0] = 1;
        // The queue grows during the loop, hence the index rather than an iterator.
        for (std::size_t h = 0; h < queue.size(); ++h) {
            const std::size_t u = queue[h];
            for (std::size_t t = outStart[u]; t < outStart[u + 1]; ++t) {
                const std::size_t v = out[t];
                const auto next = static_cast<std::uint32_t>((g.phase[u] + 1) % period);
                if (!seen[v]) {
                    seen[v] = 1;
                    g.phase[v] = next;
                    queue.push_back(v);
                } else if (g.phase[v] != next) {
                    // An edge into a cell already numbered must agree with its phase. For the
                    // cycle 0, 1, 2 with period 2 the phases are 0, 1, 0, and the closing edge
                    // asks for phase 1 where cell 0 has 0. A divisor of the true period passes
                    // this test too.
                    std::ostringstream text;
                    text << "stationary distribution: the group of cell " << cells[0] << " has no period " << period;
                    throw std::invalid_argument(text.str());
                }
            }
        }
        // And every cell must lead back to the first: the walk again over the reversed edges.
        std::vector<std::size_t> back;
        std::vector<std::vector<std::size_t>> in(m);
        for (std::size_t e = 0; e < from.size(); ++e)
            in[to[e]].push_back(from[e]);
        std::vector<char> reaches(m, 0);
        reaches[0] = 1;
        back.push_back(0);
        for (std::size_t h = 0; h < back.size(); ++h)
            for (std::size_t u : in[back[h]])
                if (!reaches[u]) {
                    reaches[u] = 1;
                    back.push_back(u);
                }
        // Reaching all cells from the first, and the first from all, makes the group strongly
        // connected. Its stationary distribution is then unique, which the linear system below
        // depends on.
        if (queue.size() != m || back.size() != m)
            throw std::invalid_argument("stationary distribution: the cells do not all communicate");
    }

    // (P^T - I) pi = 0 with the last equation replaced by sum pi = 1.
    g.probability.assign(m, 1.0);
    // A single cell keeps the probability 1 assigned above and needs no solve.
    if (m > 1) {
        std::vector<arma::uword> loc;
        std::vector<double> val;
        // The -1 is the -I part; a self-loop of 0.25 makes the entry -0.75.
        std::vector<double> diagonal(m, -1.0);
        for (std::size_t e = 0; e < from.size(); ++e) {
            // Edges into the last cell belong to the balance equation that the normalisation
            // replaces. For a closed group the balance equations sum to zero, so one of them is
            // redundant.
            if (to[e] == m - 1)
                continue;
            if (to[e] == from[e]) {
                diagonal[from[e]] += value[e];
                continue;
            }
            // The target is the row and the source the column, which transposes P.
            loc.push_back(to[e]);
            loc.push_back(from[e]);
            val.push_back(value[e]);
        }
        for (std::size_t i = 0; i + 1 < m; ++i) {
            loc.push_back(i);
            loc.push_back(i);
            val.push_back(diagonal[i]);
        }
        for (std::size_t i = 0; i < m; ++i) {
            loc.push_back(m - 1);
            loc.push_back(i);
            val.push_back(1.0);
        }
        const arma::umat locations(loc.data(), 2, val.size());
        // The first flag adds up entries at the same position, so a row of P that lists a column
        // twice keeps its full probability.
        const arma::sp_mat A(true, locations, arma::vec(val), m, m, true, false);
        arma::vec b(m, arma::fill::zeros);
        b(m - 1) = 1.0;
        arma::vec x;
        bool solved = arma::spsolve(x, A, b, "superlu");
        if (solved) {
            // One step of iterative refinement: solve for the remaining error and add it. If this
            // second solve fails, the first solution stands.
            const arma::vec r = b - A * x;
            arma::vec dx;
            if (arma::spsolve(dx, A, r, "superlu"))
                x += dx;
        }
        if (!solved || !x.is_finite())
            throw std::runtime_error("stationary distribution: the sparse solve failed for the group of cell " +
                                     std::to_string(cells[0]));
        // The row of ones fixes the sum only up to the solver's rounding, so the result is
        // rescaled.
        double total = 0.0;
        for (std::size_t i = 0; i < m; ++i)
            total += x(i);
        for (std::size_t i = 0; i < m; ++i)
            g.probability[i] = x(i) / total;
    }

    // Applies the group's edges once to the distribution; the largest change in a cell is the
    // residual. It also covers the balance equation left out of the solve.
    std::vector<double> image(m, 0.0);
    for (std::size_t e = 0; e < from.size(); ++e)
        image[to[e]] += g.probability[from[e]] * value[e];
    for (std::size_t i = 0; i < m; ++i)
        g.residual = std::max(g.residual, std::fabs(image[i] - g.probability[i]));

    // Each phase class holds 1/period of the mass, so scaling by the period makes each subgroup
    // sum to 1: with period 2, probabilities 0.5, 0.25, 0.25 and phases 0, 1, 1 give {1, 0, 0} and
    // {0, 0.5, 0.5}.
    if (period > 1) {
        g.subgroups.assign(period, std::vector<double>(m, 0.0));
        const double d = static_cast<double>(period);
        for (std::size_t i = 0; i < m; ++i)
            g.subgroups[g.phase[i]][i] = d * g.probability[i];
    }
    return g;
}

// periods must run parallel to persistentGroups. An exception from one group ends the whole call,
// with no partial result.
std::vector<GroupMeasure> invariantMeasures(const TransitionMatrix& P, const MarkovAnalysis& markov)
{
    std::vector<GroupMeasure> measures;
    for (std::size_t k = 0; k < markov.persistentGroups.size(); ++k) {
        measures.push_back(stationaryDistribution(P, markov.persistentGroups[k], markov.periods[k]));
        measures.back().group = k;
    }
    return measures;
}

// Follows one orbit from start, which must hold grid.dim() values. The transient steps are not
// tested against the grid, so an orbit may leave and return before counting begins.
VisitFrequencies visitFrequencies(const System& model, const Grid& grid, const double* start,
                                  std::uint64_t transient, std::uint64_t steps)
{
    if (model.dim != grid.dim())
        throw std::invalid_argument("visit frequencies: the model's dimension differs from the grid's");
    arma::Col<double> x(grid.dim());
    std::copy(start, start + grid.dim(), x.memptr());
    VisitFrequencies v;
    v.fromModel = true;
    for (std::uint64_t s = 0; s < transient; ++s)
        x = model.step(x);
    std::map<std::uint32_t, std::uint64_t> visits;
    for (std::uint64_t s = 0; s < steps; ++s) {
        x = model.step(x);
        // Index 0 means outside the grid; a state of the wrong length is treated the same way and
        // its memory is not read.
        const std::uint32_t k = x.n_elem == grid.dim() ? grid.indexFromState(x.memptr()) : 0;
        if (k == 0) {
            v.escaped = 1;
            break;
        }
        ++visits[k];
        ++v.steps;
    }
    // The map yields the cells in ascending order. Dividing by the steps counted, not those
    // requested, keeps the sum at 1 after an escape; if nothing was counted, the loop does not
    // run.
    for (const auto& [cell, count] : visits) {
        v.cells.push_back(cell);
        v.frequency.push_back(static_cast<double>(count) / static_cast<double>(v.steps));
    }
    return v;
}

// Splits the group's periodic cells into cycles and gives each cycle the same total weight, shared
// equally among its cells. Group 0 is refused.
VisitFrequencies cycleFrequencies(const CellMapSolution& solution, const std::vector<std::uint32_t>& image,
                                  std::uint32_t group)
{
    if (group == 0 || group >= solution.groupCount())
        throw std::invalid_argument("visit frequencies: group " + std::to_string(group) +
                                    " is not an attractor of the solution");
    if (image.size() != solution.group.size())
        throw std::invalid_argument("visit frequencies: the image does not fit the solution");
    // The cycles among the group's periodic cells, found by following the image.
    std::map<std::uint32_t, double> weight;
    std::vector<std::vector<std::uint32_t>> cycles;
    std::map<std::uint32_t, bool> done;
    for (std::uint32_t c : solution.periodicCells[group]) {
        if (done[c])
            continue;
        std::vector<std::uint32_t> cycle;
        // Stops on returning to a cell already seen, which closes the cycle. This relies on the
        // periodic cells really lying on cycles of image: a cell merely leading into one would be
        // recorded as a cycle of its own.
        for (std::uint32_t k = c; !done[k]; k = image[k]) {
            done[k] = true;
            cycle.push_back(k);
        }
        cycles.push_back(std::move(cycle));
    }
    // Cycles of 1 and 3 cells give weights of 1/2 for the single cell and 1/6 for each of the
    // three.
    for (const auto& cycle : cycles)
        for (std::uint32_t k : cycle)
            weight[k] += 1.0 / static_cast<double>(cycles.size()) / static_cast<double>(cycle.size());
    VisitFrequencies v;
    for (const auto& [cell, w] : weight) {
        v.cells.push_back(cell);
        v.frequency.push_back(w);
    }
    // Here steps is the summed length of the cycles, 4 in that example, not a number of simulated
    // steps.
    for (const auto& cycle : cycles)
        v.steps += cycle.size();
    return v;
}

}  // namespace tessara
