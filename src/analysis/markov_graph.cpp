// The graph of a transition matrix: validation, strongly connected components
// (iterative Pearce), closed components and periods.
#include "analysis/markov_graph.hpp"

#include <cmath>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tessara::markov {

namespace {

// Strongly connected components by Pearce's algorithm (PEA_FIND_SCC2), without
// recursion. On return comp[v] is the completion order of v's component: 0 for
// the first component completed. Completion order is a reverse topological order
// of the condensation: an edge between two components goes to one completed
// earlier. Entries of probability 0 are no edges.
u32 pearce(const TransitionMatrix& P, u32 n, std::vector<u32>& comp)
{
    // comp doubles as the working array, with three kinds of value: 0 for a cell not yet visited,
    // an index from 1 up while its component is open, and a number counting down from n - 1 once
    // that is completed.
    std::vector<u32>& rindex = comp;
    rindex.assign(n, 0);
    std::vector<u32> stack;
    // A suspended visit: pos is the entry of row v to look at next, and root holds until v is
    // found to reach a smaller index.
    struct Frame {
        u32 v;
        bool root;
        u64 pos;
    };
    std::vector<Frame> call;
    u32 index = 1;
    u32 c = n - 1;
    for (u32 s = 0; s < n; ++s) {
        if (rindex[s] != 0)
            continue;
        rindex[s] = index++;
        call.push_back({s, true, P.rowStart[s]});
        while (!call.empty()) {
            Frame& f = call.back();
            const u32 v = f.v;
            const u64 end = P.rowStart[v + 1];
            bool descended = false;
            while (f.pos < end) {
                if (P.probability[f.pos] == 0.0) {
                    ++f.pos;
                    continue;
                }
                const u32 w = static_cast<u32>(P.column[f.pos]);
                if (rindex[w] == 0) {
                    rindex[w] = index++;
                    // The edge is looked at again when w is finished.
                    call.push_back({w, true, P.rowStart[w]});
                    // push_back may have moved the frames and left f dangling, so the loop is left
                    // at once and f is fetched anew.
                    descended = true;
                    break;
                }
                // A completed w never passes this test: indices are given back on completion, so
                // the open ones stay at or below the numbers already handed out from n - 1 down.
                // Edges into completed components thus need no check of their own.
                if (rindex[w] < rindex[v]) {
                    rindex[v] = rindex[w];
                    f.root = false;
                }
                ++f.pos;
            }
            if (descended)
                continue;
            if (f.root) {
                --index;
                // Stacked cells whose index is not below v's were reached from v and belong to its
                // component. They get its number c, and their indices are freed.
                while (!stack.empty() && rindex[v] <= rindex[stack.back()]) {
                    rindex[stack.back()] = c;
                    stack.pop_back();
                    --index;
                }
                rindex[v] = c;
                // If each of the n cells is a component of its own, c wraps from 0 to 4294967295;
                // n - 1 - c wraps back and still gives n.
                --c;
            } else {
                stack.push_back(v);
            }
            call.pop_back();
        }
    }
    // c counts down from n - 1 by one per component.
    const u32 components = n - 1 - c;
    // Turns the countdown into completion order: with n = 5, the numbers 4, 3, 2 become 0, 1, 2.
    for (u32 v = 0; v < n; ++v)
        rindex[v] = n - 1 - rindex[v];
    return components;
}

}  // namespace

u32 validate(const TransitionMatrix& P, const MarkovOptions& options)
{
    if (P.rowStart.size() < 2)
        throw std::invalid_argument("analyzeMarkovChain: the transition matrix is empty (it has no rows)");
    const u64 n = P.rowStart.size() - 1;
    // Cell numbers then end at 4294967294 at most, so unassigned can never be a cell.
    if (n > 4294967295ull)
        throw std::invalid_argument(
            "analyzeMarkovChain: the transition matrix has more than 4294967295 rows");
    if (P.column.size() != P.probability.size())
        throw std::invalid_argument("analyzeMarkovChain: the transition matrix has " +
                                    std::to_string(P.column.size()) + " columns but " +
                                    std::to_string(P.probability.size()) + " probabilities");
    if (P.rowStart[0] != 0)
        throw std::invalid_argument("analyzeMarkovChain: rowStart[0] of the transition matrix is not 0");
    if (P.rowStart[n] != P.column.size())
        throw std::invalid_argument("analyzeMarkovChain: the last rowStart of the transition matrix (" +
                                    std::to_string(P.rowStart[n]) + ") is not the number of entries (" +
                                    std::to_string(P.column.size()) + ")");
    // Negated because comparisons with NaN are false: a plain test for < 0.0 would let NaN
    // through.
    if (!(options.rowSumTolerance >= 0.0))
        throw std::invalid_argument("analyzeMarkovChain: the row sum tolerance is negative or NaN");
    if (std::isnan(options.quasiPersistentThreshold))
        throw std::invalid_argument("analyzeMarkovChain: the quasi-persistence threshold is NaN");
    for (u64 i = 0; i < n; ++i) {
        if (P.rowStart[i + 1] < P.rowStart[i])
            throw std::invalid_argument(
                "analyzeMarkovChain: rowStart of the transition matrix decreases at row " +
                std::to_string(i));
        double sum = 0.0;
        for (u64 k = P.rowStart[i]; k < P.rowStart[i + 1]; ++k) {
            if (P.column[k] >= n)
                throw std::invalid_argument("analyzeMarkovChain: row " + std::to_string(i) + " has column " +
                                            std::to_string(P.column[k]) + ", out of range for " +
                                            std::to_string(n) + " rows");
            const double p = P.probability[k];
            if (!std::isfinite(p) || p < 0.0) {
                std::ostringstream text;
                text << "analyzeMarkovChain: row " << i << " has the probability " << p << " (column "
                     << P.column[k] << "), which is negative or not finite";
                throw std::invalid_argument(text.str());
            }
            sum += p;
        }
        // With a tolerance of 1e-9, a row of 0.5 and 0.25 is refused, being off by 0.25. So is an
        // empty row, whose sum is 0.
        if (!(std::fabs(sum - 1.0) <= options.rowSumTolerance)) {
            std::ostringstream text;
            text.precision(17);
            text << "analyzeMarkovChain: row " << i << " sums to " << sum << ", not to 1 within "
                 << options.rowSumTolerance;
            throw std::invalid_argument(text.str());
        }
    }
    return static_cast<u32>(n);
}

Components stronglyConnectedComponents(const TransitionMatrix& P, u32 n)
{
    Components c;
    std::vector<u32>& next = c.next;
    c.count = pearce(P, n, next);
    // Each component's cells linked in increasing order, from the last cell
    // back, each link in place of the cell's component number...
    std::vector<u32> first(c.count, unassigned);
    // Going down and putting each cell at the front leaves the lists increasing. Component numbers
    // {1, 0, 1} give the list 1 for component 0 and the list 0, 2 for component 1. next[v] has to
    // be read before it is overwritten.
    for (u32 v = n; v-- > 0;) {
        const u32 k = next[v];
        next[v] = first[k];
        first[k] = v;
    }
    // ... then the components one after the other.
    c.begins.assign(n, false);
    for (u32 k = 0; k < c.count; ++k) {
        c.begins[first[k]] = true;
        u32 v = first[k];
        // This component's list still ends in unassigned, as the next one is joined only below.
        // The example becomes the chain 1, 0, 2, in which only begins shows where a component
        // starts.
        while (next[v] != unassigned)
            v = next[v];
        next[v] = k + 1 < c.count ? first[k + 1] : unassigned;
    }
    c.head = c.count > 0 ? first[0] : unassigned;
    return c;
}

std::vector<std::vector<u32>> takeClosedComponents(const TransitionMatrix& P, Components& c)
{
    std::vector<std::vector<u32>> closed;
    u32 head = unassigned;
    u32 tail = unassigned;  // the last cell of the chain kept so far
    std::vector<u32> scratch;
    // The links changed here belong to components already gathered, so the walk is not disturbed.
    // begins and count stay as they were.
    c.forEach(c.head, [&c](u32 v) { return c.next[v]; }, scratch, [&](const u32* cells, u32 m) {
        if (isClosed(P, cells, m)) {
            closed.emplace_back(cells, cells + m);
            return;
        }
        (tail == unassigned ? head : c.next[tail]) = cells[0];
        tail = cells[m - 1];
    });
    // The last cell kept may still link to a closed component that was taken out.
    if (tail != unassigned)
        c.next[tail] = unassigned;
    c.head = head;
    std::sort(closed.begin(), closed.end(),
              [](const std::vector<u32>& a, const std::vector<u32>& b) { return a.front() < b.front(); });
    return closed;
}

// An edge from a cell to itself ends inside, so a single cell with no other edge is closed.
bool isClosed(const TransitionMatrix& P, const u32* cells, u32 m)
{
    for (u32 l = 0; l < m; ++l)
        for (u64 e = P.rowStart[cells[l]]; e < P.rowStart[cells[l] + 1]; ++e)
            if (P.probability[e] != 0.0 && !Components::contains(cells, m, P.column[e]))
                return false;
    return true;
}

u64 componentPeriod(const TransitionMatrix& P, const u32* cells, u32 m)
{
    std::vector<u32> level(m, unassigned);
    std::vector<u32> queue;  // local positions
    queue.reserve(m);
    level[0] = 0;
    queue.push_back(0);
    // gcd(0, d) is d, so 0 is the neutral start. It is also the result for a single cell without
    // an edge to itself.
    u64 g = 0;
    for (std::size_t h = 0; h < queue.size(); ++h) {
        const u32 u = cells[queue[h]];
        const u64 lu = level[queue[h]];
        for (u64 k = P.rowStart[u]; k < P.rowStart[u + 1]; ++k) {
            if (P.probability[k] == 0.0)
                continue;
            const u32 v = Components::find(cells, m, P.column[k]);
            if (v == unassigned)
                continue;
            if (level[v] == unassigned) {
                level[v] = static_cast<u32>(lu + 1);
                queue.push_back(v);
            } else {
                const u64 lv = level[v];
                // In the cycle 0, 1, 2 the levels are 0, 1, 2 and the edge from 2 back to 0 gives
                // 2 + 1 - 0 = 3. A further edge from 1 to 0 gives 2, and gcd(3, 2) = 1.
                const u64 d = lu + 1 >= lv ? lu + 1 - lv : lv - lu - 1;
                g = std::gcd(g, d);
            }
        }
    }
    return g;
}

}  // namespace tessara::markov
