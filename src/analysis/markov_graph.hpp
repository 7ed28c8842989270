// The graph of a transition matrix: its validation, strongly connected components and periods.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <tessara/analysis/markov.hpp>

namespace tessara::markov {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u32 unassigned = std::numeric_limits<u32>::max();

// Checks the matrix and the options as analyzeMarkovChain documents; returns
// the number of rows.
u32 validate(const TransitionMatrix& P, const MarkovOptions& options);

// The strongly connected components of the chain (entries of probability 0 are
// no edges), in completion order of Pearce's algorithm: an edge between two
// components goes to one found earlier. Kept as a chain through the cells,
// component by component (the first found first, increasing within one), with
// a bit marking the first cell of each: 4 bytes per cell, which the analysis
// hands on to its table as the cells' slots, each overwritten by the cell's
// results (AbsorptionTable). Whether a cell belongs to a component is asked
// of the component's (sorted) cells.
struct Components {
    u32 count = 0;
    u32 head = unassigned;     // the first cell of the first component
    std::vector<u32> next;     // per cell: the cell after it, unassigned after the last
    std::vector<bool> begins;  // per cell: the first of its component

    // Calls f(cells, m) for each component from the one that begins at `first`
    // on, in order, with its m cells gathered in `cells`; link(c) gives the cell
    // after c. A component's links are read before f sees it, so f may
    // overwrite them.
    template <class Link, class F>
    void forEach(u32 first, const Link& link, std::vector<u32>& cells, const F& f) const
    {
        for (u32 c = first; c != unassigned;) {
            cells.clear();
            do {
                cells.push_back(c);
                c = link(c);
            } while (c != unassigned && !begins[c]);
            f(cells.data(), static_cast<u32>(cells.size()));
        }
    }
    // The position of cell j among a component's m cells (increasing), or
    // unassigned outside it: a scan for the many small components, bisection
    // for the others.
    static u32 find(const u32* cells, u32 m, u32 j)
    {
        if (m <= 16) {
            for (u32 l = 0; l < m; ++l)
                if (cells[l] == j)
                    return l;
            return unassigned;
        }
        const u32 l = static_cast<u32>(std::lower_bound(cells, cells + m, j) - cells);
        return l < m && cells[l] == j ? l : unassigned;
    }
    // Whether cell j is one of a component's m cells.
    static bool contains(const u32* cells, u32 m, u32 j) { return find(cells, m, j) != unassigned; }
};

Components stronglyConnectedComponents(const TransitionMatrix& P, u32 n);

// Takes the closed components (the persistent groups) out of the chain and
// returns their cells, ordered by their smallest cell; the chain then runs
// through the others alone, in their order.
std::vector<std::vector<u32>> takeClosedComponents(const TransitionMatrix& P, Components& c);

// Whether no edge leaves the component of these m cells (a persistent group).
bool isClosed(const TransitionMatrix& P, const u32* cells, u32 m);

// Period of the strongly connected component of cells[0], whose m cells are
// cells[0..m): gcd over its internal edges (u, v) of level(u) + 1 - level(v),
// levels from a breadth-first search.
u64 componentPeriod(const TransitionMatrix& P, const u32* cells, u32 m);

}  // namespace tessara::markov
